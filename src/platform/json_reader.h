// json_reader.h: one pass over a JSON text, reported as events.
//
// The text must be exactly one JSON value (white space around it allowed),
// nested at most kMaxDepth levels deep; this is what the backend's own JSON
// reader accepts. Inside strings, bytes that are not valid UTF-8 and \u
// escapes of unpaired surrogates read as U+FFFD rather than being errors, so
// every key and string reported is valid UTF-8. An error names the byte and
// its offset from the start ("unexpected 'x' at offset 3 after the top-level
// value") or says where the text ended ("input ends before the JSON value is
// complete"); the events up to the error have been reported by then.
//
// The reader walks the text once with an explicit stack, so neither deep
// nesting nor a huge text can exhaust the call stack, and copies nothing
// that it does not have to: a string without escapes or invalid bytes is
// reported as a view of the text itself. Thread-safe (no shared state).
//
//   struct Keys : json::Events { void Key(std::string_view k) override {…} … };
//   Keys keys;
//   if (auto r = json::Read(text, keys); !r) return std::unexpected(r.error());
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "platform/error.h"

namespace vantu::json {

// The deepest nesting of arrays and objects a text may have.
inline constexpr std::size_t kMaxDepth = 10000;

// What the reader reports, in document order. The views are valid for the
// call only. An object's members come as Key followed by the member's value.
class Events {
 public:
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // The key's text, escapes decoded and invalid UTF-8 replaced.
  virtual void Key(std::string_view key) = 0;
  // Likewise for a string value.
  virtual void String(std::string_view value) = 0;
  // A number as it is written ("-0", "30.5", "1e400"), for the receiver to
  // convert as it needs: the reader checks the syntax only, not the range.
  virtual void Number(std::string_view literal) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;

  // Where in the text the reported token starts (the opening quote of a key
  // or string, the bracket of an array or object, the first byte of a
  // number or literal); Read sets it before each call.
  std::size_t offset = 0;

 protected:
  ~Events() = default;
};

// Reads `text` to its end, reporting it to `events`. kInvalidData on a
// syntax error, worded like "unexpected '}' at offset 5 after an object key
// (expected ':')" or "nesting deeper than 10000 levels at offset 10000".
[[nodiscard]] std::expected<void, Error> Read(std::string_view text, Events& events);

}  // namespace vantu::json
