// Any nonce state file: reading never crashes, a refusal names its line, and
// what is read keeps every nonce that has not expired (a nonce listed twice
// until the later expiry), with a floor at least the latest expiry it dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "task/signing/nonce_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using Clock = vantu::signing::NonceStore::Clock;
  const Clock::time_point now{std::chrono::seconds(1'800'000'000)};
  auto store = vantu::signing::NonceStore::Parse(text, "task-nonces", now);
  if (!store) {
    const std::string& m = store.error().Message();
    vantu::fuzz::Check(m.starts_with("task-nonces: line ") && m.ends_with(": malformed"),
                       "refusal names its line");
    return 0;
  }
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  vantu::fuzz::Check(store->Size() <= lines, "no more nonces than lines");
  // Every line that is a nonce is either still held or below the floor.
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    size_t sp = line.find(' ');
    std::string_view name = line.substr(0, sp);
    bool floorLine = first && name == vantu::signing::kFloorKey;
    first = false;
    if (floorLine) continue;
    int64_t expiry = std::stoll(std::string(line.substr(sp + 1)));
    if (expiry >= 1'800'000'000) {
      vantu::fuzz::Check(store->Seen(name, now), "a live nonce is held");
    } else if (!store->Seen(name, now)) {  // held: listed again, with a later expiry
      vantu::fuzz::Check(store->Floor() >= expiry, "a dropped nonce raises the floor");
    }
  }
  return 0;
}
