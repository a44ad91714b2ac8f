// line_scanner.h: bounded line reading, and the splitting of a line into
// white-space fields, as the /proc parsers read their files.
//
// LineScanner yields lines the way the kernel files are meant to be read: a
// line feed ends a line, a carriage return right before it is dropped, and the
// last line may lack its line feed. A line is limited: the scanner holds at
// most `maxLineBytes` bytes of one line including its line feed, so a line of
// maxLineBytes bytes or more (not counting the line feed) stops the reading
// with the error "line longer than <maxLineBytes - 1> bytes" (kInvalidData),
// e.g. "line longer than 65535 bytes" for kProcLineLimit. A read error also
// stops it; the bytes read before it still come out as a last line.
//
// Not thread-safe; one scanner per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::collector {

inline constexpr size_t kMaxLineUnlimited = SIZE_MAX;
// Line limits: /proc/stat and /proc/meminfo 64 KiB, /proc/mounts 1 MiB, each
// counting the line feed.
inline constexpr size_t kProcLineLimit = 64 * 1024;
inline constexpr size_t kMountsLineLimit = 1024 * 1024;

class LineScanner {
 public:
  // Reads from `fd`, which the caller keeps open for the scanner's lifetime,
  // `readBytes` at a time at first; `path` names the file in read errors
  // ("read <path>: <cause>").
  LineScanner(int fd, std::string path, size_t maxLineBytes, size_t readBytes = 4096);
  // Scans text in memory; `text` must outlive the scanner.
  LineScanner(std::string_view text, size_t maxLineBytes);
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // Sets `line` to the next line and returns true; the view is valid until
  // the next call. Returns false at the end or when an error stopped the
  // reading (see Err()).
  bool Next(std::string_view& line);
  // The error that ended the reading, if any (end of file is no error). A
  // query after the loop, as Next() stays a plain "another line?" iterator.
  const std::optional<Error>& Err() const { return err_; }

 private:
  void fill();

  int fd_ = -1;
  std::string path_;
  size_t maxLine_;
  size_t readBytes_ = 0;
  std::string buf_;        // storage when reading from fd_
  std::string_view data_;  // the bytes read and not yet handed out
  size_t scanned_ = 0;     // leading bytes of data_ known to hold no line feed
  bool eof_ = false;       // no more bytes will come (end or read error)
  bool done_ = false;
  std::optional<Error> err_;
};

// Splits text on runs of white space: each call sets `field` to the next
// field of `rest` and consumes it; false when no field is left.
bool NextField(std::string_view& rest, std::string_view& field);

}  // namespace vantu::collector
