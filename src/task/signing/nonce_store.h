// nonce_store.h: the nonces of the signed tasks already accepted.
//
// A nonce is kept until its task expires (at most kMaxValidity ahead), so
// the store holds no more than the signed tasks of the last seven days, and
// only tasks whose signature verified are ever added. With a file, every
// change is written to it atomically (a temporary file beside it, fsync,
// rename, fsync of the directory) before Accept returns, so a task that
// started is never accepted again after a crash or a restart.
//
// The file holds one "<nonce> <expiry in Unix seconds>" line per nonce,
// after a first line "floor <Unix seconds>" once any nonce was dropped.
//
// Nonces are dropped by the wall clock, which can be stepped (an NTP
// correction, a wrong RTC at boot). So that a clock running fast and then
// set back cannot bring an already-run task back to life, the store keeps a
// floor: the latest expiry among the nonces it ever dropped. Every task
// whose expiry lies at or before the floor is refused by the gate, whatever
// the clock says; every nonce whose expiry lies after it is still held.
//
// Not thread-safe: it belongs to the task worker.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::signing {

// The file's name in the agent's state directory (STATE_DIRECTORY).
inline constexpr std::string_view kNonceFileName = "task-nonces";
// The key of the file's floor line (never a valid nonce: too short).
inline constexpr std::string_view kFloorKey = "floor";

class NonceStore {
 public:
  using Clock = std::chrono::system_clock;

  // A store in memory only.
  NonceStore() = default;
  // A store kept in `file`, with the nonces it holds that have not expired
  // at `now` (those that have raise the floor). A missing file is an empty
  // store. Fails with kInvalidData
  // "<file>: line 2: malformed" for a line it cannot read (a store that
  // cannot be read could let a task run twice), or with the errno error of
  // the read.
  [[nodiscard]] static std::expected<NonceStore, Error> Open(const std::filesystem::path& file,
                                                             Clock::time_point now);
  // Open's reading of the file's `text`, without the file (errors name `file`).
  [[nodiscard]] static std::expected<NonceStore, Error> Parse(std::string_view text,
                                                              const std::filesystem::path& file,
                                                              Clock::time_point now);

  // True when `nonce` was accepted and has not expired at `now`.
  [[nodiscard]] bool Seen(std::string_view nonce, Clock::time_point now) const;

  // Records `nonce` until `expires`, dropping those expired at `now`, and
  // writes the file. Fails with the errno error of the write ("write
  // /var/lib/vantu-agent/task-nonces.tmp: no space left on device"); the
  // nonce is then not recorded and its task must not run.
  [[nodiscard]] std::expected<void, Error> Accept(const std::string& nonce,
                                                  Clock::time_point expires, Clock::time_point now);

  size_t Size() const { return nonces_.size(); }
  // The latest expiry, in Unix seconds, of the nonces dropped so far; 0 when
  // none was.
  int64_t Floor() const { return floor_; }

 private:
  // Drops from `nonces` those expired at `nowSeconds`, raising `floor`.
  static void prune(std::map<std::string, int64_t, std::less<>>& nonces, int64_t& floor,
                    int64_t nowSeconds);
  [[nodiscard]] std::expected<void, Error> save(
      const std::map<std::string, int64_t, std::less<>>& nonces, int64_t floor) const;

  std::optional<std::filesystem::path> file_;
  std::map<std::string, int64_t, std::less<>> nonces_;  // nonce -> expiry, Unix seconds
  int64_t floor_ = 0;
};

}  // namespace vantu::signing
