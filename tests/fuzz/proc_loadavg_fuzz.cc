// Any /proc/loadavg text: parsing never crashes and loads are finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/cpu/cpu_collector.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto load =
      vantu::collector::ParseLoadAvg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (load) {
    vantu::fuzz::Check(
        std::isfinite(load->load1) && std::isfinite(load->load5) && std::isfinite(load->load15),
        "loads are finite");
  }
  return 0;
}
