// json_scan.h: the syntax check that runs before a poll body is decoded.
//
// The backend's bodies are accepted or refused the way its own JSON reader
// does: the whole text must be one JSON value (white space around it
// allowed), nested at most 10000 levels deep. Inside strings, bytes that are
// not valid UTF-8 and \u escapes of unpaired surrogates stand for U+FFFD
// rather than being errors. An error names the byte and its offset from the
// start ("unexpected 'x' at offset 3 after the top-level value") or says
// where the text ended ("input ends before the JSON value is complete").
//
// The check walks the text once with an explicit stack, so neither deep
// nesting nor a huge body can exhaust the call stack. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vantu::task {

// The deepest nesting of arrays and objects a body may have.
inline constexpr std::size_t kMaxJSONDepth = 10000;

// Number literals too large for a double are replaced in the prepared text by
// this literal (nlohmann's reader refuses them outright); every occurrence of
// it, replaced or original, is listed in `replacedNumbers` in document order.
inline constexpr std::string_view kReplacedNumber = "0e0";

struct ScannedJSON {
  // The text to hand to nlohmann: invalid UTF-8 inside strings replaced by
  // EF BF BD, unpaired surrogate escapes by \ufffd, and kReplacedNumber in
  // place of overflowing numbers. Empty when nothing had to change.
  std::string prepared;
  bool changed = false;
  // The original text of each kReplacedNumber in `prepared`, in order.
  std::vector<std::string> replacedNumbers;
};

// Checks that `text` is exactly one JSON value. kInvalidData on a syntax
// error, worded like "unexpected '}' at offset 5 after an object key
// (expected ':')" or "nesting deeper than 10000 levels at offset 10001".
[[nodiscard]] std::expected<ScannedJSON, Error> scanJSON(std::string_view text);

// A byte as syntax errors show it: 'x', '"', '\'', '\n', and other control
// bytes and bytes from 0x7f up in hex, '\x01', '\xc3'.
std::string quoteJSONChar(unsigned char c);

}  // namespace vantu::task
