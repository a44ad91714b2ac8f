#include "task/signing/nonce_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "task/signing/message.h"

namespace vantu::signing {
namespace {

int64_t unixSeconds(NonceStore::Clock::time_point t) {
  // Rounded up, so that a nonce is kept until after its task expired.
  auto s = std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch());
  return s.count();
}

// errno's error with the code kept for callers that compare it.
[[nodiscard]] Error ioError(std::string_view op, const std::filesystem::path& p) {
  return Error::FromErrno(op, p.string(), errno);
}

}  // namespace

std::expected<NonceStore, Error> NonceStore::Open(const std::filesystem::path& file,
                                                  Clock::time_point now) {
  NonceStore store;
  store.file_ = file;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno == ENOENT) return store;
    return std::unexpected(ioError("open", file));
  }
  std::string text;
  std::array<char, 8192> buf;
  while (true) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("read", file));
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  return Parse(text, file, now);
}

std::expected<NonceStore, Error> NonceStore::Parse(std::string_view text,
                                                   const std::filesystem::path& file,
                                                   Clock::time_point now) {
  NonceStore store;
  store.file_ = file;
  const int64_t nowSeconds = unixSeconds(now);
  std::string_view rest = text;
  size_t number = 0;
  auto malformed = [&] {
    return std::unexpected(Error(ErrorCode::kInvalidData,
                                 fmt::format("{}: line {}: malformed", file.string(), number)));
  };
  while (!rest.empty()) {
    ++number;
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return malformed();
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return malformed();
    std::string_view name = line.substr(0, sp);
    std::string_view digits = line.substr(sp + 1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return malformed();
    }
    if (number == 1 && name == kFloorKey) {
      store.floor_ = value;
      continue;
    }
    if (!ValidNonce(name)) return malformed();
    // A nonce listed twice is kept until the later of its expiries.
    auto [it, added] = store.nonces_.emplace(std::string(name), value);
    if (!added) it->second = std::max(it->second, value);
  }
  store.prune(store.nonces_, store.floor_, nowSeconds);
  return store;
}

void NonceStore::prune(std::map<std::string, int64_t, std::less<>>& nonces, int64_t& floor,
                       int64_t nowSeconds) {
  for (auto it = nonces.begin(); it != nonces.end();) {
    if (it->second < nowSeconds) {
      floor = std::max(floor, it->second);
      it = nonces.erase(it);
    } else {
      ++it;
    }
  }
}

bool NonceStore::Seen(std::string_view nonce, Clock::time_point now) const {
  auto it = nonces_.find(nonce);
  return it != nonces_.end() && it->second >= unixSeconds(now);
}

std::expected<void, Error> NonceStore::Accept(const std::string& nonce, Clock::time_point expires,
                                              Clock::time_point now) {
  std::map<std::string, int64_t, std::less<>> next = nonces_;
  int64_t floor = floor_;
  prune(next, floor, unixSeconds(now));
  next[nonce] = unixSeconds(expires);
  if (file_) {
    if (auto saved = save(next, floor); !saved) return saved;
  }
  nonces_ = std::move(next);
  floor_ = floor;
  return {};
}

std::expected<void, Error> NonceStore::save(
    const std::map<std::string, int64_t, std::less<>>& nonces, int64_t floor) const {
  std::string text;
  if (floor != 0) text += fmt::format("{} {}\n", kFloorKey, floor);
  for (const auto& [n, expiry] : nonces) text += fmt::format("{} {}\n", n, expiry);

  std::filesystem::path tmp = *file_;
  tmp += ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return std::unexpected(ioError("open", tmp));
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = WriteAll(fd.Get(), text); !w) {
    return fail(Error::Wrap("write " + tmp.string(), w.error()));
  }
  if (::fsync(fd.Get()) != 0) return fail(ioError("fsync", tmp));
  if (::close(fd.Release()) != 0) return fail(ioError("close", tmp));
  if (::rename(tmp.c_str(), file_->c_str()) != 0) return fail(ioError("rename", tmp));
  // The rename itself reaches the disk with the directory.
  std::filesystem::path dir = file_->parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.Valid() || ::fsync(d.Get()) != 0) return std::unexpected(ioError("fsync", dir));
  return {};
}

}  // namespace vantu::signing
