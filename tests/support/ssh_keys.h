// ssh_keys.h: keys, certificates and signatures made with the real
// ssh-keygen, for the tests of signed tasks.
//
//   testsupport::TempDir dir;
//   testsupport::SshKey key(dir.path(), "ops", "ed25519");
//   dir.WriteFile("allowed_signers", "ops@example.com " + key.PublicLine() + "\n");
//   std::string sig = key.Sign(message);  // -----BEGIN SSH SIGNATURE----- …
//
// A failing ssh-keygen is a failure of the calling test. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantu::testsupport {

class SshKey {
 public:
  // A new key without passphrase at dir/name: type is "ed25519", "ecdsa" or "rsa".
  SshKey(const std::filesystem::path& dir, std::string name, std::string_view type = "ed25519");

  const std::filesystem::path& Private() const { return private_; }
  // The public key as an allowed_signers line wants it: "ssh-ed25519 AAAA…".
  std::string PublicLine() const;
  // The armored signature of `message` in namespace `ns`, made with the key
  // or with `signingFile` (a certificate beside the key) when given.
  std::string Sign(std::string_view message, std::string_view ns = "vantu-task",
                   const std::filesystem::path& signingFile = {}) const;
  // A certificate for `user`, signed by this key as a CA, for `principals`
  // (comma-separated); returns its path (the user key's "-cert.pub" file).
  std::filesystem::path Certify(const SshKey& user, std::string_view principals) const;

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path private_;
};

// A task's signed fields as a poll answer carries them: its JSON object
// with task_id, type, command, timeout, nonce, expires and signature.
struct SignedTaskJson {
  std::string taskId{};
  std::string type = "command";
  std::string command{};
  int64_t timeout = 0;
  std::string nonce{};
  std::string expires{};
  std::string signature{};
  std::string Json() const;
};

// An expiry `ahead` from now, in RFC 3339 ("2026-05-01T08:30:00Z").
std::string ExpiresIn(std::chrono::seconds ahead);

// A fresh nonce of 24 characters.
std::string NewNonce();

}  // namespace vantu::testsupport
