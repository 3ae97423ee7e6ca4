#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace base {

// An error value: a message and, when the error wraps another one, its cause.
// The message already holds the cause's text ("open db: disk full"), the way
// wrapped errors read everywhere in the system.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // An error that also carries a record its callers may look for with As
  // (the status and code of a peer's error reply, say).
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error error(std::move(message));
    error.detail_ = std::make_shared<const T>(std::move(detail));
    error.detailType_ = &typeid(T);
    return error;
  }

  // The record of type T that this error or one it wraps carries; the
  // nearest one wins; nullptr when none does.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->detailType_ != nullptr && *e->detailType_ == typeid(T)) return static_cast<const T*>(e->detail_.get());
    }
    return nullptr;
  }

  // True when this error or one it wraps has exactly the given message
  // (the way sentinel errors are recognised).
  bool Is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == message) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  const std::type_info* detailType_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// "<context>: <cause>", keeping the cause for Is().
inline Error Wrap(std::string_view context, Error cause) {
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message), std::move(cause));
}

inline std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Wrap(context, std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace base
