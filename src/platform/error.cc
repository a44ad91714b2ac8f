#include "platform/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vantu {

Error::Error(ErrorCode code, std::string message)
    : rep_(std::make_shared<const Rep>(Rep{code, std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view format, const Error& cause) {
  return Wrap(cause.Code(), format, cause);
}

Error Error::Wrap(ErrorCode code, std::string_view format, const Error& cause) {
  std::string text;
  text.reserve(format.size() + cause.Message().size());
  size_t pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text.append(format);
  } else {
    text.append(format.substr(0, pos));
    text.append(cause.Message());
    text.append(format.substr(pos + 2));
  }
  return Error(std::make_shared<const Rep>(
      Rep{code, std::move(text), std::make_shared<const Error>(cause)}));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  ErrorCode code = ErrorCode::kUnavailable;
  if (errnum == ENOENT) {
    code = ErrorCode::kNotFound;
  } else if (errnum == EACCES || errnum == EPERM) {
    code = ErrorCode::kPermissionDenied;
  }
  return Error(code, std::move(text));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace vantu
