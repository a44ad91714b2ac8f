// time_format.h: the one text form of a wall-clock time, the report's
// timestamp and every time the development backend writes.
//
//   FormatRFC3339(std::chrono::system_clock::now());  // "2024-05-01T08:30:00Z"
//
// Pure and thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace vantu {

// `t` in UTC as RFC 3339 with whole seconds and a trailing Z
// ("2024-05-01T08:30:00Z"). A fraction of a second is dropped, so the text
// names the second `t` falls in (before 1970 too).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace vantu
