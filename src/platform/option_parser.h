// option_parser.h: the command-line option parser.
//
// Options are declared with a target, a default and a help text, then parsed:
//   - one or two leading dashes: -interval=30, --interval 30; the argument
//     after an option without "=" is its value even when it starts with '-';
//   - a later repeat of an option wins;
//   - parsing stops at the first argument that is not an option ("-" alone
//     counts as one) or after a lone "--", which is consumed;
//   - -h, -help (and --h, --help) ask for the usage text unless an option of
//     that name is declared;
//   - integers take decimal, 0x (hex), 0o or a leading 0 (octal) and 0b
//     (binary) forms with an optional sign and "_" between digits.
//
// Parse() only reports what happened, so it can be tested; ParseOrExit() is
// the command-line front end that writes to standard error and exits.
//
//   OptionParser p(argv[0]);
//   int64_t interval;
//   p.AddInt64(&interval, "interval", 10, "seconds between cycles");
//   p.ParseOrExit(argc, argv);
//
// Not thread-safe. The targets must outlive the parser's Parse calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace vantu {

// `s` read as an integer literal: optional sign, then decimal, 0x/0X hex,
// 0o/0O or leading-0 octal, 0b/0B binary, with "_" allowed only between
// digits or right after a base prefix. kInvalidData "parse error" for a
// malformed text, kInvalidArgument "value out of range" for one outside int64.
[[nodiscard]] std::expected<int64_t, Error> ParseInteger(std::string_view s);

class OptionParser {
 public:
  enum class Status {
    kOk,    // all options read; Remaining() holds the rest
    kHelp,  // -h or -help was given and no option of that name exists
    kError  // a bad command line; message says why
  };
  // How Parse() ended. Not a std::expected: a request for help is neither a
  // value nor an error, and whatever the ending, the targets set before it
  // keep their new values (the caller gets partial results with the ending).
  struct Outcome {
    Status status = Status::kOk;
    // For kError the one-line reason, e.g. "flag provided but not defined: -x".
    std::string message;
  };

  // `programName` is shown in the usage text ("Usage of ./agent:").
  explicit OptionParser(std::string programName);

  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Checks a text option's value as it is read; the error's message is the
  // cause in "invalid value <the value, quoted> for flag -<name>: <message>".
  using Check = std::function<std::expected<void, Error>(std::string_view value)>;

  // Declares a text option; *target is set to `defaultValue` at once. When
  // `check` is given it sees each value the command line gives (never the
  // default); a value it refuses ends parsing with kError and leaves *target
  // as it was.
  void AddString(std::string* target, const std::string& name, std::string defaultValue,
                 std::string help, Check check = {});
  // Declares a signed 64-bit integer option; *target is set to `defaultValue`.
  void AddInt64(int64_t* target, const std::string& name, int64_t defaultValue, std::string help);

  // Reads the arguments that follow the program name. Stops at the first
  // failure; targets set before it keep their new values.
  [[nodiscard]] Outcome Parse(std::span<const std::string> args);

  // The arguments after the options (valid after a kOk Parse).
  const std::vector<std::string>& Remaining() const { return remaining_; }

  // Where a value was read from: the index of its argument among those of the
  // last Parse() (argv index minus 1 after ParseOrExit) and the offset of its
  // first byte in that argument (after the "=" of -name=value, 0 for a value
  // that is the next argument).
  struct ValuePosition {
    size_t arg;
    size_t offset;
  };
  // Every value the last Parse() read for option `name`, in order, a later
  // repeat's too; up to where parsing stopped, also when it stopped at an
  // error. Empty for an option never given or not declared.
  std::vector<ValuePosition> ValuePositions(std::string_view name) const;

  // "Usage of <program>:\n" and one entry per option in name order:
  // "  -name type\n    \thelp (default …)\n".
  std::string Usage() const;

  // Parses argv[1..argc). On help writes the usage text to standard error and
  // exits 0; on an error writes the message, a newline and the usage text to
  // standard error and exits 2. Returns only when parsing succeeded.
  void ParseOrExit(int argc, char** argv);

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string defaultText;  // the default as the usage text shows it
    std::variant<std::string*, int64_t*> target;
    Check check;                           // text options only; may be empty
    std::vector<ValuePosition> positions;  // of the values the last Parse() read
  };

  // Handles args[pos] and advances pos past what it read: nothing to go on
  // with the next argument, else how parsing ends here.
  std::optional<Outcome> parseOne(std::span<const std::string> args, size_t& pos);

  std::string programName_;
  std::map<std::string, Option, std::less<>> options_;  // sorted by name for the usage text
  std::vector<std::string> remaining_;
};

}  // namespace vantu
