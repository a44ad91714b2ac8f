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

// What each byte becomes when it stands alone: size 1, itself; size 2 or 6,
// the escape in text; size 0, a byte that may start a multi-byte UTF-8
// sequence (C2 to F4), which the decoder has to look at. Every other byte
// from 80 up is never part of valid UTF-8 and is \ufffd.
struct EscapeTable {
  uint8_t size[256] = {};
  char text[256][8] = {};  // 8, not 6: an escape is copied in one fixed-size move
};

constexpr EscapeTable makeEscapeTable() {
  EscapeTable t;
  for (unsigned b = 0; b < 256; ++b) {
    char* text = t.text[b];
    const char c = static_cast<char>(b);
    if (b >= 0x80) {
      if (b < 0xC2 || b > 0xF4) t.size[b] = static_cast<uint8_t>(unicodeEscape(kRuneError, text));
      continue;
    }
    // Two-byte escapes where JSON has them; other controls and < > & as \u00xx.
    if (size_t k = kShortFrom.find(c); k != std::string_view::npos) {
      text[0] = '\\';
      text[1] = kShortTo[k];
      t.size[b] = 2;
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&') {
      t.size[b] = static_cast<uint8_t>(unicodeEscape(b, text));
    } else {
      text[0] = c;
      t.size[b] = 1;
    }
  }
  return t;
}

constexpr EscapeTable kEscapes = makeEscapeTable();

// U+2028 and U+2029 end lines in JavaScript.
constexpr bool isLineSeparator(char32_t rune) { return rune == 0x2028 || rune == 0x2029; }

// Writes the escaped form of value[pos, …) into out[0, cap) and moves pos
// past what it wrote; returns the bytes written. Escapes and multi-byte
// characters are written whole, so it stops short of cap, before the next
// one, when that does not fit (it is at most 6 bytes long), and at the end.
size_t escapeInto(std::string_view value, size_t& pos, char* out, size_t cap) {
  const auto* in = reinterpret_cast<const unsigned char*>(value.data());
  const size_t size = value.size();
  size_t i = pos;
  size_t n = 0;
  while (i < size && n < cap) {
    const uint8_t len = kEscapes.size[in[i]];
    if (len == 1) {
      // A run of bytes that stand for themselves, copied at once.
      const size_t limit = i + std::min(size - i, cap - n);
      size_t j = i + 1;
      while (j < limit && kEscapes.size[in[j]] == 1) ++j;
      std::memcpy(out + n, in + i, j - i);
      n += j - i;
      i = j;
      continue;
    }
    if (len != 0) {
      if (cap - n >= sizeof kEscapes.text[0]) {
        std::memcpy(out + n, kEscapes.text[in[i]], sizeof kEscapes.text[0]);
      } else if (cap - n >= len) {
        std::memcpy(out + n, kEscapes.text[in[i]], len);
      } else {
        break;
      }
      n += len;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(value, i);
    char escape[6];
    const char* text = value.data() + i;
    size_t textSize = d.size;
    if (d.size == 1 || isLineSeparator(d.rune)) {  // size 1 here: an invalid byte
      textSize = unicodeEscape(d.rune, escape);
      text = escape;
    }
    if (cap - n < textSize) break;
    std::memcpy(out + n, text, textSize);
    n += textSize;
    i += d.size;
  }
  pos = i;
  return n;
}

Error notANumber(double value) {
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
  uint64_t size = 2;
  for (size_t i = 0; i < value.size();) {
    if (const uint8_t len = kEscapes.size[in[i]]; len != 0) {
      size += len;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(value, i);
    size += d.size == 1 || isLineSeparator(d.rune) ? 6 : d.size;
    i += d.size;
  }
  return size;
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
