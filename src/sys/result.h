// Errors as values: a result holds either a value or the short English text of what failed.
#pragma once

#include <string>
#include <utility>
#include <variant>

// Carries the outcome of a call as either a value or an error text. Callers test ok() or the bool
// conversion before reading the matching side. Both constructors are implicit, so a function can
// return a plain value or an Error.
struct Error {
  std::string text;
};

struct Unit {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Throws std::bad_variant_access when the result holds an error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(v_).text; }
  std::string&& error() && { return std::move(std::get<1>(v_).text); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Unit>;

inline Status ok_status() { return Status(Unit{}); }
