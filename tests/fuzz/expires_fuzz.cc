// Any expires text: parsing never crashes or wraps, and a whole-second UTC
// time the clock can hold reads back as the same text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "platform/time_format.h"
#include "task/signing/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = vantu::signing::ParseRFC3339(text);
  if (!t) {
    vantu::fuzz::Check(t.error().Message().starts_with("not an RFC 3339 time: "), "error wording");
    return 0;
  }
  vantu::fuzz::Check(text.size() >= 20, "shortest form");
  // A year at or after 2262 never reads as a time before 2262.
  const int year =
      (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  using namespace std::chrono;
  if (year >= 2263) {
    vantu::fuzz::Check(*t > system_clock::time_point(sys_days(2262y / January / 1)), "no wrap");
  }
  if (year <= 1676) {
    vantu::fuzz::Check(*t < system_clock::time_point(sys_days(1678y / January / 1)), "no wrap");
  }
  if (text.size() == 20 && text[10] == 'T' && text[19] == 'Z' && year >= 1678 && year <= 2261) {
    vantu::fuzz::Check(vantu::FormatRFC3339(*t) == text, "round trip");
  }
  return 0;
}
