#pragma once

// The description of a configuration record, written once beside the record it describes: for each field
// its key, the member that holds it, the rule of its value, and whether an absent key is an error or the
// debug form must hide the value. The program's configuration code derives from it the serialized form
// (the defaults layer and the configuration writers), the single-line debug form and the reader of the
// record. Defaults are nowhere in the description: an absent key keeps the value of the record's member
// initializer.
//
//   struct Config {
//     std::string dir = "MonitoringModules/";
//     Count channel_size = 1024;
//   };
//   inline auto describe(std::type_identity<Config>) {
//     using namespace base::fields;
//     return record<Config>("Config", field("dir", &Config::dir, Path{}),
//                           field("channel_size", &Config::channel_size, NonZeroCount32{}));
//   }
//
// `describe` is found by argument-dependent lookup, so it stands in the record's own namespace. The fields
// are listed in declaration order: it is the order of the serialized form, of the debug form and of the list
// form that the reader accepts. A description must name every member of its record (checked when it is
// compiled), so a member added without its key does not build.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korva::base::fields {

// Rules of the plain values. A component may add rules for types of its own; the configuration code gives
// every rule its reading, its written form and its debug form.
struct Text {};            // UTF-8 text
struct Path {};            // a file-system path, written as text
struct Flag {};            // a boolean
struct Seconds {};         // a Duration of whole seconds
struct NonZeroSeconds {};  // a Duration of at least one second
struct Count32 {};         // an integer from 0 to 2^32 - 1
struct NonZeroCount32 {};  // an integer from 1 to 2^32 - 1
struct Port {};            // an integer from 0 to 65535
struct UuidText {};        // text in one of the UUID forms, written hyphenated
struct Record {};          // a nested record with a description of its own
// A nested record whose keys stand among the enclosing record's own, read after them (the probe keys at the
// top level of the configuration).
struct Spliced {};
// None or a value of the inner rule, held in a std::optional: an empty (null) node reads as none (for a
// path, the empty text too), and none is not written at all.
template <class Inner>
struct Optional {};

enum class Absent : unsigned char {
  Keep,      // an absent key keeps the record's value
  Required,  // an absent key is an error naming it
};

enum class Shown : unsigned char {
  Plain,   // the debug form prints the value
  Secret,  // the debug form prints "<redacted>", and no error echoes the value
  Hidden,  // the debug form leaves the field out
};

template <class R, class M, class Rule>
struct Field {
  using record_type = R;
  using member_type = M;
  using rule_type = Rule;

  std::string_view key;
  M R::*member;
  Absent absent = Absent::Keep;
  Shown shown = Shown::Plain;

  constexpr Field required() const { return with(Absent::Required, shown); }
  constexpr Field secret() const { return with(absent, Shown::Secret); }
  constexpr Field hidden() const { return with(absent, Shown::Hidden); }

 private:
  constexpr Field with(Absent a, Shown s) const {
    Field f = *this;
    f.absent = a;
    f.shown = s;
    return f;
  }
};

template <class R, class M, class Rule>
constexpr Field<R, M, Rule> field(std::string_view key, M R::*member, Rule) {
  return Field<R, M, Rule>{key, member};
}

template <class R, class... Fs>
struct RecordFields {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(Fs);

  std::string_view name;  // the record's name in messages and the debug form ("Config", "Endpoint")
  std::tuple<Fs...> fields;
  // What the reader starts from, for a record whose values for absent keys differ from its member
  // initializers (a record of another library); the record's own value when null.
  R (*blank)() = nullptr;

  constexpr RecordFields starting_from(R (*make)()) const {
    RecordFields r = *this;
    r.blank = make;
    return r;
  }
  R start() const { return blank ? blank() : R{}; }
};

namespace detail {
// Converts to any member type; only ever named in unevaluated code.
struct AnyMember {
  template <class U>
  operator U() const;
};
template <class T, std::size_t... I>
constexpr bool initializable_with(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}
}  // namespace detail

// The number of members of an aggregate record: the most initializers its braces take.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (!detail::initializable_with<T>(std::make_index_sequence<N + 1>{})) {
    return N;
  } else {
    return member_count<T, N + 1>();
  }
}

template <class R, class... Fs>
constexpr RecordFields<R, Fs...> record(std::string_view name, Fs... fs) {
  static_assert((std::is_same_v<typename Fs::record_type, R> && ...), "every field belongs to the record");
  static_assert(member_count<R>() == sizeof...(Fs), "the description names every member of the record");
  return RecordFields<R, Fs...>{name, std::tuple<Fs...>{fs...}};
}

// Calls `f(field)` for each field in order.
template <class D, class F>
constexpr void for_each_field(const D& description, F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, description.fields);
}

}  // namespace korva::base::fields
