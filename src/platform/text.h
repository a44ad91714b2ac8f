// text.h: the text forms the agent's messages use.
//
// Quote gives the double-quoted form a message text shows a value in (and,
// in single quotes, a byte in the JSON reader's errors); FormatDuration the
// text of a duration (1h2m3.5s, 2.5s, 150ms, 850µs, 0s). DecodeRune and
// IsPrint are the UTF-8 and "printable" rules both share with the JSON
// writer and the poll decoder. EqualsIgnoringAsciiCase and TrimTrailingSlashes are
// the comparisons of header names and keys and the normal form of addresses;
// IsSpace and TrimSpace the white space of /proc files and variables.
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantu {

// The replacement character DecodeRune reports for a byte that does not start
// a valid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, 1 to 4
};

// Decodes the UTF-8 sequence starting at s[pos] (pos < s.size()). A byte that
// does not begin a well-formed sequence (overlong forms, surrogates and code
// points above U+10FFFF included) gives {kRuneError, 1}, so every invalid byte
// is reported on its own.
DecodedRune DecodeRune(std::string_view s, size_t pos);

// True for letters, marks, numbers, punctuation and symbols, and for the
// ASCII space; false for every other space, control and format character and
// for unassigned code points.
bool IsPrint(char32_t rune);

// `s` in double quotes: " and \ are escaped with a backslash; \a \b \f \n \r
// \t \v are written as such; other control bytes and DEL as \x01; each byte
// that is not valid UTF-8 as \xff; other non-printable code points as \u2028
// or \U000e0001 (lower-case hex); printable characters are kept as they are.
// With `quote` '\'' the same in single quotes, ' escaped in place of ": the
// form of one byte in the JSON reader's syntax errors ('x', '\'', '\x80').
std::string Quote(std::string_view s, char quote = '"');

// A text that came from outside (a task id, a principal, a reason quoting
// input) as a log line may show it: unchanged when every character is valid
// UTF-8 and printable, else Quote(s), so that no line break, terminal escape
// or NUL it holds can forge or hide a line of the log.
std::string QuoteUnlessPrintable(std::string_view s);

// The shortest unit form of `d`, trailing zeros dropped: "0s", "1ns",
// "850µs" (micro sign U+00B5), "150ms", "2.5s", "1h2m3.5s", "-1.5s". Every
// value, the most negative included, has its exact text.
std::string FormatDuration(std::chrono::nanoseconds d);

// True when `a` and `b` have the same length and differ at most in the case
// of ASCII letters ("Content-Type" and "content-type"); bytes from 0x80 up
// must be equal.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// ASCII white space as the kernel's text files and the environment use it:
// space, \t, \n, \v, \f, \r (what isspace() takes in the C locale).
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without IsSpace bytes at either end.
std::string_view TrimSpace(std::string_view s);

// `s` without any "/" at its end: "http://h:1//" -> "http://h:1", "///" -> "".
std::string_view TrimTrailingSlashes(std::string_view s);

// The bytes of standard base64 with its padding ("dTpzM2NyZXQ=" -> "u:s3cret"),
// as key files and Basic credentials write it; nullopt for anything else
// (other characters, line breaks, a length that is not a multiple of 4).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace vantu
