// Errors are values. An Error carries a message and an optional cause; shared
// error values (errStateLocked, errCantOpen, ...) are compared by identity,
// and that comparison sees through any number of wrappings.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qm {

// Tags an error with a family (authError, requestError, ...) so that callers
// can find the first error of that family in a chain with find(), however
// deeply it is wrapped. A tag is compared by address; define one as a
// namespace-scope const.
struct ErrorType {
  const char* name;
};

class Error {
 public:
  // A fresh error whose identity is its own: is() of a wrapping of it finds it.
  static Error make(std::string message);
  // A fresh error of a family, with a numeric code the family gives meaning to
  // (an HTTP status for requestError, for example).
  static Error typed(const ErrorType& type, std::string message, int code = 0);
  // "message" that keeps `cause` attached: is() and find() look through it.
  // The message is used as given; build it with the cause's text where the
  // reader should see both (see Wrap).
  static Error withCause(std::string message, Error cause);
  // "context: <cause's message>", keeping `cause` attached.
  static Error wrap(std::string_view context, Error cause);

  const std::string& message() const { return node_->message; }
  // The directly wrapped error, or nullopt.
  std::optional<Error> cause() const;
  // True when this error or any error it wraps is `target` itself.
  bool is(const Error& target) const;
  // The first error in the chain (starting with this one) of the given type.
  std::optional<Error> find(const ErrorType& type) const;
  const ErrorType* type() const { return node_->type; }
  int code() const { return node_->code; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    const ErrorType* type = nullptr;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Aborts with a message; for broken invariants only, never for bad input.
[[noreturn]] void fatal(std::string_view what);

template <typename T>
class [[nodiscard]] Result;

// Marks a value as the error of a Result, like std::unexpected.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

// A value or an error, with the member names of std::expected so that a later
// move to it is a rename. Reading the wrong side aborts.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <
      typename U = T,
      typename = std::enable_if_t<
          std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
          !std::is_same_v<std::decay_t<U>, Unexpected> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}   // NOLINT: implicit like expected
  Result(Error error) : error_(std::move(error)) {}       // NOLINT
  Result(Unexpected u) : error_(std::move(u).error()) {}  // NOLINT

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const {
    if (has_value()) fatal("Result::error() called on a value");
    return *error_;
  }

 private:
  void check() const {
    if (!has_value()) fatal("Result::value() called on an error: " + error_->message());
  }
  std::optional<T> value_;
  std::optional<Error> error_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}       // NOLINT
  Result(Unexpected u) : error_(std::move(u).error()) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) fatal("Status::value() called on an error: " + error_->message());
  }
  const Error& error() const {
    if (has_value()) fatal("Status::error() called on success");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

// The cause of every operation that gave up because its time-out or deadline
// passed: a socket read, a connect, a network exchange.
extern const Error errTimedOut;

}  // namespace qm
