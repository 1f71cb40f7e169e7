#pragma once
// Errors are values: every fallible function returns Result<T, E>.

#include <cassert>
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::support {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit by design
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Exact comparisons only: with the implicit conversion from the value in
  // play, `result == x` could otherwise pick a conversion or another type's
  // comparison and test something else than meant.
  template <class U>
    requires std::same_as<U, Result>
  bool operator==(const U& other) const {
    return v_ == other.v_;
  }
  // A successful result holding exactly `v`.
  bool operator==(const T& v) const { return ok() && std::get<0>(v_) == v; }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  template <class U>
    requires std::same_as<U, Result>
  bool operator==(const U& other) const {
    return v_ == other.v_;
  }

 private:
  std::variant<Unit, E> v_;
};

}  // namespace corvane::support

// Propagates the error of a Result-returning expression.
#define CORVANE_TRY(expr)                                         \
  do {                                                            \
    auto _corvane_r = (expr);                                     \
    if (!_corvane_r.ok()) return ::corvane::support::err(std::move(_corvane_r).error()); \
  } while (0)
