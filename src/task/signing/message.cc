#include "task/signing/message.h"

#include <fmt/format.h>

#include <optional>

#include "platform/text.h"

namespace vantu::signing {
namespace {

bool holdsBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The decimal number of exactly `n` digits at `pos`, or nullopt.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::expected<std::string, Error> BuildMessage(const MessageFields& f) {
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"host", f.host}, {"nonce", f.nonce}, {"expires", f.expires}, {"type", f.type}};
  for (const auto& [name, value] : lines) {
    if (holdsBreak(value)) {
      return std::unexpected(
          Error(ErrorCode::kInvalidArgument, fmt::format("{}: holds a line break or NUL", name)));
    }
  }
  return fmt::format("vantu-task-v1\nhost: {}\nnonce: {}\nexpires: {}\ntype: {}\ntimeout: {}\n\n{}",
                     f.host, f.nonce, f.expires, f.type, f.timeout, f.command);
}

bool ValidNonce(std::string_view nonce) {
  if (nonce.size() < kMinNonceLength || nonce.size() > kMaxNonceLength) return false;
  for (char c : nonce) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::chrono::system_clock::time_point, Error> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return std::unexpected(Error(ErrorCode::kInvalidData, "not an RFC 3339 time: " + Quote(s)));
  };
  // date-time = YYYY-MM-DD "T" HH:MM:SS [.frac] ("Z" / ("+"/"-") HH:MM)
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // A leap second (60) is not accepted: the system clock cannot name it.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59) return bad();
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return bad();
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Whole seconds first, in 64 bits: years 0000 to 9999 with any offset lie
  // within some 3.2e11 s of the epoch, far inside the range. The clock's own
  // range (nanoseconds, some 292 years either side of 1970) is much smaller:
  // a time beyond it is its first or last representable second, so that it
  // reads as long past or far ahead, never as a wrapped value.
  const int64_t secs = static_cast<int64_t>(sys_days(date).time_since_epoch().count()) * 86400 +
                       *h * 3600 + *mi * 60 + *sec - offset.count() * 60;
  constexpr int64_t kMaxSeconds =
      duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count() - 1;
  constexpr int64_t kMinSeconds =
      duration_cast<seconds>(system_clock::time_point::min().time_since_epoch()).count() + 1;
  if (secs > kMaxSeconds) return system_clock::time_point(seconds(kMaxSeconds));
  if (secs < kMinSeconds) return system_clock::time_point(seconds(kMinSeconds));
  return system_clock::time_point(seconds(secs)) + duration_cast<system_clock::duration>(frac);
}

}  // namespace vantu::signing
