// error.h: the error value every fallible operation returns.
//
// An Error is a small immutable value: a code chosen by what the caller should
// do next, the full message text, and optionally the inner error it wraps.
// Copies share their representation, so identity survives copying: Is() walks
// the wrap chain comparing identities, which is how the run context's
// "context canceled" is recognised after other layers wrapped it.
//
//   Error e = Error::Wrap("读取内存信息失败", openErr);
//   e.Message();   // "读取内存信息失败: open /proc/meminfo: no such file or directory"
//   e.Is(openErr); // true
//
// The message is what people read (logs, standard error, the backend's
// answers); the code is for code: callers that branch on what to do next, and
// tests that pin the kind of a failure. One caller branches today: the
// server answers 404 for kNotFound and 409 for any other refusal. The
// agent itself only logs the text and carries on (the reporter decides on
// retries from statuses, not codes). Recognising
// one particular error (the run context's) goes by identity with Is(), never
// by code or text.
//
// Thread-safe: an Error is immutable once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vantu {

enum class ErrorCode {
  kUnknown,
  kNotFound,            // a file or entry is not there
  kPermissionDenied,    // the caller may not do this; retrying will not help
  kInvalidData,         // text that does not parse
  kInvalidArgument,     // a caller's value that cannot be used (a bad URL)
  kUnavailable,         // transport failure; retrying may help
  kDeadlineExceeded,    // a time limit passed
  kCancelled,           // the run context was cancelled
  kFailedPrecondition,  // retrying will not help until something changes
  kInternal,
};

class Error {
 public:
  // A new error with its own identity.
  Error(ErrorCode code, std::string message);
  explicit Error(std::string message) : Error(ErrorCode::kUnknown, std::move(message)) {}

  // An error whose text is "<prefix>: <cause's text>", taking cause's code
  // and keeping cause reachable for Is(). The prefix is plain text: whatever
  // it holds (a URL's "%w", a path's "%") is written as it stands.
  [[nodiscard]] static Error Wrap(std::string_view prefix, const Error& cause);

  // An error from errno, worded "op path: strerror" (e.g. "open /proc/stat: no
  // such file or directory"), or "op: strerror" when no path is involved
  // (e.g. "signalfd: too many open files"). ENOENT gives kNotFound, EACCES and
  // EPERM kPermissionDenied, any other errno kUnavailable.
  [[nodiscard]] static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  [[nodiscard]] static Error FromErrno(std::string_view op, int errnum);

  const std::string& Message() const { return rep_->message; }
  ErrorCode Code() const { return rep_->code; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }
  // True when this error or any error it wraps is `target` (the same value,
  // not merely the same text).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    ErrorCode code;
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The lower-case strerror text Linux tools print ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace vantu
