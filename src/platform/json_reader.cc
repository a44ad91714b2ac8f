#include "platform/json_reader.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace vantu::json {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The bytes a string runs over without a second look: printable ASCII but
// the quote and the backslash.
struct PlainTable {
  bool plain[256] = {};
};
constexpr PlainTable makePlainTable() {
  PlainTable t;
  for (int c = 0x20; c < 0x80; ++c) t.plain[c] = c != '"' && c != '\\';
  return t;
}
constexpr PlainTable kPlain = makePlainTable();

// A byte as syntax errors show it: 'x', '"', '\'', '\n', and other control
// bytes and bytes from 0x7f up in hex, '\x01', '\xc3' (a byte alone is never
// valid UTF-8 from 0x80 up).
std::string quoteChar(char c) { return Quote(std::string_view(&c, 1), '\''); }

// The reader proper. Between tokens, `expect_` says what may come next; a
// token (string, number, literal) is read whole by its own function, which
// leaves pos_ just past it.
class Reader {
 public:
  Reader(std::string_view text, Events& events) : in_(text), events_(events) {}

  [[nodiscard]] std::expected<void, Error> Run() {
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (isSpace(c)) {
        ++pos_;
        continue;
      }
      if (!between(c)) return std::unexpected(*err_);
    }
    if (expect_ != Expect::kNothing) {
      incomplete();
      return std::unexpected(*err_);
    }
    return {};
  }

 private:
  enum class Expect {
    kValue,
    kValueOrClose,  // just after '['
    kKey,
    kKeyOrClose,  // just after '{'
    kSeparator,   // after a key, a member or an element: per the open container
    kNothing,     // after the top-level value
  };
  // What the innermost open container is at.
  enum class Frame : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // "unexpected 'x' at offset 12 where a value should start"; at the end of
  // the input, "input ends in literal null (expected 'l')".
  bool fail(size_t at, std::string_view context) {
    err_ = Error(ErrorCode::kInvalidData, at >= in_.size()
                                              ? fmt::format("input ends {}", context)
                                              : fmt::format("unexpected {} at offset {} {}",
                                                            quoteChar(in_[at]), at, context));
    return false;
  }

  // The input ends where no token is cut short: between tokens or in a string.
  bool incomplete() {
    err_ = Error(ErrorCode::kInvalidData, "input ends before the JSON value is complete");
    return false;
  }

  // The byte at pos_, white space skipped, between tokens.
  bool between(unsigned char c) {
    switch (expect_) {
      case Expect::kValueOrClose:
        if (c == ']') return close();
        return value(c);
      case Expect::kValue:
        return value(c);
      case Expect::kKeyOrClose:
        if (c == '}') return close();
        [[fallthrough]];
      case Expect::kKey:
        if (c != '"') return fail(pos_, "where an object key should start");
        return string(/*isKey=*/true);
      case Expect::kSeparator:
        return separator(c);
      case Expect::kNothing:
        return fail(pos_, "after the top-level value");
    }
    return true;
  }

  // After a key, a member or an element.
  bool separator(unsigned char c) {
    Frame& top = stack_.back();
    switch (top) {
      case Frame::kObjectKey:
        if (c != ':') return fail(pos_, "after an object key (expected ':')");
        top = Frame::kObjectValue;
        expect_ = Expect::kValue;
        ++pos_;
        return true;
      case Frame::kObjectValue:
        if (c == '}') return close();
        if (c != ',') return fail(pos_, "after an object member (expected ',' or '}')");
        top = Frame::kObjectKey;
        expect_ = Expect::kKey;
        ++pos_;
        return true;
      case Frame::kArrayValue:
        if (c == ']') return close();
        if (c != ',') return fail(pos_, "after an array element (expected ',' or ']')");
        expect_ = Expect::kValue;
        ++pos_;
        return true;
    }
    return true;
  }

  // The first byte of a value.
  bool value(unsigned char c) {
    switch (c) {
      case '{':
        return open(Frame::kObjectKey);
      case '[':
        return open(Frame::kArrayValue);
      case '"':
        return string(/*isKey=*/false);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return fail(pos_, "where a value should start");
    }
  }

  bool open(Frame frame) {
    events_.offset = pos_;
    stack_.push_back(frame);
    if (stack_.size() > kMaxDepth) {
      err_ = Error(ErrorCode::kInvalidData,
                   fmt::format("nesting deeper than {} levels at offset {}", kMaxDepth, pos_));
      return false;
    }
    if (frame == Frame::kArrayValue) {
      events_.BeginArray();
      expect_ = Expect::kValueOrClose;
    } else {
      events_.BeginObject();
      expect_ = Expect::kKeyOrClose;
    }
    ++pos_;
    return true;
  }

  // The '}' or ']' at pos_ closes the innermost container.
  bool close() {
    events_.offset = pos_;
    const bool array = stack_.back() == Frame::kArrayValue;
    stack_.pop_back();
    if (array) {
      events_.EndArray();
    } else {
      events_.EndObject();
    }
    ++pos_;
    valueDone();
    return true;
  }

  void valueDone() { expect_ = stack_.empty() ? Expect::kNothing : Expect::kSeparator; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? from pos_.
  bool number() {
    events_.offset = pos_;
    size_t i = pos_;
    auto digitAt = [&](size_t k) {
      return k < in_.size() && isDigit(static_cast<unsigned char>(in_[k]));
    };
    if (in_[i] == '-') {
      ++i;
      if (!digitAt(i)) return fail(i, "in a number (expected a digit)");
    }
    if (in_[i++] != '0') {
      while (digitAt(i)) ++i;
    }
    if (i < in_.size() && in_[i] == '.') {
      ++i;
      if (!digitAt(i)) return fail(i, "after the decimal point (expected a digit)");
      while (digitAt(i)) ++i;
    }
    if (i < in_.size() && (in_[i] == 'e' || in_[i] == 'E')) {
      ++i;
      if (i < in_.size() && (in_[i] == '+' || in_[i] == '-')) ++i;
      if (!digitAt(i)) return fail(i, "in an exponent (expected a digit)");
      while (digitAt(i)) ++i;
    }
    events_.Number(in_.substr(pos_, i - pos_));
    pos_ = i;
    valueDone();
    return true;
  }

  // true, false or null from pos_, whose first letter is already known.
  bool literal(std::string_view name) {
    events_.offset = pos_;
    for (size_t k = 1; k < name.size(); ++k) {
      const size_t at = pos_ + k;
      if (at >= in_.size() || in_[at] != name[k]) {
        return fail(at, fmt::format("in literal {} (expected {})", name, quoteChar(name[k])));
      }
    }
    if (name == "null") {
      events_.Null();
    } else {
      events_.Bool(name == "true");
    }
    pos_ += name.size();
    valueDone();
    return true;
  }

  // The string whose opening quote is at pos_. Its text is reported as a view
  // of the input until something in it has to change (an escape, an invalid
  // byte); from there on it is built in text_.
  bool string(bool isKey) {
    events_.offset = pos_;
    const size_t n = in_.size();
    size_t i = pos_ + 1;
    size_t copied = i;  // in_[copied, i) is still to go into text_ (when changed)
    bool changed = false;
    auto flush = [&](size_t upTo) {
      if (!changed) text_.clear();
      changed = true;
      text_.append(in_, copied, upTo - copied);
    };
    for (;;) {
      while (i < n && kPlain.plain[static_cast<unsigned char>(in_[i])]) ++i;
      if (i >= n) return incomplete();
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == '"') break;
      if (c == '\\') {
        flush(i);
        if (!escape(i)) return false;
        copied = i;
      } else if (c < 0x20) {
        return fail(i, "in a string (control characters must be escaped)");
      } else {
        const DecodedRune d = DecodeRune(in_, i);
        if (d.rune == kRuneError && d.size == 1) {
          flush(i);
          text_.append(kReplacement);
          copied = i + 1;
        }
        i += d.size;
      }
    }
    std::string_view text = in_.substr(copied, i - copied);
    if (changed) {
      text_.append(text);
      text = text_;
    }
    pos_ = i + 1;
    if (isKey) {
      events_.Key(text);
      expect_ = Expect::kSeparator;  // the frame is at its key: ':' comes next
    } else {
      events_.String(text);
      valueDone();
    }
    return true;
  }

  // The escape whose backslash is at i, decoded onto text_; i ends past it.
  bool escape(size_t& i) {
    if (i + 1 >= in_.size()) return fail(i + 1, "in a string escape");
    const char c = in_[i + 1];
    static constexpr std::string_view kFrom = "bfnrt\\/\"";
    static constexpr std::string_view kTo = "\b\f\n\r\t\\/\"";
    if (const size_t k = kFrom.find(c); k != std::string_view::npos) {
      text_ += kTo[k];
      i += 2;
      return true;
    }
    if (c != 'u') return fail(i + 1, "in a string escape");
    for (size_t k = i + 2; k < i + 6; ++k) {
      if (k >= in_.size() || hexValue(static_cast<unsigned char>(in_[k])) < 0) {
        return fail(k, "in a \\u escape (expected a hex digit)");
      }
    }
    const int unit = escapeUnit(in_, i);
    i += 6;
    if (isHighSurrogate(unit)) {
      // Paired only with a low surrogate escape right after it.
      const int low = escapeUnit(in_, i);
      if (isLowSurrogate(low)) {
        appendUTF8(text_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
      } else {
        text_.append(kReplacement);
      }
    } else if (isLowSurrogate(unit)) {
      text_.append(kReplacement);
    } else {
      appendUTF8(text_, static_cast<char32_t>(unit));
    }
    return true;
  }

  std::string_view in_;
  Events& events_;
  size_t pos_ = 0;
  Expect expect_ = Expect::kValue;
  std::vector<Frame> stack_;
  std::string text_;  // the text of a string that had to change
  std::optional<Error> err_;
};

}  // namespace

std::expected<void, Error> Read(std::string_view text, Events& events) {
  return Reader(text, events).Run();
}

}  // namespace vantu::json
