#include "platform/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/text.h"

namespace vantu::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kShortFrom = "\"\\\b\f\n\r\t";
constexpr std::string_view kShortTo = "\"\\bfnrt";

// \u and four lower-case hex digits into `out` (6 bytes).
constexpr size_t unicodeEscape(char32_t rune, char* out) {
  out[0] = '\\';
  out[1] = 'u';
  for (int k = 0; k < 4; ++k) out[2 + k] = kHexDigits[(rune >> (12 - 4 * k)) & 0xF];
  return 6;
}

// What each byte becomes on its own: its length in `size` (1: the byte
// itself; 2 or 6: the escape in `text`), and kLead for a byte that may start
// a multi-byte UTF-8 sequence (C2 to F4). A lead followed by a continuation
// byte (80 to BF) is for the decoder to judge; without one it is invalid,
// \ufffd, as is every other byte from 80 up.
constexpr uint8_t kLead = 0x80;
constexpr uint8_t kLengthBits = 0x0F;

struct EscapeTable {
  uint8_t size[256] = {};
  char text[256][8] = {};  // 8, not 6: an entry is copied in one fixed-size move
};

constexpr EscapeTable makeEscapeTable() {
  EscapeTable t;
  for (unsigned b = 0; b < 256; ++b) {
    char* text = t.text[b];
    const char c = static_cast<char>(b);
    size_t size = 1;
    if (b >= 0x80) {
      size = unicodeEscape(kRuneError, text);
    } else if (size_t k = kShortFrom.find(c); k != std::string_view::npos) {
      // Two-byte escapes where JSON has them; other controls and < > & as \u00xx.
      text[0] = '\\';
      text[1] = kShortTo[k];
      size = 2;
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&') {
      size = unicodeEscape(b, text);
    } else {
      text[0] = c;
    }
    t.size[b] = static_cast<uint8_t>(size | (b >= 0xC2 && b <= 0xF4 ? kLead : 0));
  }
  return t;
}

constexpr EscapeTable kEscapes = makeEscapeTable();

// U+2028 and U+2029 end lines in JavaScript.
constexpr bool isLineSeparator(char32_t rune) { return rune == 0x2028 || rune == 0x2029; }

// Whether a byte of table entry `entry`, followed by `next`, starts what may
// be a multi-byte character: a lead and a continuation byte. No branch.
constexpr unsigned startsCharacter(uint8_t entry, unsigned char next) {
  return static_cast<unsigned>(entry >> 7) & static_cast<unsigned>((next & 0xC0) == 0x80);
}

// The same for the byte at in[i]; the last byte is followed by nothing (the
// lead itself, which is no continuation byte, is looked at in its place).
bool mayStartCharacter(const unsigned char* in, size_t i, size_t size, uint8_t entry) {
  return startsCharacter(entry, in[i + static_cast<size_t>(i + 1 < size)]) != 0;
}

// Writes the escaped form of value[pos, …) into out[0, cap) and moves pos
// past what it wrote; returns the bytes written. Escapes and multi-byte
// characters are written whole, so it stops short of cap, before the next
// one, when that does not fit (it is at most 6 bytes long), and at the end.
size_t escapeInto(std::string_view value, size_t& pos, char* out, size_t cap) {
  constexpr size_t kEntry = sizeof kEscapes.text[0];
  const auto* in = reinterpret_cast<const unsigned char*>(value.data());
  const size_t size = value.size();
  size_t i = pos;
  size_t n = 0;
  while (i < size) {
    // Bytes that stand for themselves or for an escape of their own: each is
    // one fixed-size copy of its table entry, with no branch on what it is
    // (the bytes past its length are overwritten by the next one). Four at a
    // time while there is no lead among them.
    while (cap - n >= 4 * kEntry && size - i >= 4) {
      const unsigned char c0 = in[i], c1 = in[i + 1], c2 = in[i + 2], c3 = in[i + 3];
      const uint8_t e0 = kEscapes.size[c0], e1 = kEscapes.size[c1], e2 = kEscapes.size[c2],
                    e3 = kEscapes.size[c3];
      if (((e0 | e1 | e2 | e3) & kLead) != 0) break;
      std::memcpy(out + n, kEscapes.text[c0], kEntry);
      n += e0 & kLengthBits;
      std::memcpy(out + n, kEscapes.text[c1], kEntry);
      n += e1 & kLengthBits;
      std::memcpy(out + n, kEscapes.text[c2], kEntry);
      n += e2 & kLengthBits;
      std::memcpy(out + n, kEscapes.text[c3], kEntry);
      n += e3 & kLengthBits;
      i += 4;
    }
    while (cap - n >= kEntry && i < size) {
      const unsigned char c = in[i];
      const uint8_t entry = kEscapes.size[c];
      if (mayStartCharacter(in, i, size, entry)) break;
      std::memcpy(out + n, kEscapes.text[c], kEntry);
      n += entry & kLengthBits;
      ++i;
    }
    if (i == size) break;
    const unsigned char c = in[i];
    const uint8_t entry = kEscapes.size[c];
    if (!mayStartCharacter(in, i, size, entry)) {
      // The last few bytes of room: one entry, if it fits.
      const size_t len = entry & kLengthBits;
      if (cap - n < len) break;
      std::memcpy(out + n, kEscapes.text[c], len);
      n += len;
      ++i;
      continue;
    }
    // A run of whole multi-byte characters is copied at once.
    size_t j = i;
    DecodedRune d{};
    while (j < size && mayStartCharacter(in, j, size, kEscapes.size[in[j]])) {
      d = DecodeRune(value, j);
      if (d.size == 1 || isLineSeparator(d.rune) || j + d.size - i > cap - n) break;
      j += d.size;
    }
    if (j != i) {
      std::memcpy(out + n, in + i, j - i);
      n += j - i;
      i = j;
      continue;
    }
    // d is of the byte at i: an invalid one, U+2028 or U+2029, or a
    // character that does not fit.
    if (d.size != 1 && !isLineSeparator(d.rune)) break;
    if (cap - n < 6) break;
    n += unicodeEscape(d.rune, out + n);
    i += d.size;
  }
  pos = i;
  return n;
}

[[nodiscard]] Error notANumber(double value) {
  const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return Error(ErrorCode::kInvalidArgument, std::string("not a JSON number: ") + name);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  const size_t start = out.size();
  const auto quoted = static_cast<size_t>(QuotedSize(value));
  out.resize_and_overwrite(start + quoted, [&](char* p, size_t) {
    p[start] = '"';
    size_t pos = 0;
    escapeInto(value, pos, p + start + 1, quoted - 2);
    p[start + quoted - 1] = '"';
    return start + quoted;
  });
}

uint64_t QuotedSize(std::string_view value) {
  const auto* in = reinterpret_cast<const unsigned char*>(value.data());
  const size_t size = value.size();
  uint64_t total = 2;
  for (size_t i = 0; i < size;) {
    const uint8_t entry = kEscapes.size[in[i]];
    // Leads are rare in most outputs: the branch on them is the one taken.
    if ((entry & kLead) == 0 || !mayStartCharacter(in, i, size, entry)) {
      total += entry & kLengthBits;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(value, i);
    total += d.size == 1 || isLineSeparator(d.rune) ? 6 : d.size;
    i += d.size;
  }
  return total;
}

QuotedReader::QuotedReader(std::string_view value) : value_(value) { Rewind(); }

void QuotedReader::Rewind() {
  next_ = 0;
  pending_[0] = '"';
  pendingPos_ = 0;
  pendingSize_ = 1;
  closed_ = false;
}

size_t QuotedReader::Read(char* out, size_t cap) {
  size_t n = 0;
  for (;;) {
    while (n < cap && pendingPos_ < pendingSize_) out[n++] = pending_[pendingPos_++];
    if (n == cap || closed_) return n;
    n += escapeInto(value_, next_, out + n, cap - n);
    if (next_ == value_.size()) {
      pending_[0] = '"';
      pendingSize_ = 1;
      closed_ = true;
    } else if (n < cap) {
      // The next escape or character does not fit: it goes out in parts.
      pendingSize_ = escapeInto(value_, next_, pending_, sizeof pending_);
    } else {
      return n;
    }
    pendingPos_ = 0;
  }
}

std::expected<void, Error> AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return std::unexpected(notANumber(value));
  // The shortest digits that read back to the same value, as d.ddde±XX.
  // (The fixed form of to_chars is not used: for large integers it prefers
  // the exact digits, 999999999999999868928, to the shortest, 9999999999999999e5.)
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) {  // cannot happen: 24 bytes hold every double
    return std::unexpected(Error(ErrorCode::kInternal, "double longer than 32 bytes"));
  }
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;  // the significant digits without the point
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  const double magnitude = std::fabs(value);
  if (negative) out.push_back('-');
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Exponent form with a signed, unpadded exponent: 1e-7, 1.5e+21.
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(exponent < 0 ? -exponent : exponent));
    return {};
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {  // an integer: pad with zeros
    out.append(digits);
    out.append(static_cast<size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  }
  return {};
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void Writer::BeginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  needComma_ = false;  // the value follows the colon directly
}

void Writer::String(std::string_view value) {
  separate();
  AppendQuoted(out_, value);
}

void Writer::Int(int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold every int64
  out_.append(buf, end);
}

void Writer::Double(double value) {
  separate();
  auto appended = AppendDouble(out_, value);
  if (appended) return;
  if (result_) result_ = std::move(appended);
  out_.push_back('0');  // keeps the text well-formed; Finish() reports the error
}

void Writer::Bool(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void Writer::Null() {
  separate();
  out_.append("null");
}

std::expected<std::string, Error> Writer::Finish() {
  if (!result_) return std::unexpected(result_.error());
  return std::move(out_);
}

}  // namespace vantu::json
