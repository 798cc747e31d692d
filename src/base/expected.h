// Expected<T>: a value or the Error that prevented it. Functions that can fail return one;
// TRY and TRY_ASSIGN pass a failure up to the caller.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Expected<Error> is meaningless");

 public:
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, ErrorId>>>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT
  Expected(const ErrorId& id) : v_(std::in_place_index<1>, Error(id)) {}       // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : e_(std::move(error)) {}  // NOLINT
  Expected(const ErrorId& id) : e_(Error(id)) {}   // NOLINT

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Expected<void>;

// The failure of r, if any: what a caller keeps when it joins several steps' errors.
inline std::optional<Error> ErrorOf(Expected<void> r) {
  if (r) return std::nullopt;
  return std::move(r).error();
}

}  // namespace base

#define HV_CONCAT_INNER(a, b) a##b
#define HV_CONCAT(a, b) HV_CONCAT_INNER(a, b)

// TRY(expr): returns expr's error from the enclosing function when expr failed.
#define TRY(expr)                                                  \
  do {                                                             \
    auto&& hv_try_result_ = (expr);                                \
    if (!hv_try_result_) return std::move(hv_try_result_).error(); \
  } while (0)

// TRY_ASSIGN(decl, expr): declares or assigns decl from expr's value, or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(HV_CONCAT(hv_try_tmp_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                       \
  if (!tmp) return std::move(tmp).error(); \
  decl = std::move(*tmp)
