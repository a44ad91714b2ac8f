#include "task/signing/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process/child_process.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "task/signing/message.h"

namespace vantu::signing {
namespace {

// At most this many principals of one key are tried.
constexpr size_t kMaxPrincipals = 16;

// A directory of our own for one check (mkdtemp: mode 0700, a fresh name),
// removed with everything in it on every path.
class PrivateDir {
 public:
  static std::expected<PrivateDir, Error> Make() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "vantu-task-XXXXXX").string();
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
  std::expected<std::string, Error> Write(std::string_view name, std::string_view content) const {
    std::string file = path_ + "/" + std::string(name);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return std::unexpected(Error::FromErrno("open", file, errno));
    if (auto w = WriteAll(fd.Get(), content); !w) return std::unexpected(w.error());
    return file;
  }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct Files {
  std::string policy, message, signature;
};

SignatureError notChecked(const Error& e) { return {SignatureFault::kNotChecked, e.Message()}; }

}  // namespace

std::expected<std::string, SignatureError> Verifier::Verify(const Context& ctx,
                                                            std::string_view allowedSigners,
                                                            std::string_view message,
                                                            std::string_view signature) const {
  auto dir = PrivateDir::Make();
  if (!dir) return std::unexpected(notChecked(dir.error()));
  Files f;
  for (auto [out, name, content] : {std::tuple{&f.policy, "allowed_signers", allowedSigners},
                                    std::tuple{&f.message, "message", message},
                                    std::tuple{&f.signature, "signature", signature}}) {
    auto path = dir->Write(name, content);
    if (!path) return std::unexpected(notChecked(path.error()));
    *out = std::move(*path);
  }

  // One ssh-keygen run: its exit status (nullopt when it did not run to its
  // end) and its standard output.
  std::optional<Error> runError;
  auto run = [&](std::vector<std::string> args,
                 bool withMessage) -> std::optional<process::Outcome> {
    auto [limit, release] = Context::WithTimeout(ctx, timeLimit_);
    process::Outcome out =
        process::Run(limit, {.program = sshKeygen_,
                             .args = std::move(args),
                             .stdinData = std::nullopt,
                             .stdinPath = withMessage ? std::optional(f.message) : std::nullopt,
                             .discardStderr = true});
    release();
    if (out.error) {
      runError = *out.error;
      return std::nullopt;
    }
    if (!out.exitStatus) {
      runError = Error(ErrorCode::kUnavailable,
                       "ssh-keygen ended by signal " + std::to_string(out.termSignal.value_or(0)));
      return std::nullopt;
    }
    return out;
  };
  const std::string ns(kNamespace);
  // Whether the signature is sound on its own (these bytes, this namespace,
  // its own key), which tells a foreign key from a forgery.
  auto classify = [&]() -> SignatureError {
    auto out = run({"-Y", "check-novalidate", "-n", ns, "-s", f.signature}, true);
    if (!out) return notChecked(*runError);
    return {*out->exitStatus == 0 ? SignatureFault::kUnknownKey : SignatureFault::kBad, ""};
  };

  auto found = run({"-Y", "find-principals", "-s", f.signature, "-f", f.policy}, false);
  if (!found) return std::unexpected(notChecked(*runError));
  if (*found->exitStatus != 0) return std::unexpected(classify());

  std::vector<std::string> principals;
  std::string_view rest = found->output;
  while (!rest.empty() && principals.size() < kMaxPrincipals) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty()) principals.emplace_back(line);
  }
  for (const std::string& p : principals) {
    auto ok = run({"-Y", "verify", "-f", f.policy, "-I", p, "-n", ns, "-s", f.signature}, true);
    if (!ok) return std::unexpected(notChecked(*runError));
    if (*ok->exitStatus == 0) return p;
  }
  return std::unexpected(classify());
}

}  // namespace vantu::signing
