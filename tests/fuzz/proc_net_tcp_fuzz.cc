// Any /proc/net/tcp text: parsing never crashes; a socket link target too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/port/port_collector.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sockets = vantu::collector::ParseNetTCPText(text, "tcp");
  for (const auto& s : sockets) {
    vantu::fuzz::Check(s.protocol == "tcp", "protocol kept");
    vantu::fuzz::Check(s.port >= 0 && s.port <= 0xFFFFFFFFll, "port fits 32 bits");
  }
  (void)vantu::collector::ParseSocketLink(text);
  (void)vantu::collector::ProcessNameFrom(text, text);
  return 0;
}
