#include "collector/line_scanner.h"

#include <cstring>
#include <string>

#include "collector/read_file.h"
#include "platform/text.h"

namespace vantu::collector {

namespace {
std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

LineScanner::LineScanner(int fd, std::string path, size_t maxLineBytes, size_t readBytes)
    : fd_(fd),
      path_(std::move(path)),
      maxLine_(maxLineBytes),
      readBytes_(readBytes > 0 ? readBytes : 1) {}

LineScanner::LineScanner(std::string_view text, size_t maxLineBytes)
    : maxLine_(maxLineBytes), data_(text), eof_(true) {}

void LineScanner::fill() {
  // Move what is left to the front, then grow when the buffer is full.
  size_t left = data_.size();
  if (buf_.empty()) buf_.resize(readBytes_);
  if (left > 0 && data_.data() != buf_.data()) std::memmove(buf_.data(), data_.data(), left);
  if (left == buf_.size()) buf_.resize(buf_.size() * 2);
  auto n = ReadSome(fd_, path_, buf_.data() + left, buf_.size() - left);
  if (!n) {
    err_ = n.error();
    eof_ = true;
  } else if (*n == 0) {
    eof_ = true;
  }
  data_ = std::string_view(buf_.data(), left + (n ? *n : 0));
}

bool LineScanner::Next(std::string_view& line) {
  while (!done_) {
    // Only the first maxLine_ bytes may hold the line feed: a longer line
    // does not fit the scanner's buffer.
    // A line arriving over many reads is searched once, not once per read.
    size_t window = data_.size() < maxLine_ ? data_.size() : maxLine_;
    size_t from = scanned_ < window ? scanned_ : window;
    const void* nl =
        window > from ? std::memchr(data_.data() + from, '\n', window - from) : nullptr;
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - data_.data());
      line = dropCR(data_.substr(0, len));
      data_.remove_prefix(len + 1);
      scanned_ = 0;
      return true;
    }
    scanned_ = window;
    if (data_.size() >= maxLine_) {
      err_ = Error(ErrorCode::kInvalidData,
                   "line longer than " + std::to_string(maxLine_ - 1) + " bytes");
      done_ = true;
      return false;
    }
    if (eof_) {
      done_ = true;
      if (data_.empty()) return false;
      line = dropCR(data_);
      data_ = {};
      return true;
    }
    fill();
  }
  return false;
}

bool NextField(std::string_view& rest, std::string_view& field) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  if (i == rest.size()) {
    rest = {};
    return false;
  }
  size_t j = i;
  while (j < rest.size() && !IsSpace(rest[j])) ++j;
  field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return true;
}

}  // namespace vantu::collector
