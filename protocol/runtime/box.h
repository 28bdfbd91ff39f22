#pragma once

#include <memory>
#include <utility>

namespace velmora::pb {

// A heap-held message value that copies deeply. Generated code uses it only where message
// types refer to each other in a cycle, so that the holder can be a complete type.
template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&& other) noexcept : ptr_(std::move(other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    ptr_ = std::move(other.ptr_);
    return *this;
  }
  ~Box() = default;

  // A moved-from Box is re-filled on access so that it still holds a value.
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }
  T& get() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  const T& get() const {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }

  // The value, or null for a moved-from Box; never allocates.
  const T* peek() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return a.get() == b.get(); }

 private:
  mutable std::unique_ptr<T> ptr_;
};

}  // namespace velmora::pb
