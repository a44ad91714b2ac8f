// policy.h: the allowed signers of tasks, an OpenSSH allowed_signers file.
//
// ssh-keygen skips the lines of such a file that it cannot read, so a typo
// would quietly drop a key or an option. CheckAllowedSigners reads the
// syntax itself and refuses anything it does not know: each line that is not
// blank or a '#' comment holds principals (comma-separated patterns), then
// optionally options (cert-authority, namespaces="…", valid-after="…",
// valid-before="…"), then a key type the agent knows and its base64 key
// data, which must decode to a key of that type; a comment may follow.
//
// PolicyFile holds the checked text of the file and reads it again when it
// changes (its inode, size, modification or status-change time differ), so a
// key removed from the file is no longer trusted for the next task. The same
// class holds the revocation list (a KRL or a list of public keys, whose
// text is ssh-keygen's to read). Not thread-safe: it belongs to the task
// worker.
//
// Either file is trusted only where sshd's StrictModes would trust an
// authorized_keys file: a regular file (a link to one is followed), owned by
// root or the agent's own user and not writable by group or others, in
// directories each owned by root or that user and not writable by group or
// others (a root-owned directory with the sticky bit, like /tmp, passes);
// for a link, the directories above the link and above its target alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::signing {

// The default place of the policy; the environment variable
// VANTU_ALLOWED_SIGNERS, when set, names another.
inline constexpr std::string_view kDefaultAllowedSigners = "/etc/vantu-agent/allowed_signers";
inline constexpr std::string_view kAllowedSignersVariable = "VANTU_ALLOWED_SIGNERS";
// A larger file is refused rather than read.
inline constexpr size_t kMaxPolicyBytes = 1 << 20;
// The revocation list's default place and variable, as for the policy.
inline constexpr std::string_view kDefaultRevokedKeys = "/etc/vantu-agent/revoked_keys";
inline constexpr std::string_view kRevokedKeysVariable = "VANTU_REVOKED_KEYS";

// Succeeds when every line of `text` is one the agent understands. Fails
// with kInvalidData "line 3: unknown option \"namespace\"" (the first bad
// line, numbered from 1, and what is wrong with it).
// Lines end at LF, a CR before it dropped (ssh-keygen reads such files too).
[[nodiscard]] std::expected<void, Error> CheckAllowedSigners(std::string_view text);

// `text` (which checks) with the lines whose namespaces= option leaves out
// `ns` blanked, matched as OpenSSH does (patterns with * and ?, "!" for a
// pattern that excludes). ssh-keygen -Y find-principals names the principals
// of the first line that lists the key, whatever its namespaces, so a key
// listed for git signing first and for tasks after would otherwise never be
// found for tasks. Line numbers are kept.
[[nodiscard]] std::string LinesForNamespace(std::string_view text, std::string_view ns);

// Succeeds when the file at `path`, whose status (through any link) is
// `st`, may be trusted (see above). Fails with kPermissionDenied "bad
// ownership or modes for file <path>" or "… for directory <dir>", or the
// errno error of a stat.
[[nodiscard]] std::expected<void, Error> CheckTrustedPlace(const std::filesystem::path& path,
                                                           const struct stat& st);

class PolicyFile {
 public:
  enum class Kind {
    kAllowedSigners,  // its syntax is checked
    kRevocationList,  // read as it is
  };

  // The policy at `path`. nullopt when nothing exists there (not even a
  // dangling link). Fails when the file cannot be read ("open <path>:
  // permission denied", "read <path>: …", "<path>: not a regular file",
  // "<path>: larger than 1048576 bytes"), is not in a trusted place ("bad
  // ownership or modes for file <path>") or does not check ("<path>: line
  // 3: …"). A FIFO or device there never blocks the call.
  [[nodiscard]] static std::expected<std::optional<PolicyFile>, Error> Load(
      const std::filesystem::path& path, Kind kind = Kind::kAllowedSigners);

  // The checked text as the file holds it now, read again if it changed
  // since the last call. Fails, as Load does, while the file is unreadable,
  // malformed or gone ("stat <path>: no such file or directory"); a later
  // call succeeds again once it is mended. Blocks on the file system only.
  [[nodiscard]] std::expected<std::string, Error> Current();

  const std::filesystem::path& Path() const { return path_; }

 private:
  // What tells one version of the file from another.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& o) const;
  };

  PolicyFile(std::filesystem::path path, Kind kind) : path_(std::move(path)), kind_(kind) {}
  // Reads and checks the file, setting identity_ and state_.
  void read();

  std::filesystem::path path_;
  Kind kind_;
  std::optional<Identity> identity_;             // of the version last read
  std::expected<std::string, Error> state_{""};  // its text, or why it is broken
};

}  // namespace vantu::signing
