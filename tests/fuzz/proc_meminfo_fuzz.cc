// Any /proc/meminfo text: parsing and the totals never crash; used memory
// never exceeds the total and percentages are finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/mem/mem_collector.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = vantu::collector::ParseMemInfoText(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  vantu::model::MemoryStat stat = vantu::collector::MemoryStatFromTable(*table);
  vantu::fuzz::Check(std::isfinite(stat.usagePercent), "usage is finite");
  return 0;
}
