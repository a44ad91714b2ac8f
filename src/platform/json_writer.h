// json_writer.h: a small compact JSON writer with the agent's exact text form.
//
// Output has no spaces or line breaks. Integers are decimal. Doubles are the
// shortest decimal that reads back to the same value, in plain notation
// (12.5, 0, 100) except below 1e-6 or from 1e21 up in magnitude, where the
// exponent form with a signed, unpadded exponent is used (1e-7, 1e+21).
// Strings escape " and \, write \b \f \n \r \t, other control characters as
// \u00xx (lower-case hex), <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that is not part of valid UTF-8
// as \ufffd. A NaN or infinite double has no JSON form: it makes Finish() fail.
//
// The caller is responsible for the structure (keys inside objects, balanced
// Begin/End); the writer does not check it. Writing never fails on the spot:
// the first failure is kept and Finish() returns it, so a document is
// written without a check after every value and checked once at the end.
// Not thread-safe; one per document.
//
//   json::Writer w;
//   w.BeginObject(); w.Key("port"); w.Int(22); w.EndObject();
//   auto text = w.Finish();  // {"port":22}
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes an object key (a string followed by a colon); commas are placed
  // automatically between members and elements.
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(int64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // The document, or the error of the first non-finite double written
  // (kInvalidArgument "not a JSON number: NaN", or "+Inf", "-Inf").
  [[nodiscard]] std::expected<std::string, Error> Finish();

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
  std::expected<void, Error> result_;  // the first failure; Finish() returns it
};

// Appends `value` to `out` as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view value);

// The length in bytes of what AppendQuoted appends for `value`.
[[nodiscard]] uint64_t QuotedSize(std::string_view value);

// Writes the JSON string literal of a text piece by piece, for a text too
// large to hold twice (a task's output): the same bytes as AppendQuoted,
// produced as they are asked for. `value` must outlive the reader.
//
//   json::QuotedReader r(output);
//   while (size_t n = r.Read(buf, sizeof buf)) send(buf, n);
class QuotedReader {
 public:
  explicit QuotedReader(std::string_view value);
  // Fills `out` with up to `cap` next bytes; fewer only at the end, 0 once
  // everything was read.
  [[nodiscard]] size_t Read(char* out, size_t cap);
  // Starts again from the opening quote.
  void Rewind();

 private:
  std::string_view value_;
  size_t next_ = 0;  // value_[next_, …) is still to be escaped
  // Before it, pending_[pendingPos_, pendingSize_): the opening or closing
  // quote, or an escape or character that did not fit the last buffer whole.
  char pending_[8] = {};
  size_t pendingPos_ = 0;
  size_t pendingSize_ = 0;
  bool closed_ = false;  // the closing quote is pending or written
};

// Appends `value` in the number form above. For NaN or an infinity nothing
// is appended and the error is kInvalidArgument "not a JSON number: NaN" (or
// "+Inf", "-Inf").
[[nodiscard]] std::expected<void, Error> AppendDouble(std::string& out, double value);

}  // namespace vantu::json
