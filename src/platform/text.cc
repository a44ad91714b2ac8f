#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace vantu {

namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kPrintable[] = {
#include "unicode_printable.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// Writes the decimal digits of v in front of buf[w] and returns the new start.
size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the lowest `prec` digits of v as a fraction (".5", trailing zeros
// dropped, nothing when they are all zero) in front of buf[w]; v loses them.
size_t putFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) -> unsigned char {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0;
  };
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!isContinuation(byte(1))) return kInvalid;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // E0 excludes overlong forms, ED the UTF-16 surrogates.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!isContinuation(byte(1), lo, hi) || !isContinuation(byte(2))) return kInvalid;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 excludes overlong forms, F4 code points above U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!isContinuation(byte(1), lo, hi) || !isContinuation(byte(2)) || !isContinuation(byte(3))) {
      return kInvalid;
    }
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
                                  (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
            4};
  }
  return kInvalid;
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](char32_t r, const RuneRange& range) { return r < range.first; });
  if (it == std::begin(kPrintable)) return false;
  return rune <= std::prev(it)->last;
}

std::string QuoteUnlessPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if ((r.rune == kRuneError && r.size == 1) || !IsPrint(r.rune)) return Quote(s);
    i += r.size;
  }
  return std::string(s);
}

std::string Quote(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const std::string_view bytes = s.substr(i, d.size);
    i += d.size;
    if (d.rune == kRuneError && d.size == 1) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    if (d.rune == static_cast<unsigned char>(quote) || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
      continue;
    }
    if (IsPrint(d.rune)) {
      out.append(bytes);
      continue;
    }
    switch (d.rune) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (d.rune < 0x20 || d.rune == 0x7F) {
          out.append("\\x");
          appendHex(out, d.rune, 2);
        } else if (d.rune < 0x10000) {
          out.append("\\u");
          appendHex(out, d.rune, 4);
        } else {
          out.append("\\U");
          appendHex(out, d.rune, 8);
        }
    }
  }
  out.push_back(quote);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicrosecond = 1000;
  constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr uint64_t kSecond = 1000 * kMillisecond;

  const int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation also gives the magnitude of the most negative value.
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = 0 - u;

  // Longest text: "-2562047h47m16.854775808s".
  std::array<char, 32> buf;
  size_t w = buf.size();
  buf[--w] = 's';
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf.data(), w, u, prec);
    w = putInt(buf.data(), w, u);
  } else {
    w = putFraction(buf.data(), w, u, 9);
    w = putInt(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf.data(), w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k >= 4 - static_cast<size_t>(pad)) {
        if (text[i + k] != '=') return std::nullopt;
      } else {
        v = value(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace vantu
