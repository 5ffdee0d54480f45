// Errors are values: every fallible operation returns a Result<T, E>.
//
// Contract: a Result is a plain value (no shared state, no locks; threads
// share it like any other value). It holds either a value or an error,
// never both; asking an error result for its value, or a value result for
// its error, is a programming fault (std::bad_variant_access for a value
// result, undefined behaviour for the error of a Result<void, E>).
//
// Crossing a module boundary, a caller turns the lower error into its own
// with `map_err` and propagates it with VS_TRY / VS_TRY_VOID:
//
//   auto text = VS_TRY(read_text_file(p).map_err(SpecError::yaml));
//   VS_TRY_VOID(driver.launch(t, w, budget).map_err(ReplayError::from_driver));
//   return parse(text).map_err(prefixed("in `foreach` step: "));
//
// The mapping is explicit at each call and type-checked: the mapper must
// accept the lower error, and VS_TRY only compiles when the mapped error
// converts implicitly into the function's own error type (never by wrapping
// it into the first member of an aggregate).
#pragma once

#include <functional>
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

inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E>
class Result;

namespace result_detail {

// The error type a mapper makes of an error of type E.
template <class F, class E>
using mapped_t = std::decay_t<std::invoke_result_t<F, E>>;

}  // namespace result_detail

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
  // An error of another type converts only implicitly (a converting
  // constructor, a variant alternative): an aggregate built from its first
  // member in parentheses would wrap the error silently, so such an error
  // is mapped explicitly with map_err.
  template <class E2, class = std::enable_if_t<std::is_convertible_v<E2&&, E>>>
  Result(Err<E2>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class E2, class = std::enable_if_t<std::is_convertible_v<const E2&, E>>>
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

  // The same result with its error replaced by `f(error)`; a value passes
  // through untouched and `f` is not called.
  template <class F>
  Result<T, result_detail::mapped_t<F, E&&>> map_err(F&& f) && {
    using Mapped = Result<T, result_detail::mapped_t<F, E&&>>;
    if (ok()) return Mapped(std::move(*this).value());
    return Mapped(err(std::invoke(std::forward<F>(f), std::move(*this).error())));
  }
  template <class F>
  Result<T, result_detail::mapped_t<F, const E&>> map_err(F&& f) const& {
    using Mapped = Result<T, result_detail::mapped_t<F, const E&>>;
    if (ok()) return Mapped(value());
    return Mapped(err(std::invoke(std::forward<F>(f), error())));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  // As Result<T, E>: an error of another type converts only implicitly.
  template <class E2, class = std::enable_if_t<std::is_convertible_v<E2&&, E>>>
  Result(Err<E2>&& e) : e_(std::move(e.error)) {}
  template <class E2, class = std::enable_if_t<std::is_convertible_v<const E2&, E>>>
  Result(const Err<E2>& e) : e_(e.error) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

  // As Result<T, E>::map_err.
  template <class F>
  Result<void, result_detail::mapped_t<F, E&&>> map_err(F&& f) && {
    if (ok()) return {};
    return err(std::invoke(std::forward<F>(f), std::move(*e_)));
  }
  template <class F>
  Result<void, result_detail::mapped_t<F, const E&>> map_err(F&& f) const& {
    if (ok()) return {};
    return err(std::invoke(std::forward<F>(f), *e_));
  }

 private:
  std::optional<E> e_;
};

// A mapper for text errors that puts `prefix` in front of the lower text:
// `.map_err(prefixed("reading " + name + ": "))`.
inline auto prefixed(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& lower) { return prefix + lower; };
}

}  // namespace vs

// Propagates an error to the caller, else yields the value. A statement
// expression (a GNU extension that g++ and clang both accept): standard C++
// has no expression that can return from the enclosing function. Its early
// return leaves the enclosing expression half evaluated, so it stands alone
// as an initializer or as the only object-building part of an expression,
// never beside already-built members of a braced initializer.
#define VS_TRY(...)                                                      \
  ({                                                                     \
    auto&& vs_try_r_ = (__VA_ARGS__);                                    \
    if (!vs_try_r_.ok()) return ::vs::err(std::move(vs_try_r_).error()); \
    std::move(vs_try_r_).value();                                        \
  })

// Propagates an error of a Result<void, E>.
#define VS_TRY_VOID(...)                                                 \
  do {                                                                   \
    auto&& vs_try_r_ = (__VA_ARGS__);                                    \
    if (!vs_try_r_.ok()) return ::vs::err(std::move(vs_try_r_).error()); \
  } while (0)
