#include "platform/option_parser.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "platform/text.h"
#include "platform/write_all.h"

namespace vantu {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may stand only between digits, or between a base prefix and a
// digit; `s` is the whole literal, sign included.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

[[nodiscard]] Error parseError() {
  return Error(ErrorCode::kInvalidData, std::string(kParseError));
}
[[nodiscard]] Error rangeError() {
  return Error(ErrorCode::kInvalidArgument, std::string(kRangeError));
}

// The magnitude of an unsigned literal (no sign). Range is reported as soon
// as the value overflows, before later characters are looked at.
[[nodiscard]] std::expected<uint64_t, Error> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(parseError());
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(parseError());
    }
    if (d >= base) return std::unexpected(parseError());
    if (n >= cutoff) return std::unexpected(rangeError());
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return std::unexpected(rangeError());
    n = n1;
  }
  if (underscores && !underscoresOK(whole)) return std::unexpected(parseError());
  return n;
}

}  // namespace

std::expected<int64_t, Error> ParseInteger(std::string_view s) {
  if (s.empty()) return std::unexpected(parseError());
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(digits);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if ((!negative && *magnitude >= kLimit) || (negative && *magnitude > kLimit)) {
    return std::unexpected(rangeError());
  }
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

OptionParser::OptionParser(std::string programName) : programName_(std::move(programName)) {}

void OptionParser::AddString(std::string* target, const std::string& name, std::string defaultValue,
                             std::string help, Check check) {
  std::string defaultText = defaultValue.empty() ? "" : Quote(defaultValue);
  *target = std::move(defaultValue);
  options_.insert_or_assign(
      name, Option{name, std::move(help), std::move(defaultText), target, std::move(check), {}});
}

void OptionParser::AddInt64(int64_t* target, const std::string& name, int64_t defaultValue,
                            std::string help) {
  *target = defaultValue;
  std::string defaultText = defaultValue == 0 ? "" : std::to_string(defaultValue);
  options_.insert_or_assign(name,
                            Option{name, std::move(help), std::move(defaultText), target, {}, {}});
}

OptionParser::Outcome OptionParser::Parse(std::span<const std::string> args) {
  remaining_.clear();
  for (auto& [name, option] : options_) option.positions.clear();
  for (size_t pos = 0;;) {
    std::optional<Outcome> end = parseOne(args, pos);
    if (!end) continue;
    if (end->status == Status::kOk) remaining_.assign(args.begin() + pos, args.end());
    return *end;
  }
}

std::optional<OptionParser::Outcome> OptionParser::parseOne(std::span<const std::string> args,
                                                            size_t& pos) {
  const Outcome done{Status::kOk, ""};
  if (pos >= args.size()) return done;
  const std::string& arg = args[pos];
  if (arg.size() < 2 || arg[0] != '-') return done;  // a non-option, "-" included
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      ++pos;
      return done;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Outcome{Status::kError, fmt::format("bad flag syntax: {}", arg)};
  }
  ++pos;
  bool hasValue = false;
  std::string value;
  ValuePosition where{pos - 1, 0};
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    hasValue = true;
    where.offset = dashes + eq + 1;
    name = name.substr(0, eq);
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    if (name == "help" || name == "h") return Outcome{Status::kHelp, ""};
    return Outcome{Status::kError, fmt::format("flag provided but not defined: -{}", name)};
  }
  if (!hasValue && pos < args.size()) {
    where = {pos, 0};
    value = args[pos++];
    hasValue = true;
  }
  if (!hasValue) return Outcome{Status::kError, fmt::format("flag needs an argument: -{}", name)};
  Option& option = it->second;
  option.positions.push_back(where);
  auto invalid = [&](const Error& cause) {
    return Outcome{Status::kError, fmt::format("invalid value {} for flag -{}: {}", Quote(value),
                                               name, cause.Message())};
  };
  if (auto** text = std::get_if<std::string*>(&option.target)) {
    if (option.check) {
      if (auto checked = option.check(value); !checked) return invalid(checked.error());
    }
    **text = value;
    return std::nullopt;
  }
  auto parsed = ParseInteger(value);
  if (!parsed) return invalid(parsed.error());
  *std::get<int64_t*>(option.target) = *parsed;
  return std::nullopt;
}

std::vector<OptionParser::ValuePosition> OptionParser::ValuePositions(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return {};
  return it->second.positions;
}

std::string OptionParser::Usage() const {
  std::string out =
      programName_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", programName_);
  for (const auto& [name, option] : options_) {
    std::string entry = fmt::format("  -{}", name);
    entry += std::holds_alternative<std::string*>(option.target) ? " string" : " int";
    entry += "\n    \t";
    // A help text of several lines keeps its indentation on each.
    for (char c : option.help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!option.defaultText.empty()) entry += fmt::format(" (default {})", option.defaultText);
    entry += '\n';
    out += entry;
  }
  return out;
}

void OptionParser::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Outcome outcome = Parse(args);
  // Nothing more can be done about a failed write to standard error.
  switch (outcome.status) {
    case Status::kOk:
      return;
    case Status::kHelp:
      (void)WriteAll(STDERR_FILENO, Usage());
      std::exit(0);
    case Status::kError:
      (void)WriteAll(STDERR_FILENO, outcome.message + "\n" + Usage());
      std::exit(2);
  }
}

}  // namespace vantu
