#include "model/report_json.h"

#include <string_view>

#include "model/report_keys.h"
#include "platform/json_writer.h"

namespace vantu::model {

void WriteCPU(json::Writer& w, const CPUStat& cpu) {
  w.BeginObject();
  w.Key(key::kUsagePercent);
  w.Double(cpu.UsagePercent);
  w.Key(key::kCoreCount);
  w.Int(cpu.CoreCount);
  w.Key(key::kLoad1);
  w.Double(cpu.Load1);
  w.Key(key::kLoad5);
  w.Double(cpu.Load5);
  w.Key(key::kLoad15);
  w.Double(cpu.Load15);
  w.EndObject();
}

void WriteMemory(json::Writer& w, const MemoryStat& mem) {
  w.BeginObject();
  w.Key(key::kTotalGB);
  w.Double(mem.TotalGB);
  w.Key(key::kUsedGB);
  w.Double(mem.UsedGB);
  w.Key(key::kCachedGB);
  w.Double(mem.CachedGB);
  w.Key(key::kUsagePercent);
  w.Double(mem.UsagePercent);
  w.EndObject();
}

namespace {

void writeDisk(json::Writer& w, const DiskStat& disk) {
  w.BeginObject();
  w.Key(key::kMount);
  w.String(disk.Mount);
  w.Key(key::kDevice);
  w.String(disk.Device);
  w.Key(key::kTotalGB);
  w.Double(disk.TotalGB);
  w.Key(key::kUsedGB);
  w.Double(disk.UsedGB);
  w.Key(key::kUsagePercent);
  w.Double(disk.UsagePercent);
  w.EndObject();
}

void writePort(json::Writer& w, const PortStat& port) {
  w.BeginObject();
  w.Key(key::kPort);
  w.Int(port.Port);
  w.Key(key::kProtocol);
  w.String(port.Protocol);
  w.Key(key::kProcess);
  w.String(port.Process);
  w.Key(key::kPID);
  w.Int(port.PID);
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
  w.String(report.Hostname);
  w.Key(key::kTimestamp);
  w.String(report.Timestamp);
  w.Key(key::kCPU);
  WriteCPU(w, report.CPU);
  w.Key(key::kMemory);
  WriteMemory(w, report.Memory);
  w.Key(key::kDisks);
  WriteDisks(w, report.Disks);
  w.Key(key::kPorts);
  WritePorts(w, report.Ports);
  w.EndObject();
  return w.Finish();
}

}  // namespace vantu::model
