#pragma once

// A value kept behind a pointer, with value semantics: copying copies the value deep. Used for payloads that
// would otherwise make every alternative of a sum type as large as the largest one (job settings, capability
// sets, the records of an invalid event). A moved-from box is empty and may only be assigned or destroyed.

#include <memory>
#include <utility>

namespace korva::momo_source {

template <class T>
class Box {
 public:
  explicit Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace korva::momo_source
