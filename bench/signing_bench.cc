// The cost of a signed task before it runs: ssh-keygen's verification (two
// child processes and three small files in a private directory) and the
// whole gate (with the nonce written to its state file and fsync'd).
// Wall time: the work is in the ssh-keygen children.
//
//   build/bench/signing_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ssh_keys.h"
#include "support/temp_dir.h"
#include "task/signing/message.h"
#include "task/signing/task_gate.h"
#include "task/signing/verifier.h"

namespace {

using namespace vantu;
using namespace std::chrono_literals;

struct SignedTask {
  std::string nonce, expires, message, signature;
};

SignedTask signTask(const testsupport::SshKey& key) {
  SignedTask t{testsupport::NewNonce(), testsupport::ExpiresIn(1h), "", ""};
  t.message = *signing::BuildMessage({.host = "web-01",
                                      .nonce = t.nonce,
                                      .expires = t.expires,
                                      .type = "command",
                                      .timeout = 30,
                                      .command = "uptime"});
  t.signature = key.Sign(t.message);
  return t;
}

void BM_VerifySignature(benchmark::State& state, const char* type) {
  testsupport::TempDir dir;
  testsupport::SshKey key(dir.path(), "ops", type);
  const std::string policy = "ops@example.com namespaces=\"vantu-task\" " + key.PublicLine() + "\n";
  SignedTask t = signTask(key);
  signing::Verifier verifier;
  for (auto _ : state) {
    auto principal = verifier.Verify(Context::Background(), policy, t.message, t.signature);
    if (!principal) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(principal);
  }
}
BENCHMARK_CAPTURE(BM_VerifySignature, ed25519, "ed25519")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifySignature, ecdsa, "ecdsa")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifySignature, rsa, "rsa")->UseRealTime()->Unit(benchmark::kMillisecond);

// A forged task costs a third run (which tells a forgery from a foreign key).
void BM_RefuseForgery(benchmark::State& state) {
  testsupport::TempDir dir;
  testsupport::SshKey key(dir.path(), "ops");
  const std::string policy = "ops@example.com " + key.PublicLine() + "\n";
  SignedTask t = signTask(key);
  t.message += " ";
  signing::Verifier verifier;
  for (auto _ : state) {
    auto r = verifier.Verify(Context::Background(), policy, t.message, t.signature);
    if (r) state.SkipWithError("forgery accepted");
  }
}
BENCHMARK(BM_RefuseForgery)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole gate, one fresh signed task per iteration, nonces kept in a file.
constexpr int kAdmitted = 100;
void BM_AdmitSignedTask(benchmark::State& state) {
  testsupport::TempDir dir;
  testsupport::SshKey key(dir.path(), "ops");
  dir.WriteFile("allowed_signers",
                "ops@example.com namespaces=\"vantu-task\" " + key.PublicLine() + "\n");
  dir.MakeDir("state");
  std::vector<SignedTask> tasks;
  for (int i = 0; i < kAdmitted; ++i) tasks.push_back(signTask(key));
  auto gate =
      signing::TaskGate::Open(dir.path() / "allowed_signers", dir.path() / "state", "web-01");
  if (!gate || !*gate) {
    state.SkipWithError("no gate");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    const SignedTask& t = tasks[next++ % tasks.size()];
    auto admitted = (*gate)->Admit(Context::Background(), {.type = "command",
                                                           .command = "uptime",
                                                           .timeout = 30,
                                                           .nonce = &t.nonce,
                                                           .expires = &t.expires,
                                                           .signature = &t.signature});
    if (!admitted) state.SkipWithError(admitted.error().Message().c_str());
  }
}
BENCHMARK(BM_AdmitSignedTask)->Iterations(kAdmitted)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
