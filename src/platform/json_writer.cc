#include "platform/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/text.h"

namespace vantu::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t rune) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(rune >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      const bool safe = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (safe) {
        ++i;
        continue;
      }
      out.append(value, start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: appendUnicodeEscape(out, c);  // other controls and < > &
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(value, i);
    if (d.rune == kRuneError && d.size == 1) {
      out.append(value, start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(value, start, i - start);
      appendUnicodeEscape(out, d.rune);
      start = i + d.size;
    }
    i += d.size;
  }
  out.append(value, start, value.size() - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // The shortest digits that read back to the same value, as d.ddde±XX.
  // (The fixed form of to_chars is not used: for large integers it prefers
  // the exact digits, 999999999999999868928, to the shortest, 9999999999999999e5.)
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return false;  // cannot happen: 24 bytes hold every double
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
    return true;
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
  return true;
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
  if (AppendDouble(out_, value)) return;
  if (!err_) {
    const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    err_ = Error(ErrorCode::kInvalidArgument, std::string("json: unsupported value: ") + name);
  }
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
  if (err_) return std::unexpected(*err_);
  return std::move(out_);
}

}  // namespace vantu::json
