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
size_t unicodeEscape(char32_t rune, char* out) {
  out[0] = '\\';
  out[1] = 'u';
  for (int k = 0; k < 4; ++k) out[2 + k] = kHexDigits[(rune >> (12 - 4 * k)) & 0xF];
  return 6;
}

size_t shortEscape(char c, char* out) {
  out[0] = '\\';
  out[1] = c;
  return 2;
}

Error notANumber(double value) {
  const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return Error(ErrorCode::kInvalidArgument, std::string("not a JSON number: ") + name);
}

}  // namespace

QuoteStep NextQuoteStep(std::string_view value, size_t pos) {
  QuoteStep step;
  for (size_t i = pos; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      const bool safe = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (safe) {
        ++i;
        continue;
      }
      step.copyEnd = i;
      step.next = i + 1;
      // Two-byte escapes where JSON has them; other controls and < > & as \u00xx.
      if (size_t k = kShortFrom.find(static_cast<char>(c)); k != std::string_view::npos) {
        step.escapeSize = shortEscape(kShortTo[k], step.escape);
      } else {
        step.escapeSize = unicodeEscape(c, step.escape);
      }
      return step;
    }
    const DecodedRune d = DecodeRune(value, i);
    if (d.rune == kRuneError && d.size == 1) {
      step.copyEnd = i;
      step.next = i + 1;
      step.escapeSize = unicodeEscape(kRuneError, step.escape);
      return step;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      step.copyEnd = i;
      step.next = i + d.size;
      step.escapeSize = unicodeEscape(d.rune, step.escape);
      return step;
    }
    i += d.size;
  }
  step.copyEnd = step.next = value.size();
  return step;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (size_t pos = 0;;) {
    const QuoteStep step = NextQuoteStep(value, pos);
    out.append(value, pos, step.copyEnd - pos);
    if (step.escapeSize == 0) break;
    out.append(step.escape, step.escapeSize);
    pos = step.next;
  }
  out.push_back('"');
}

uint64_t QuotedSize(std::string_view value) {
  uint64_t size = 2;
  for (size_t pos = 0;;) {
    const QuoteStep step = NextQuoteStep(value, pos);
    size += step.copyEnd - pos + step.escapeSize;
    if (step.escapeSize == 0) return size;
    pos = step.next;
  }
}

QuotedReader::QuotedReader(std::string_view value) : value_(value) { Rewind(); }

void QuotedReader::Rewind() {
  next_ = copyPos_ = copyEnd_ = 0;
  pending_[0] = '"';
  pendingPos_ = 0;
  pendingSize_ = 1;
  closed_ = false;
}

size_t QuotedReader::Read(char* out, size_t cap) {
  size_t n = 0;
  while (n < cap) {
    // In the order of the text: the copied run, then the escape after it.
    if (copyPos_ < copyEnd_) {
      const size_t k = std::min(cap - n, copyEnd_ - copyPos_);
      std::memcpy(out + n, value_.data() + copyPos_, k);
      copyPos_ += k;
      n += k;
      continue;
    }
    if (pendingPos_ < pendingSize_) {
      while (n < cap && pendingPos_ < pendingSize_) out[n++] = pending_[pendingPos_++];
      continue;
    }
    if (closed_) break;
    const QuoteStep step = NextQuoteStep(value_, next_);
    const size_t run = step.copyEnd - next_;
    if (step.escapeSize != 0 && cap - n >= run + sizeof step.escape) {
      // The whole step fits: written straight out (the common case).
      if (run != 0) std::memcpy(out + n, value_.data() + next_, run);
      std::memcpy(out + n + run, step.escape, sizeof step.escape);
      n += run + step.escapeSize;
      next_ = step.next;
      continue;
    }
    copyPos_ = next_;
    copyEnd_ = step.copyEnd;
    if (step.escapeSize == 0) {
      pending_[0] = '"';
      pendingSize_ = 1;
      closed_ = true;
    } else {
      static_assert(sizeof pending_ == sizeof step.escape);
      std::memcpy(pending_, step.escape, sizeof pending_);  // a fixed size: no call
      pendingSize_ = step.escapeSize;
      next_ = step.next;
    }
    pendingPos_ = 0;
  }
  return n;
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
