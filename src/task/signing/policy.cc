#include "task/signing/policy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace vantu::signing {
namespace {

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool isKeyType(std::string_view word) {
  for (std::string_view t : kKeyTypes) {
    if (word == t) return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next blank-separated field of `line`; within double quotes
// blanks belong to the field. Empty at the end of the line; nullopt when a
// quote is not closed.
std::optional<std::string_view> nextField(std::string_view& line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  size_t start = i;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && isBlank(c)) break;
  }
  if (quoted) return std::nullopt;
  std::string_view field = line.substr(start, i - start);
  line.remove_prefix(i);
  return field;
}

// The key type a public key blob names in its first field (a 32-bit
// big-endian length and the type's text), or nullopt.
std::optional<std::string_view> blobKeyType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  if (n > blob.size() - 4) return std::nullopt;
  return blob.substr(4, n);
}

// YYYYMMDD[Z] or YYYYMMDDHHMM[SS][Z].
bool validTimestamp(std::string_view ts) {
  if (!ts.empty() && ts.back() == 'Z') ts.remove_suffix(1);
  if (ts.size() != 8 && ts.size() != 12 && ts.size() != 14) return false;
  for (char c : ts) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a quoted option ("\"vantu-task\"" gives vantu-task), or
// nullopt when it is not one quoted, non-empty text.
std::optional<std::string> dequote(std::string_view v) {
  if (v.size() < 3 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size() && v[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else if (v[i] == '"') {
      return std::nullopt;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// A line that does not check, `why` saying what is wrong with it.
[[nodiscard]] std::unexpected<Error> badLine(std::string why) {
  return std::unexpected(Error(ErrorCode::kInvalidData, std::move(why)));
}

// The options field, comma-separated outside quotes.
[[nodiscard]] std::expected<void, Error> checkOptions(std::string_view field) {
  std::vector<std::string_view> options;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] == '\\' && quoted) {
      ++i;
      continue;
    }
    if (i < field.size() && field[i] == '"') quoted = !quoted;
    if (i == field.size() || (!quoted && field[i] == ',')) {
      options.push_back(field.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view opt : options) {
    size_t eq = opt.find('=');
    std::string_view name = opt.substr(0, eq);
    if (eq == std::string_view::npos) {
      if (EqualsIgnoringAsciiCase(name, "cert-authority")) continue;
      return badLine(fmt::format("unknown option {}", Quote(opt)));
    }
    std::string_view raw = opt.substr(eq + 1);
    bool timestamp = EqualsIgnoringAsciiCase(name, "valid-after") ||
                     EqualsIgnoringAsciiCase(name, "valid-before");
    if (!timestamp && !EqualsIgnoringAsciiCase(name, "namespaces")) {
      return badLine(fmt::format("unknown option {}", Quote(name)));
    }
    auto value = dequote(raw);
    if (!value) {
      return badLine(fmt::format("option {} needs a quoted, non-empty value", Quote(name)));
    }
    if (timestamp && !validTimestamp(*value)) {
      return badLine(fmt::format("option {}: bad timestamp {}", Quote(name), Quote(*value)));
    }
  }
  return {};
}

// Checks one line; returns its options field (empty when it has none).
// Fails with kInvalidData saying what is wrong ("unknown option \"x\"").
[[nodiscard]] std::expected<std::string_view, Error> checkLine(std::string_view line) {
  auto principals = nextField(line);
  if (!principals) return badLine("unterminated quote");
  size_t start = 0;
  while (true) {
    size_t comma = principals->find(',', start);
    std::string_view p = principals->substr(start, comma - start);
    if (p.empty()) return badLine(fmt::format("empty principal in {}", Quote(*principals)));
    if (p.find('"') != std::string_view::npos)
      return badLine(fmt::format("quoted principal {}", Quote(*principals)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto second = nextField(line);
  if (!second) return badLine("unterminated quote");
  if (second->empty()) return badLine("no key after the principals");
  std::string_view keyType = *second;
  std::string_view optionsField;
  if (!isKeyType(keyType)) {
    // Options, when a key type follows them or they look like options;
    // otherwise a key type this agent does not know.
    std::string_view afterOptions = line;
    auto third = nextField(afterOptions);
    bool options = (third && isKeyType(*third)) ||
                   second->find_first_of("=,") != std::string_view::npos ||
                   EqualsIgnoringAsciiCase(*second, "cert-authority");
    if (!options) return badLine(fmt::format("unknown key type {}", Quote(*second)));
    if (auto r = checkOptions(*second); !r) return std::unexpected(r.error());
    optionsField = *second;
    if (!third) return badLine("unterminated quote");
    if (third->empty()) return badLine("no key after the options");
    keyType = *third;
    if (!isKeyType(keyType)) return badLine(fmt::format("unknown key type {}", Quote(keyType)));
    line = afterOptions;
  }
  auto data = nextField(line);
  if (!data || data->empty()) return badLine("no key data after the key type");
  auto blob = DecodeBase64(*data);
  if (!blob) return badLine("key data is not base64");
  auto named = blobKeyType(*blob);
  if (!named || *named != keyType) {
    return badLine(fmt::format("key data is not a {} key", keyType));
  }
  // Whatever follows is the key's comment.
  return optionsField;
}

// OpenSSH's match_pattern: '*' any run of characters, '?' any one.
bool matchPattern(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// OpenSSH's match_pattern_list: 1 when `s` matches a pattern of the
// comma-separated list and no negated ("!") one, -1 when it matches a
// negated one, 0 when it matches none.
int matchPatternList(std::string_view s, std::string_view list) {
  bool positive = false;
  while (true) {
    size_t comma = list.find(',');
    std::string_view sub = list.substr(0, comma);
    bool negated = !sub.empty() && sub.front() == '!';
    if (negated) sub.remove_prefix(1);
    if (matchPattern(s, sub)) {
      if (negated) return -1;
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return positive ? 1 : 0;
}

// True unless the line's namespaces= option leaves `ns` out.
bool allowsNamespace(std::string_view optionsField, std::string_view ns) {
  if (optionsField.empty()) return true;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= optionsField.size(); ++i) {
    if (i < optionsField.size() && optionsField[i] == '\\' && quoted) {
      ++i;
      continue;
    }
    if (i < optionsField.size() && optionsField[i] == '"') quoted = !quoted;
    if (i == optionsField.size() || (!quoted && optionsField[i] == ',')) {
      std::string_view opt = optionsField.substr(start, i - start);
      start = i + 1;
      size_t eq = opt.find('=');
      if (eq == std::string_view::npos ||
          !EqualsIgnoringAsciiCase(opt.substr(0, eq), "namespaces")) {
        continue;
      }
      auto value = dequote(opt.substr(eq + 1));
      if (value && matchPatternList(ns, *value) != 1) return false;
    }
  }
  return true;
}

// Calls `each(number, line)` for every line of `text` (CR before LF dropped).
template <typename F>
void forEachLine(std::string_view text, F each) {
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!each(number, line)) return;
  }
}

std::string_view withoutLeadingBlanks(std::string_view line) {
  size_t first = 0;
  while (first < line.size() && isBlank(line[first])) ++first;
  return line.substr(first);
}

}  // namespace

std::expected<void, Error> CheckAllowedSigners(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(ErrorCode::kInvalidData, "holds a NUL byte"));
  }
  std::optional<Error> bad;
  forEachLine(text, [&](size_t number, std::string_view line) {
    line = withoutLeadingBlanks(line);
    if (line.empty() || line[0] == '#') return true;
    if (auto r = checkLine(line); !r) {
      bad = Error::Wrap(fmt::format("line {}", number), r.error());
      return false;
    }
    return true;
  });
  if (bad) return std::unexpected(std::move(*bad));
  return {};
}

std::string LinesForNamespace(std::string_view text, std::string_view ns) {
  std::string out;
  out.reserve(text.size());
  forEachLine(text, [&](size_t, std::string_view line) {
    std::string_view body = withoutLeadingBlanks(line);
    bool keep = false;
    if (!body.empty() && body[0] != '#') {
      auto options = checkLine(body);
      keep = options && allowsNamespace(*options, ns);
    }
    if (keep) out.append(line);
    out.push_back('\n');
    return true;
  });
  return out;
}

bool PolicyFile::Identity::operator==(const Identity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

std::expected<void, Error> CheckTrustedPlace(const std::filesystem::path& path,
                                             const struct stat& st) {
  auto trustedOwner = [](uid_t uid) { return uid == 0 || uid == ::geteuid(); };
  if (!trustedOwner(st.st_uid) || (st.st_mode & 022) != 0) {
    return std::unexpected(
        Error(ErrorCode::kPermissionDenied, "bad ownership or modes for file " + path.string()));
  }
  // Every directory above the file, and above the link when the path is
  // one: whoever may write there can put another file in its place.
  std::vector<std::filesystem::path> chains;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(Error::FromErrno("realpath", path.string(), ec.value()));
  chains.push_back(real.parent_path());
  auto linkDir = std::filesystem::canonical(std::filesystem::absolute(path, ec).parent_path(), ec);
  if (ec) return std::unexpected(Error::FromErrno("realpath", path.string(), ec.value()));
  if (linkDir != chains.front()) chains.push_back(linkDir);
  for (std::filesystem::path dir : chains) {
    while (true) {
      struct stat ds {};
      if (::stat(dir.c_str(), &ds) != 0) {
        return std::unexpected(Error::FromErrno("stat", dir.string(), errno));
      }
      bool sticky = ds.st_uid == 0 && (ds.st_mode & S_ISVTX) != 0;
      if (!trustedOwner(ds.st_uid) || ((ds.st_mode & 022) != 0 && !sticky)) {
        return std::unexpected(Error(ErrorCode::kPermissionDenied,
                                     "bad ownership or modes for directory " + dir.string()));
      }
      if (dir == dir.root_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  return {};
}

std::expected<std::optional<PolicyFile>, Error> PolicyFile::Load(const std::filesystem::path& path,
                                                                 Kind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<PolicyFile>();
    return std::unexpected(Error::FromErrno("stat", path.string(), errno));
  }
  PolicyFile policy(path, kind);
  policy.read();
  if (!policy.state_) return std::unexpected(policy.state_.error());
  return std::optional<PolicyFile>(std::move(policy));
}

std::expected<std::string, Error> PolicyFile::Current() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    identity_.reset();
    state_ = std::unexpected(Error::FromErrno("stat", path_.string(), errno));
    return state_;
  }
  Identity now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (!identity_ || !(*identity_ == now)) {
    read();
  } else if (state_) {
    // The file is the same; the directories above it may not be.
    if (auto trusted = CheckTrustedPlace(path_, st); !trusted) {
      identity_.reset();
      state_ = std::unexpected(trusted.error());
    }
  }
  return state_;
}

void PolicyFile::read() {
  const std::string name = path_.string();
  identity_.reset();
  // O_NONBLOCK: a FIFO put in its place opens at once (and is refused below)
  // rather than blocking until a writer comes. A link is followed: the
  // checks apply to what it names and to the directories of both.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) {
    state_ = std::unexpected(Error::FromErrno("open", name, errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    state_ = std::unexpected(Error::FromErrno("stat", name, errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    state_ = std::unexpected(Error(ErrorCode::kInvalidData, name + ": not a regular file"));
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxPolicyBytes) {
    state_ = std::unexpected(Error(ErrorCode::kInvalidData,
                                   fmt::format("{}: larger than {} bytes", name, kMaxPolicyBytes)));
    return;
  }
  if (auto trusted = CheckTrustedPlace(path_, st); !trusted) {
    state_ = std::unexpected(trusted.error());
    return;
  }
  std::string text;
  std::array<char, 8192> buf;
  while (true) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      state_ = std::unexpected(Error::FromErrno("read", name, errno));
      return;
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
    if (text.size() > kMaxPolicyBytes) {
      state_ = std::unexpected(Error(
          ErrorCode::kInvalidData, fmt::format("{}: larger than {} bytes", name, kMaxPolicyBytes)));
      return;
    }
  }
  // The identity of the version read: a change after this is seen next time.
  identity_ = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (kind_ == Kind::kAllowedSigners) {
    if (auto r = CheckAllowedSigners(text); !r) {
      state_ = std::unexpected(Error::Wrap(name, r.error()));
      return;
    }
  }
  state_ = std::move(text);
}

}  // namespace vantu::signing
