#pragma once
// The one error contract of the platform layer: a call that fails yields a
// SysError (the name of the failing system call and its errno), and
// errorText() is the only place that turns an error number into words.
// Functions that can fail return a Status (nothing, or the error) or a
// Result<T> (the value, or the error). Outcomes a caller expects (peer
// closed, time-out, would block, still running) are values, not errors.

#include <optional>
#include <string>
#include <utility>

namespace qx::platform {

struct SysError {
  const char* call = "";  // a string literal: "open", "waitpid" ...
  int code = 0;           // errno of the failing call
};

// The system's text for an error number (strerror).
std::string errorText(int code);
// "<call>: <text>", for traces and test failures.
std::string describe(const SysError& error);

// errno as the last failed call of this thread left it, and a way to leave
// a code there. Only for the few interfaces that report a failure through
// errno rather than a value (AcceptClient returns -1 and its callers read
// errno), and for texts printed after a check that is not a call.
int lastErrno();
void setLastErrno(int code);

// Error numbers that callers test for.
extern const int kErrInterrupted;  // EINTR
extern const int kErrInProgress;   // EINPROGRESS
extern const int kErrTimedOut;     // ETIMEDOUT
extern const int kErrRefused;      // ECONNREFUSED
extern const int kErrWouldBlock;   // EAGAIN / EWOULDBLOCK
extern const int kErrBadFd;        // EBADF
extern const int kErrExists;       // EEXIST
extern const int kErrNotFound;     // ENOENT

// Success, or the failing call.
class Status {
 public:
  Status() = default;
  Status(SysError error) : error_(error) {}  // NOLINT: a failure converts
  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const SysError& error() const { return *error_; }
  // errno of the failure; 0 on success.
  int code() const { return error_ ? error_->code : 0; }

 private:
  std::optional<SysError> error_;
};

// A value, or the failing call.
template <typename T, typename E = SysError>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  Result(E error) : error_(error) {}             // NOLINT: a failure converts
  bool ok() const { return value_.has_value(); }
  // Only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value, or `fallback` on failure.
  T valueOr(T fallback) && { return ok() ? std::move(*value_) : std::move(fallback); }
  // Only when !ok().
  const E& error() const { return error_; }

 private:
  std::optional<T> value_;
  E error_{};
};

}  // namespace qx::platform
