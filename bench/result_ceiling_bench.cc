// The largest task output whose result still arrives within the result
// request's time limit (10 seconds), for NUL bytes (every byte escapes to
// \u0000, a body six times as long) and for random bytes: Submit of the task
// client, as the task worker calls it, through libcurl to a loopback backend
// that reads and drops the body.
//
//   bench/result_ceiling_bench [--max_mib=6144] [--step_mib=64]
//
// A binary search per kind between 0 and max_mib in steps of step_mib; each
// probe is one Submit of a Result holding that many bytes, made in memory (the
// request's clock starts with the upload, after the task has ended, so how
// the output was gathered does not count). Prints every probe, then the
// largest size delivered and the smallest that was not.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "discard_server.h"
#include "platform/context.h"
#include "platform/logger.h"
#include "task/client/client.h"

namespace vantu::bench {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

// Sets `text` to `size` bytes of the kind: NUL bytes, or random bytes that
// depend on their offset only, so that a text grown again reads the same.
void resizeOutput(std::string& text, uint64_t size, bool random) {
  const size_t old = text.size();
  text.resize(size);
  if (!random) return;
  for (size_t i = old & ~size_t{7}; i < size; i += 8) {
    const uint64_t v = splitmix64(i / 8);
    std::memcpy(text.data() + i, &v, std::min<size_t>(8, size - i));
  }
}

void search(const char* kind, bool random, uint64_t maxMiB, uint64_t stepMiB) {
  DiscardServer server;
  Logger logger([](std::string_view) {}, "");
  task::Client client(server.BaseUrl(), "", "bench", http::Client());
  task::Result result{"big", 0, "", "success"};
  uint64_t lo = 0;                 // delivered (0: nothing is known yet)
  uint64_t hi = maxMiB + stepMiB;  // not delivered (max + step: not tried)
  std::string failure;
  while (hi - lo > stepMiB) {
    const uint64_t mib = (lo + hi) / 2 / stepMiB * stepMiB;
    resizeOutput(result.result, mib * kMiB, random);
    const auto start = std::chrono::steady_clock::now();
    auto sent = client.Submit(Context::Background(), result);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool whole = sent.has_value();  // a 2xx answer: the backend read the whole body
    if (whole) {
      std::printf("%s %6llu MiB: delivered in %.2f s, a body of %.0f MiB\n", kind,
                  static_cast<unsigned long long>(mib), seconds,
                  static_cast<double>(server.LastBodyBytes()) / static_cast<double>(kMiB));
    } else {
      std::printf("%s %6llu MiB: lost after %.2f s: %s\n", kind,
                  static_cast<unsigned long long>(mib), seconds, sent.error().Message().c_str());
    }
    std::fflush(stdout);
    if (whole) {
      lo = mib;
    } else {
      hi = mib;
      failure = sent.error().Message();
    }
  }
  std::printf("%s: largest delivered %llu MiB; ", kind, static_cast<unsigned long long>(lo));
  if (hi > maxMiB) {
    std::printf("every size up to --max_mib=%llu was delivered\n",
                static_cast<unsigned long long>(maxMiB));
  } else {
    std::printf("%llu MiB was lost (%s)\n", static_cast<unsigned long long>(hi), failure.c_str());
  }
}

}  // namespace
}  // namespace vantu::bench

int main(int argc, char** argv) {
  uint64_t maxMiB = 6144;
  uint64_t stepMiB = 64;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--max_mib=")) {
      maxMiB = std::strtoull(argv[i] + 10, nullptr, 10);
    } else if (arg.starts_with("--step_mib=")) {
      stepMiB = std::strtoull(argv[i] + 11, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--max_mib=6144] [--step_mib=64]\n", argv[0]);
      return 2;
    }
  }
  if (stepMiB == 0) stepMiB = 1;
  vantu::bench::search("NUL bytes", false, maxMiB, stepMiB);
  vantu::bench::search("random bytes", true, maxMiB, stepMiB);
  return 0;
}
