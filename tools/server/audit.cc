#include "audit.h"

namespace vantu::server {

bool IsSigned(const TaskSigning& signing) { return signing.Signature.has_value(); }

std::string SignatureVerdict(const TaskSigning& signing, const TaskResult& result) {
  if (result.ExitCode == -1 && result.Status == "failed" &&
      result.Output.starts_with(kSignatureRefusal)) {
    std::string_view reason = std::string_view(result.Output).substr(kSignatureRefusal.size());
    if (reason.size() > kMaxRefusalBytes) reason = reason.substr(0, kMaxRefusalBytes);
    return std::string(kSignatureRefused) + std::string(reason);
  }
  return IsSigned(signing) ? std::string(kSignatureNotRefused) : std::string();
}

}  // namespace vantu::server
