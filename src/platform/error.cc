#include "platform/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vantu {

Error::Error(ErrorCode code, std::string message, int detail)
    : rep_(std::make_shared<const Rep>(Rep{code, std::move(message), nullptr, detail})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return Wrap(prefix, cause, cause.Detail());
}

Error Error::Wrap(std::string_view prefix, const Error& cause, int detail) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Rep>(
      Rep{cause.Code(), std::move(text), std::make_shared<const Error>(cause), detail}));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

ErrorCode codeForErrno(int errnum) {
  if (errnum == ENOENT) return ErrorCode::kNotFound;
  if (errnum == EACCES || errnum == EPERM) return ErrorCode::kPermissionDenied;
  return ErrorCode::kUnavailable;
}

}  // namespace

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(codeForErrno(errnum), std::move(text));
}

Error Error::FromErrno(std::string_view op, int errnum) {
  std::string text;
  text.append(op).append(": ").append(ErrnoText(errnum));
  return Error(codeForErrno(errnum), std::move(text));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace vantu
