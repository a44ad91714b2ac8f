#include "model/report_json.h"

#include <string_view>

#include "model/report_keys.h"
#include "platform/json_writer.h"

namespace vantu::model {

void WriteCPU(json::Writer& w, const CPUStat& cpu) {
  w.BeginObject();
  w.Key(key::kUsagePercent);
  w.Double(cpu.usagePercent);
  w.Key(key::kCoreCount);
  w.Int(cpu.coreCount);
  w.Key(key::kLoad1);
  w.Double(cpu.load1);
  w.Key(key::kLoad5);
  w.Double(cpu.load5);
  w.Key(key::kLoad15);
  w.Double(cpu.load15);
  w.EndObject();
}

void WriteMemory(json::Writer& w, const MemoryStat& mem) {
  w.BeginObject();
  w.Key(key::kTotalGB);
  w.Double(mem.totalGB);
  w.Key(key::kUsedGB);
  w.Double(mem.usedGB);
  w.Key(key::kCachedGB);
  w.Double(mem.cachedGB);
  w.Key(key::kUsagePercent);
  w.Double(mem.usagePercent);
  w.EndObject();
}

namespace {

void writeDisk(json::Writer& w, const DiskStat& disk) {
  w.BeginObject();
  w.Key(key::kMount);
  w.String(disk.mount);
  w.Key(key::kDevice);
  w.String(disk.device);
  w.Key(key::kTotalGB);
  w.Double(disk.totalGB);
  w.Key(key::kUsedGB);
  w.Double(disk.usedGB);
  w.Key(key::kUsagePercent);
  w.Double(disk.usagePercent);
  w.EndObject();
}

void writePort(json::Writer& w, const PortStat& port) {
  w.BeginObject();
  w.Key(key::kPort);
  w.Int(port.port);
  w.Key(key::kProtocol);
  w.String(port.protocol);
  w.Key(key::kProcess);
  w.String(port.process);
  w.Key(key::kPID);
  w.Int(port.pid);
  w.EndObject();
}

// Writes null for an absent list, [] for an empty one.
template <typename T, typename WriteItem>
void writeList(json::Writer& w, const std::optional<std::vector<T>>& list, WriteItem writeItem) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) writeItem(w, item);
  w.EndArray();
}

}  // namespace

void WriteDisks(json::Writer& w, const std::optional<std::vector<DiskStat>>& disks) {
  writeList(w, disks, writeDisk);
}

void WritePorts(json::Writer& w, const std::optional<std::vector<PortStat>>& ports) {
  writeList(w, ports, writePort);
}

std::expected<std::string, Error> ToJSON(const Report& report) {
  json::Writer w;
  w.BeginObject();
  w.Key(key::kHostname);
  w.String(report.hostname);
  w.Key(key::kTimestamp);
  w.String(report.timestamp);
  w.Key(key::kCPU);
  WriteCPU(w, report.cpu);
  w.Key(key::kMemory);
  WriteMemory(w, report.memory);
  w.Key(key::kDisks);
  WriteDisks(w, report.disks);
  w.Key(key::kPorts);
  WritePorts(w, report.ports);
  w.EndObject();
  return w.Finish();
}

}  // namespace vantu::model
