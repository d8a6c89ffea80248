#pragma once

// Process-wide cells that foreign threads (module callbacks) read without a lock:
//
//   OnceCell<T>      empty at start, set exactly once, never cleared; readers see nothing or the whole value
//   AppendOnlyTexts  a sequence that only grows; an entry, once added, never moves or changes
//
// Both are constant-initialised and never free what they hold: a module thread may still read them while
// the process ends, so there is no destructor to race with.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korva::korvaprobe {

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores the value unless one is stored already; returns whether this call stored it.
  bool set(T value) {
    T* fresh = new T(std::move(value));
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  // The value, or null while the cell is empty.
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

class AppendOnlyTexts {
 public:
  constexpr AppendOnlyTexts() = default;
  AppendOnlyTexts(const AppendOnlyTexts&) = delete;
  AppendOnlyTexts& operator=(const AppendOnlyTexts&) = delete;

  // Appends one entry (writers take turns); false only when the sequence is at its fixed maximum.
  bool push(std::string text) {
    std::lock_guard lock(writer_);
    const std::size_t index = count_.load(std::memory_order_relaxed);
    const auto [segment, offset] = locate(index);
    if (segment >= kSegments) return false;
    std::string* block = segments_[segment].load(std::memory_order_relaxed);
    if (block == nullptr) {
      block = new std::string[segment_size(segment)];
      segments_[segment].store(block, std::memory_order_release);
    }
    block[offset] = std::move(text);
    count_.store(index + 1, std::memory_order_release);
    return true;
  }

  std::size_t size() const { return count_.load(std::memory_order_acquire); }

  // The entry at `index`, or nothing when the index is at or beyond the current size.
  std::optional<std::string_view> get(std::size_t index) const {
    if (index >= size()) return std::nullopt;
    const auto [segment, offset] = locate(index);
    return std::string_view(segments_[segment].load(std::memory_order_acquire)[offset]);
  }

 private:
  // Segment k holds kFirst << k entries; none is ever reallocated.
  static constexpr std::size_t kFirst = 8;
  static constexpr std::size_t kSegments = 24;

  static constexpr std::size_t segment_size(std::size_t segment) { return kFirst << segment; }
  static constexpr std::pair<std::size_t, std::size_t> locate(std::size_t index) {
    const std::size_t segment = std::bit_width(index / kFirst + 1) - 1;
    return {segment, index - kFirst * ((std::size_t{1} << segment) - 1)};
  }

  std::mutex writer_;
  std::array<std::atomic<std::string*>, kSegments> segments_{};
  std::atomic<std::size_t> count_{0};
};

}  // namespace korva::korvaprobe
