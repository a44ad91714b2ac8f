// json_writer.h: a small compact JSON writer with the agent's exact text form.
//
// Output has no spaces or line breaks. Integers are decimal. Doubles are the
// shortest decimal that reads back to the same value, in plain notation
// (12.5, 0, 100) except below 1e-6 or from 1e21 up in magnitude, where the
// exponent form with a signed, unpadded exponent is used (1e-7, 1e+21).
// Strings escape " and \, write \b \f \n \r \t, other control characters as
// \u00xx (lower-case hex), <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that is not part of valid UTF-8
// as \ufffd. A NaN or infinite double makes Finish() fail.
//
// The caller is responsible for the structure (keys inside objects, balanced
// Begin/End); the writer does not check it. Not thread-safe; one per document.
//
//   json::Writer w;
//   w.BeginObject(); w.Key("port"); w.Int(22); w.EndObject();
//   auto text = w.Finish();  // {"port":22}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

  // The document, or kInvalidArgument "json: unsupported value: NaN" (or
  // "+Inf", "-Inf") when a non-finite double was written.
  [[nodiscard]] std::expected<std::string, Error> Finish();

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
  std::optional<Error> err_;
};

// Appends `value` to `out` as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view value);
// Appends `value` in the number form above; false (nothing appended) for NaN
// or an infinity.
bool AppendDouble(std::string& out, double value);

}  // namespace vantu::json
