// Errors as values. Every fallible operation in the system returns either a
// Result<T> (a value or an Error) or a Result<void> (success or an Error).
// Exceptions never cross a module boundary.
//
// Thread safety: plain values; copy freely between tasks.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace plexora {

// A coarse classification that callers may branch on. The message is the
// text shown to humans and written to logs; most callers only pass it on.
enum class ErrorCode {
  kGeneric = 0,
  kNotFound,       // the thing asked for does not exist
  kAlreadyExists,  // a unique name is taken
  kInvalid,        // bad input from outside
  kUnavailable,    // a peer (database, child process) could not be reached
  kBusy,           // a bounded resource has no free slot
  kIo,             // a local I/O failure
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode c) const { return code_ == c; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kGeneric;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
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

  // REQUIRES: !ok()
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // REQUIRES: !ok()
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> Ok() { return {}; }

}  // namespace plexora
