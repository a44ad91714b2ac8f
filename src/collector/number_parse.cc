#include "collector/number_parse.h"

#include <charconv>

namespace vantu::collector {

namespace {
template <typename T>
std::optional<T> parseWhole(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a '-' for unsigned types as no number, which is right;
  // it never takes '+', spaces or a 0x prefix.
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (!s.empty() && s[0] == '-') return std::nullopt;
  return parseWhole<uint64_t>(s, 10);
}

std::optional<uint32_t> ParseHexUint32(std::string_view s) {
  if (!s.empty() && s[0] == '-') return std::nullopt;
  return parseWhole<uint32_t>(s, 16);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  return parseWhole<int64_t>(s, 10);
}

}  // namespace vantu::collector
