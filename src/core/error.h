#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace kavo::core {

// An error value: a short lowercase text and an optional wrapped cause.
// Copies share identity, so a sentinel defined once is recognised with Is()
// even after it has been wrapped.
class Error {
 public:
  explicit Error(std::string text);

  // "prefix: cause", keeping cause for Is() and Cause().
  static Error Wrap(std::string prefix, const Error& cause);

  // Full text, including every wrapped cause.
  std::string Message() const;
  // Text of this level only (without the cause).
  const std::string& Text() const { return impl_->text; }
  std::optional<Error> Cause() const;

  // True when both refer to the same error object (same sentinel).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err or any cause it wraps is the sentinel.
bool Is(const Error& err, const Error& sentinel);

// Formats with {fmt} and returns a new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Outcome of an operation: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is meaningless");

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Outcome of an operation without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace kavo::core

template <>
struct fmt::formatter<kavo::core::Error> : fmt::formatter<std::string> {
  auto format(const kavo::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
