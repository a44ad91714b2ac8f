#include "task/signing/verifier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process/child_process.h"
#include "platform/unique_fd.h"
#include "task/signing/message.h"
#include "task/signing/policy.h"

namespace vantu::signing {
namespace {

// The texts of the verdicts; the gate posts reasons of its own for them.
constexpr std::string_view kBadSignatureText =
    "the signature is malformed, or made for other bytes or another namespace";
constexpr std::string_view kUnknownKeyText = "the policy does not allow the signing key here";
constexpr std::string_view kRevokedText = "the revocation list holds the signing key";

// A directory of our own for one check (mkdtemp: mode 0700, a fresh name),
// removed with everything in it on every path.
class PrivateDir {
 public:
  [[nodiscard]] static std::expected<PrivateDir, Error> Make(const std::filesystem::path& base) {
    std::string templ = (base / (std::string(kCheckDirectoryPrefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return std::unexpected(Error::FromErrno("mkdtemp", templ, errno));
    }
    return PrivateDir(std::move(templ));
  }
  PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Writes `content` to a new file `name` in the directory; returns its path.
  // A failure names the file: "write /run/vantu-agent/vantu-task-x/message:
  // no space left on device".
  [[nodiscard]] std::expected<std::string, Error> Write(std::string_view name,
                                                        std::string_view content) const {
    std::string file = path_ + "/" + std::string(name);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return std::unexpected(Error::FromErrno("open", file, errno));
    while (!content.empty()) {
      ssize_t n = ::write(fd.Get(), content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::FromErrno("write", file, errno));
      content.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd.Release()) != 0) return std::unexpected(Error::FromErrno("close", file, errno));
    return file;
  }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The first entry of a systemd directory variable ("/run/a:/run/b"), or
// nullopt when it is unset or empty.
std::optional<std::filesystem::path> firstEntry(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string_view s(v);
  s = s.substr(0, s.find(':'));
  if (s.empty()) return std::nullopt;
  return std::filesystem::path(std::string(s));
}

struct RunOutcome {
  int exitStatus = 0;
  std::string output;
};

// One ssh-keygen run in a process group of its own, standard input from
// `stdinPath` (or the null device), standard error discarded, at most
// kMaxSshKeygenOutput bytes of standard output kept. The whole group is
// killed when `ctx` ends or the output grows past the limit, and what is left
// of it when ssh-keygen exits; the child is always reaped. Fails with the
// context's error, "ssh-keygen: output larger than 65536 bytes", "ssh-keygen
// ended by signal 9" or the failure to start.
[[nodiscard]] std::expected<RunOutcome, Error> runGroup(
    const Context& ctx, const std::string& program, std::vector<std::string> args,
    const std::optional<std::string>& stdinPath) {
  process::Outcome out = process::Run(ctx, {.program = program,
                                            .args = std::move(args),
                                            .stdinPath = stdinPath,
                                            .discardStderr = true,
                                            .outputLimitBytes = kMaxSshKeygenOutput,
                                            .ownProcessGroup = true});
  if (out.outputLimitReached) {
    return std::unexpected(
        Error(ErrorCode::kInvalidData,
              fmt::format("ssh-keygen: output larger than {} bytes", kMaxSshKeygenOutput)));
  }
  if (out.error) return std::unexpected(std::move(*out.error));
  if (!out.exitStatus) {
    return std::unexpected(
        Error(ErrorCode::kUnavailable,
              "ssh-keygen ended by signal " + std::to_string(out.termSignal.value_or(0))));
  }
  return RunOutcome{*out.exitStatus, std::move(out.output)};
}

}  // namespace

std::filesystem::path CheckDirectoryBase() {
  if (auto runtime = firstEntry("RUNTIME_DIRECTORY")) return *runtime;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

size_t RemoveLeftoverCheckDirectories(const std::filesystem::path& base) {
  size_t removed = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kCheckDirectoryPrefix)) continue;
    std::error_code typeEc;
    if (!it->is_directory(typeEc) || it->is_symlink(typeEc)) continue;
    std::error_code rmEc;
    std::filesystem::remove_all(it->path(), rmEc);
    if (!rmEc) ++removed;
  }
  return removed;
}

std::expected<std::string, Error> Verifier::Verify(
    const Context& ctx, std::string_view allowedSigners, std::string_view message,
    std::string_view signature, std::optional<std::string_view> revocationList) const {
  auto dir = PrivateDir::Make(workDirectory_.empty() ? CheckDirectoryBase() : workDirectory_);
  if (!dir) return std::unexpected(dir.error());
  const std::string ns(kNamespace);
  std::string policy = LinesForNamespace(allowedSigners, ns);
  std::string policyFile, messageFile, signatureFile, revokedFile;
  for (auto [out, name, content] :
       {std::tuple{&policyFile, "allowed_signers", std::string_view(policy)},
        std::tuple{&messageFile, "message", message},
        std::tuple{&signatureFile, "signature", signature}}) {
    auto path = dir->Write(name, content);
    if (!path) return std::unexpected(path.error());
    *out = std::move(*path);
  }
  if (revocationList) {
    auto path = dir->Write("revoked_keys", *revocationList);
    if (!path) return std::unexpected(path.error());
    revokedFile = std::move(*path);
  }

  // One ssh-keygen run: its exit status and standard output.
  std::optional<Error> runError;
  auto run = [&](std::vector<std::string> args, bool withMessage) -> std::optional<RunOutcome> {
    auto [limit, release] = Context::WithTimeout(ctx, timeLimit_);
    auto out = runGroup(limit, sshKeygen_, std::move(args),
                        withMessage ? std::optional(messageFile) : std::nullopt);
    release();
    if (!out) {
      runError = out.error();
      return std::nullopt;
    }
    return std::move(*out);
  };
  auto verify = [&](const std::string& principal, bool withRevocation) {
    std::vector<std::string> args = {"-Y",      "verify", "-f", policyFile, "-I",
                                     principal, "-n",     ns,   "-s",       signatureFile};
    if (withRevocation) {
      args.push_back("-r");
      args.push_back(revokedFile);
    }
    return run(std::move(args), true);
  };
  // Whether the signature is sound on its own (these bytes, this namespace,
  // its own key), which tells a foreign key from a forgery.
  auto classify = [&]() -> std::optional<bool> {
    auto out = run({"-Y", "check-novalidate", "-n", ns, "-s", signatureFile}, true);
    if (!out) return std::nullopt;
    return out->exitStatus == 0;
  };

  auto found = run({"-Y", "find-principals", "-s", signatureFile, "-f", policyFile}, false);
  if (!found) return std::unexpected(*runError);
  std::string principal;
  if (found->exitStatus == 0) {
    std::string_view first = found->output;
    principal = std::string(first.substr(0, first.find('\n')));
  }
  if (principal.empty()) {
    auto sound = classify();
    if (!sound) return std::unexpected(*runError);
    return std::unexpected(*sound ? Refuse(Refusal::kUnknownKey, std::string(kUnknownKeyText))
                                  : Refuse(Refusal::kBadSignature, std::string(kBadSignatureText)));
  }

  auto ok = verify(principal, revocationList.has_value());
  if (!ok) return std::unexpected(*runError);
  if (ok->exitStatus == 0) return principal;
  auto sound = classify();
  if (!sound) return std::unexpected(*runError);
  if (!*sound)
    return std::unexpected(Refuse(Refusal::kBadSignature, std::string(kBadSignatureText)));
  if (revocationList) {
    auto unrevoked = verify(principal, false);
    if (!unrevoked) return std::unexpected(*runError);
    if (unrevoked->exitStatus == 0) {
      return std::unexpected(Refuse(Refusal::kRevoked, std::string(kRevokedText)));
    }
  }
  return std::unexpected(Refuse(Refusal::kUnknownKey, std::string(kUnknownKeyText)));
}

}  // namespace vantu::signing
