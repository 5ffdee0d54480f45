// Errors are values: every fallible operation returns a Result<T, E>.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vs {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type (Result<std::string, std::string> is common).
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

inline Err<std::string> err(const char* e);

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, const E2&>>>
  Result(const Err<E2>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2>&& e) : e_(std::move(e.error)) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, const E2&>>>
  Result(const Err<E2>& e) : e_(e.error) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace vs

#include <string>
inline vs::Err<std::string> vs::err(const char* e) { return Err<std::string>{std::string(e)}; }

// Propagates an error to the caller, else yields the value (GNU statement
// expression; the project builds with g++).
#define VS_TRY(...)                                          \
  ({                                                         \
    auto&& vs_try_r_ = (__VA_ARGS__);                        \
    if (!vs_try_r_.ok()) return ::vs::err(std::move(vs_try_r_).error()); \
    std::move(vs_try_r_).value();                            \
  })

// Propagates an error of a Result<void, E>.
#define VS_TRY_VOID(...)                                     \
  do {                                                       \
    auto&& vs_try_r_ = (__VA_ARGS__);                        \
    if (!vs_try_r_.ok()) return ::vs::err(std::move(vs_try_r_).error()); \
  } while (0)
