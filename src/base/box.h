// A value kept on the heap with the value's own semantics: a member of one
// pointer's size for a large alternative of a variant or a rare part of a
// record that many are held of at once (a loaded trace holds tens of
// thousands of steps).
//
// A box always holds a value: it is made from one (or default-constructs
// its value) and copies are deep. A moved-from box holds nothing and may
// only be assigned to or destroyed. Comparisons compare the values. Not
// thread-safe beyond what its value is.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace vs {

template <class T>
class Box {
 public:
  using value_type = T;

  Box() : p_(std::make_unique<T>()) {}
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept = default;

  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b)
    requires std::equality_comparable<T>
  {
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace vs
