#include "task/client/json_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/text.h"

namespace vantu::task {

namespace {

bool isJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape whose backslash is at s[i], or -1.
int escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(static_cast<unsigned char>(s[k]));
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over the text: a byte-at-a-time state machine that accepts what
// the backend's reader accepts, plus the rewriting that makes the text
// acceptable to nlohmann.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : in_(text) {}

  std::expected<ScannedJSON, Error> Run() {
    for (pos_ = 0; pos_ < in_.size(); ++pos_) {
      if (!step(static_cast<unsigned char>(in_[pos_]))) return std::unexpected(*err_);
    }
    // The end of input acts like a space: it ends a number or literal.
    if (!endTop_) {
      if (!step(' ')) return std::unexpected(*err_);
      if (!endTop_) {
        return std::unexpected(
            Error(ErrorCode::kInvalidData, "input ends before the JSON value is complete"));
      }
    }
    if (out_.changed) out_.prepared.append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  enum class State {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral,  // inside true, false or null; literal_ is the rest expected
  };
  enum class Parse : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // "unexpected 'x' at offset 12 where a value should start"; at the end of
  // the input (read as one space), "input ends in literal null (expected 'l')".
  bool fail(unsigned char c, std::string_view context) {
    err_ = Error(ErrorCode::kInvalidData, pos_ >= in_.size()
                                              ? fmt::format("input ends {}", context)
                                              : fmt::format("unexpected {} at offset {} {}",
                                                            quoteJSONChar(c), pos_, context));
    return false;
  }

  bool push(Parse p) {
    stack_.push_back(p);
    if (stack_.size() > kMaxJSONDepth) {
      err_ = Error(ErrorCode::kInvalidData,
                   fmt::format("nesting deeper than {} levels at offset {}", kMaxJSONDepth, pos_));
      return false;
    }
    return true;
  }

  // Replaces in_[begin, end) by `with` in the prepared text.
  void replace(size_t begin, size_t end, std::string_view with) {
    out_.changed = true;
    out_.prepared.append(in_.substr(copied_, begin - copied_));
    out_.prepared.append(with);
    copied_ = end;
  }

  // A number literal in_[numberStart_, pos_) has ended.
  void endNumber() {
    size_t end = std::min(pos_, in_.size());
    std::string literal(in_.substr(numberStart_, end - numberStart_));
    bool isReplacement = literal == kReplacedNumber;
    // Only literals with a fraction, an exponent or more than 19 digits can
    // exceed a double; the others are left alone without converting them.
    if (!isReplacement && literal.find_first_of(".eE") == std::string::npos &&
        literal.size() <= 20) {
      return;
    }
    if (!isReplacement && std::isfinite(std::strtod(literal.c_str(), nullptr))) return;
    replace(numberStart_, end, kReplacedNumber);
    out_.replacedNumbers.push_back(std::move(literal));
  }

  // A \uXXXX escape ends at pos_: an unpaired surrogate becomes \ufffd.
  void endEscape() {
    size_t begin = pos_ - 5;
    int unit = escapeUnit(in_, begin);
    if (isHighSurrogate(unit)) {
      if (isLowSurrogate(escapeUnit(in_, pos_ + 1))) {
        pairedLow_ = pos_ + 1;
        return;
      }
      replace(begin, pos_ + 1, "\\ufffd");
    } else if (isLowSurrogate(unit) && pairedLow_ != begin) {
      replace(begin, pos_ + 1, "\\ufffd");
    }
  }

  bool beginLiteral(std::string_view rest) {
    literal_ = rest;
    literalName_ = rest == "rue" ? "true" : rest == "alse" ? "false" : "null";
    state_ = State::kLiteral;
    return true;
  }

  bool step(unsigned char c) {
    for (;;) {
      switch (state_) {
        case State::kBeginValueOrEmpty:
          if (isJSONSpace(c)) return true;
          if (c == ']') {
            state_ = State::kEndValue;
            continue;
          }
          state_ = State::kBeginValue;
          continue;

        case State::kBeginValue:
          if (isJSONSpace(c)) return true;
          switch (c) {
            case '{':
              state_ = State::kBeginStringOrEmpty;
              return push(Parse::kObjectKey);
            case '[':
              state_ = State::kBeginValueOrEmpty;
              return push(Parse::kArrayValue);
            case '"':
              state_ = State::kInString;
              return true;
            case '-':
              numberStart_ = pos_;
              state_ = State::kNeg;
              return true;
            case '0':
              numberStart_ = pos_;
              state_ = State::k0;
              return true;
            case 't':
              return beginLiteral("rue");
            case 'f':
              return beginLiteral("alse");
            case 'n':
              return beginLiteral("ull");
            default:
              if (c >= '1' && c <= '9') {
                numberStart_ = pos_;
                state_ = State::k1;
                return true;
              }
              return fail(c, "where a value should start");
          }

        case State::kBeginStringOrEmpty:
          if (isJSONSpace(c)) return true;
          if (c == '}') {
            stack_.back() = Parse::kObjectValue;
            state_ = State::kEndValue;
            continue;
          }
          state_ = State::kBeginString;
          continue;

        case State::kBeginString:
          if (isJSONSpace(c)) return true;
          if (c == '"') {
            state_ = State::kInString;
            return true;
          }
          return fail(c, "where an object key should start");

        case State::kEndValue: {
          if (stack_.empty()) {
            state_ = State::kEndTop;
            endTop_ = true;
            continue;
          }
          if (isJSONSpace(c)) return true;
          Parse& top = stack_.back();
          switch (top) {
            case Parse::kObjectKey:
              if (c == ':') {
                top = Parse::kObjectValue;
                state_ = State::kBeginValue;
                return true;
              }
              return fail(c, "after an object key (expected ':')");
            case Parse::kObjectValue:
              if (c == ',') {
                top = Parse::kObjectKey;
                state_ = State::kBeginString;
                return true;
              }
              if (c == '}') {
                stack_.pop_back();
                state_ = State::kEndValue;
                return true;
              }
              return fail(c, "after an object member (expected ',' or '}')");
            case Parse::kArrayValue:
              if (c == ',') {
                state_ = State::kBeginValue;
                return true;
              }
              if (c == ']') {
                stack_.pop_back();
                state_ = State::kEndValue;
                return true;
              }
              return fail(c, "after an array element (expected ',' or ']')");
          }
          return true;
        }

        case State::kEndTop:
          if (!isJSONSpace(c)) return fail(c, "after the top-level value");
          return true;

        case State::kInString:
          if (c == '"') {
            state_ = State::kEndValue;
            return true;
          }
          if (c == '\\') {
            state_ = State::kInStringEsc;
            return true;
          }
          if (c < 0x20) return fail(c, "in a string (control characters must be escaped)");
          if (c >= 0x80) {
            const DecodedRune d = DecodeRune(in_, pos_);
            if (d.rune == kRuneError && d.size == 1) {
              replace(pos_, pos_ + 1, "\xEF\xBF\xBD");
            } else {
              pos_ += d.size - 1;  // continuation bytes are never structural
            }
          }
          return true;

        case State::kInStringEsc:
          switch (c) {
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '\\':
            case '/':
            case '"':
              state_ = State::kInString;
              return true;
            case 'u':
              state_ = State::kInStringEscU;
              return true;
            default:
              return fail(c, "in a string escape");
          }

        case State::kInStringEscU:
        case State::kInStringEscU1:
        case State::kInStringEscU12:
        case State::kInStringEscU123:
          if (hexValue(c) < 0) return fail(c, "in a \\u escape (expected a hex digit)");
          if (state_ == State::kInStringEscU123) {
            endEscape();
            state_ = State::kInString;
          } else {
            state_ = static_cast<State>(static_cast<int>(state_) + 1);
          }
          return true;

        case State::kNeg:
          if (c == '0') {
            state_ = State::k0;
            return true;
          }
          if (c >= '1' && c <= '9') {
            state_ = State::k1;
            return true;
          }
          return fail(c, "in a number (expected a digit)");

        case State::k1:
          if (c >= '0' && c <= '9') return true;
          state_ = State::k0;
          continue;

        case State::k0:
          if (c == '.') {
            state_ = State::kDot;
            return true;
          }
          if (c == 'e' || c == 'E') {
            state_ = State::kE;
            return true;
          }
          endNumber();
          state_ = State::kEndValue;
          continue;

        case State::kDot:
          if (c >= '0' && c <= '9') {
            state_ = State::kDot0;
            return true;
          }
          return fail(c, "after the decimal point (expected a digit)");

        case State::kDot0:
          if (c >= '0' && c <= '9') return true;
          if (c == 'e' || c == 'E') {
            state_ = State::kE;
            return true;
          }
          endNumber();
          state_ = State::kEndValue;
          continue;

        case State::kE:
          if (c == '+' || c == '-') {
            state_ = State::kESign;
            return true;
          }
          state_ = State::kESign;
          continue;

        case State::kESign:
          if (c >= '0' && c <= '9') {
            state_ = State::kE0;
            return true;
          }
          return fail(c, "in an exponent (expected a digit)");

        case State::kE0:
          if (c >= '0' && c <= '9') return true;
          endNumber();
          state_ = State::kEndValue;
          continue;

        case State::kLiteral:
          if (c != static_cast<unsigned char>(literal_.front())) {
            return fail(c,
                        fmt::format("in literal {} (expected {})", literalName_,
                                    quoteJSONChar(static_cast<unsigned char>(literal_.front()))));
          }
          literal_.remove_prefix(1);
          if (literal_.empty()) state_ = State::kEndValue;
          return true;
      }
      return true;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  std::optional<Error> err_;
  size_t numberStart_ = 0;
  size_t pairedLow_ = std::string_view::npos;  // where an accepted low surrogate starts
  std::string_view literal_;
  std::string_view literalName_;
  ScannedJSON out_;
  size_t copied_ = 0;  // in_ up to here is already in out_.prepared (when changed)
};

}  // namespace

std::string quoteJSONChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  switch (c) {
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    case '\\':
      return R"('\\')";
    default:
      break;
  }
  if (c < 0x20 || c >= 0x7F) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

std::expected<ScannedJSON, Error> scanJSON(std::string_view text) { return Scanner(text).Run(); }

}  // namespace vantu::task
