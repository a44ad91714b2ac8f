#include "support/ssh_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/time_format.h"
#include "support/run_binary.h"

namespace vantu::testsupport {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void sshKeygen(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ssh-keygen"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunBinary(argv, std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.exitCode == 0) << "ssh-keygen failed: " << r.out << r.err;
}

}  // namespace

SshKey::SshKey(const std::filesystem::path& dir, std::string name, std::string_view type)
    : dir_(dir), name_(std::move(name)), private_(dir / name_) {
  sshKeygen({"-q", "-t", std::string(type), "-N", "", "-C", name_, "-f", private_.string()});
}

std::string SshKey::PublicLine() const {
  std::string pub = readFile(private_.string() + ".pub");
  // "type base64 comment\n": the first two fields.
  size_t first = pub.find(' ');
  size_t second = pub.find(' ', first + 1);
  return pub.substr(0, second);
}

std::string SshKey::Sign(std::string_view message, std::string_view ns,
                         const std::filesystem::path& signingFile) const {
  static std::atomic<int> counter{0};
  std::filesystem::path file = dir_ / ("message-" + std::to_string(counter++));
  {
    std::ofstream out(file, std::ios::binary);
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
  }
  std::filesystem::path key = signingFile.empty() ? private_ : signingFile;
  sshKeygen({"-Y", "sign", "-n", std::string(ns), "-f", key.string(), file.string()});
  std::string sig = readFile(file.string() + ".sig");
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".sig");
  return sig;
}

std::filesystem::path SshKey::Certify(const SshKey& user, std::string_view principals) const {
  sshKeygen({"-q", "-s", private_.string(), "-I", user.name_, "-n", std::string(principals), "-V",
             "-1h:+1d", user.private_.string() + ".pub"});
  return user.private_.string() + "-cert.pub";
}

std::string SignedTaskJson::Json() const {
  nlohmann::json j = {{"task_id", taskId},     {"type", type},   {"command", command},
                      {"timeout", timeout},    {"nonce", nonce}, {"expires", expires},
                      {"signature", signature}};
  return j.dump();
}

std::string ExpiresIn(std::chrono::seconds ahead) {
  return FormatRFC3339(std::chrono::system_clock::now() + ahead);
}

std::string NewNonce() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::random_device rd;
  std::string n;
  for (int i = 0; i < 24; ++i) n.push_back(kChars[rd() % kChars.size()]);
  return n;
}

}  // namespace vantu::testsupport
