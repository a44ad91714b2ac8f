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

// The options field, comma-separated outside quotes.
std::expected<void, std::string> checkOptions(std::string_view field) {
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
      return std::unexpected(fmt::format("unknown option {}", Quote(opt)));
    }
    std::string_view raw = opt.substr(eq + 1);
    bool timestamp = EqualsIgnoringAsciiCase(name, "valid-after") ||
                     EqualsIgnoringAsciiCase(name, "valid-before");
    if (!timestamp && !EqualsIgnoringAsciiCase(name, "namespaces")) {
      return std::unexpected(fmt::format("unknown option {}", Quote(name)));
    }
    auto value = dequote(raw);
    if (!value) {
      return std::unexpected(fmt::format("option {} needs a quoted, non-empty value", Quote(name)));
    }
    if (timestamp && !validTimestamp(*value)) {
      return std::unexpected(
          fmt::format("option {}: bad timestamp {}", Quote(name), Quote(*value)));
    }
  }
  return {};
}

std::expected<void, std::string> checkLine(std::string_view line) {
  auto principals = nextField(line);
  if (!principals) return std::unexpected("unterminated quote");
  size_t start = 0;
  while (true) {
    size_t comma = principals->find(',', start);
    std::string_view p = principals->substr(start, comma - start);
    if (p.empty()) return std::unexpected(fmt::format("empty principal in {}", Quote(*principals)));
    if (p.find('"') != std::string_view::npos)
      return std::unexpected(fmt::format("quoted principal {}", Quote(*principals)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto second = nextField(line);
  if (!second) return std::unexpected("unterminated quote");
  if (second->empty()) return std::unexpected("no key after the principals");
  std::string_view keyType = *second;
  if (!isKeyType(keyType)) {
    // Options, when a key type follows them or they look like options;
    // otherwise a key type this agent does not know.
    std::string_view afterOptions = line;
    auto third = nextField(afterOptions);
    bool options = (third && isKeyType(*third)) ||
                   second->find_first_of("=,") != std::string_view::npos ||
                   EqualsIgnoringAsciiCase(*second, "cert-authority");
    if (!options) return std::unexpected(fmt::format("unknown key type {}", Quote(*second)));
    if (auto r = checkOptions(*second); !r) return r;
    if (!third) return std::unexpected("unterminated quote");
    if (third->empty()) return std::unexpected("no key after the options");
    keyType = *third;
    if (!isKeyType(keyType))
      return std::unexpected(fmt::format("unknown key type {}", Quote(keyType)));
    line = afterOptions;
  }
  auto data = nextField(line);
  if (!data || data->empty()) return std::unexpected("no key data after the key type");
  auto blob = DecodeBase64(*data);
  if (!blob) return std::unexpected("key data is not base64");
  auto named = blobKeyType(*blob);
  if (!named || *named != keyType) {
    return std::unexpected(fmt::format("key data is not a {} key", keyType));
  }
  // Whatever follows is the key's comment.
  return {};
}

}  // namespace

std::expected<void, Error> CheckAllowedSigners(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(ErrorCode::kInvalidData, "holds a NUL byte"));
  }
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    if (auto r = checkLine(line.substr(first)); !r) {
      return std::unexpected(
          Error(ErrorCode::kInvalidData, fmt::format("line {}: {}", number, r.error())));
    }
  }
  return {};
}

bool PolicyFile::Identity::operator==(const Identity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

std::expected<std::optional<PolicyFile>, Error> PolicyFile::Load(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<PolicyFile>();
    return std::unexpected(Error::FromErrno("stat", path.string(), errno));
  }
  PolicyFile policy(path);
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
  if (!identity_ || !(*identity_ == now)) read();
  return state_;
}

void PolicyFile::read() {
  const std::string name = path_.string();
  identity_.reset();
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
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
  if (auto r = CheckAllowedSigners(text); !r) {
    state_ = std::unexpected(Error::Wrap(name, r.error()));
    return;
  }
  state_ = std::move(text);
}

}  // namespace vantu::signing
