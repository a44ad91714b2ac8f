// Any /proc/mounts text: parsing never crashes; each row has its three fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/disk/disk_collector.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rows = vantu::collector::ParseMounts(text)) {
    for (const auto& m : *rows) {
      vantu::fuzz::Check(!m.device.empty() && !m.fstype.empty(), "row has a device and a type");
    }
  }
  (void)vantu::collector::UnescapeMount(text);
  return 0;
}
