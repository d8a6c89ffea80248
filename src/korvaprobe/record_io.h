#pragma once

// The serialized form, the debug form and the reader that every described record gets from its description
// (base/fields.h), with the operations of nested, spliced and optional records. Every other rule is given its
// operations by specializing `Ops<Rule, Member>` (the plain values' are in korvaprobe/config.cpp):
//
//   template <> struct Ops<MyRule, MyType> {
//     static ReadResult<MyType> read(const Value& v);
//     static bool write(Serializer& s, const MyType& v);
//     static std::string debug(const MyType& v);
//   };
//
// Reading a record (map, list or anything else) follows one rule for every record: the entries of a map in
// its order, each known key through its field's rule (an unknown key is skipped unseen), the first error
// ending the reading with the key in front of its path; then every key not met keeps the record's value, or
// is an error when the field is required. A list gives the fields in declaration order.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fields.h"
#include "korvaprobe/serializer.h"
#include "korvaprobe/value.h"

namespace korva::korvaprobe::config {

namespace fields = base::fields;

template <class Rule, class Member>
struct Ops;

template <class T>
auto description_of() {
  return describe(std::type_identity<T>{});
}

template <class T>
std::string debug_record(const T& record);
template <class T>
bool write_fields(Serializer& s, const T& record);
template <class T>
bool write_record(Serializer& s, const T& record);
template <class T>
ReadResult<T> read_record(const Value& node);

namespace detail {

template <class F>
using OpsOf = Ops<typename F::rule_type, typename F::member_type>;

template <class M>
bool present(const M&) {
  return true;
}
template <class M>
bool present(const std::optional<M>& v) {
  return v.has_value();
}

template <class F>
inline constexpr bool kSpliced = std::is_same_v<typename F::rule_type, fields::Spliced>;

template <class F, class R>
std::optional<ReadError> read_field(const F& f, const Value& v, R& out) {
  auto r = OpsOf<F>::read(v);
  if (!r) {
    ReadError e = r.error();
    // The value under a secret key is never echoed, only what kind of value it is.
    if (f.shown == fields::Shown::Secret && !e.found.empty()) e.found = v.kind_name();
    return e;
  }
  out.*(f.member) = std::move(*r);
  return std::nullopt;
}

}  // namespace detail

// Reads a record from the entries of a map (or the elements of a list) one at a time.
template <class T>
class RecordReader {
 public:
  // Whether the record has a field of this key (the keys of a spliced record are not its own).
  bool knows(std::string_view key) const {
    bool known = false;
    fields::for_each_field(d_, [&](const auto& f) {
      if constexpr (!detail::kSpliced<std::decay_t<decltype(f)>>) known = known || f.key == key;
    });
    return known;
  }

  // A known key's value; an unknown key is skipped and its value not looked at.
  std::optional<ReadError> entry(std::string_view key, const Value& v) {
    std::optional<ReadError> e;
    std::size_t i = 0;
    fields::for_each_field(d_, [&](const auto& f) {
      const std::size_t index = i++;
      if constexpr (!detail::kSpliced<std::decay_t<decltype(f)>>) {
        if (e || f.key != key) return;
        met_[index] = true;
        e = detail::read_field(f, v, out_);
        if (e) e->under(std::string(key), v.origin);
      }
    });
    return e;
  }

  // The element at `position` of the list form.
  std::optional<ReadError> element(std::size_t position, const Value& v) {
    std::optional<ReadError> e;
    std::size_t i = 0;
    fields::for_each_field(d_, [&](const auto& f) {
      if (i++ != position) return;
      met_[position] = true;
      e = detail::read_field(f, v, out_);
      if (e) e->under(std::to_string(position), v.origin);
    });
    return e;
  }

  // Keys not met keep their values; a required one ends the reading.
  std::optional<ReadError> finish(const Value& node, bool list) {
    std::optional<ReadError> e;
    std::size_t i = 0;
    fields::for_each_field(d_, [&](const auto& f) {
      if (!e && !met_[i] && f.absent == fields::Absent::Required) {
        e = list ? ReadError::invalid_length(i, "struct " + std::string(d_.name) + " with " +
                                                    std::to_string(kSize) +
                                                    (kSize == 1 ? " element" : " elements"))
                 : ReadError::missing_field(std::string(f.key));
        e->origin = node.origin;
      }
      ++i;
    });
    return e;
  }

  T take() { return std::move(out_); }

 private:
  decltype(description_of<T>()) d_ = description_of<T>();
  static constexpr std::size_t kSize = decltype(description_of<T>())::size;
  T out_ = d_.start();
  std::array<bool, kSize> met_{};
};

template <class T>
ReadResult<T> read_record(const Value& node) {
  RecordReader<T> reader;
  if (const Map* m = node.map()) {
    for (const auto& [key, value] : *m) {
      if (auto e = reader.entry(key, value)) return Err(std::move(*e));
    }
  } else if (const Array* a = node.array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto e = reader.element(i, (*a)[i])) return Err(std::move(*e));
    }
  } else {
    ReadError e = ReadError::invalid_type(node, "struct " + std::string(description_of<T>().name));
    e.origin = node.origin;
    return Err(std::move(e));
  }
  if (auto e = reader.finish(node, node.array() != nullptr)) return Err(std::move(*e));
  return reader.take();
}

template <class T>
bool write_fields(Serializer& s, const T& record) {
  bool ok = true;
  fields::for_each_field(description_of<T>(), [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    const auto& v = record.*(f.member);
    if constexpr (detail::kSpliced<F>) {
      ok = ok && write_fields(s, v);
    } else if (ok && detail::present(v)) {
      ok = s.key(f.key) && detail::OpsOf<F>::write(s, v);
    }
  });
  return ok;
}

template <class T>
bool write_record(Serializer& s, const T& record) {
  return s.begin_record(description_of<T>().name) && write_fields(s, record) && s.end_record();
}

template <class T>
std::string debug_record(const T& record) {
  const auto d = description_of<T>();
  std::string out = std::string(d.name) + " {";
  bool first = true;
  fields::for_each_field(d, [&](const auto& f) {
    if (f.shown == fields::Shown::Hidden) return;
    out += first ? " " : ", ";
    first = false;
    out += std::string(f.key) + ": ";
    out += f.shown == fields::Shown::Secret
               ? std::string("\"<redacted>\"")
               : detail::OpsOf<std::decay_t<decltype(f)>>::debug(record.*(f.member));
  });
  return out + " }";
}

// Nested records and optional values, for every described record and every rule.
template <class M>
struct Ops<fields::Record, M> {
  static ReadResult<M> read(const Value& v) { return read_record<M>(v); }
  static bool write(Serializer& s, const M& v) { return write_record(s, v); }
  static std::string debug(const M& v) { return debug_record(v); }
};

// A spliced record prints nested under its key like any other.
template <class M>
struct Ops<fields::Spliced, M> : Ops<fields::Record, M> {};

template <class Inner, class M>
struct Ops<fields::Optional<Inner>, std::optional<M>> {
  static ReadResult<std::optional<M>> read(const Value& v) {
    if (v.is_null()) return std::optional<M>();
    if constexpr (std::is_same_v<Inner, fields::Path>) {
      // An optional path is none or a non-empty path.
      if (const std::string* s = v.text(); s && s->empty()) return std::optional<M>();
    }
    auto r = Ops<Inner, M>::read(v);
    if (!r) return Err(r.error());
    return std::optional<M>(std::move(*r));
  }
  static bool write(Serializer& s, const std::optional<M>& v) { return Ops<Inner, M>::write(s, *v); }
  static std::string debug(const std::optional<M>& v) {
    return v ? "Some(" + Ops<Inner, M>::debug(*v) + ")" : "None";
  }
};

}  // namespace korva::korvaprobe::config
