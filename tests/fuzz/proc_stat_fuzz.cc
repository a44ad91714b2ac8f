// Any /proc/stat text: parsing never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/cpu/cpu_collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sample =
      vantu::collector::ParseStat(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)sample;
  return 0;
}
