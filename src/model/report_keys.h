// report_keys.h: the report's JSON keys, side by side with the fields of
// report.h that they carry, so that field and wire name cannot drift apart.
// The report writer and every reader of the report's JSON use these.
#pragma once

#include <string_view>

namespace vantu::model {

namespace key {
// Report
inline constexpr std::string_view kHostname = "hostname";    // hostname
inline constexpr std::string_view kTimestamp = "timestamp";  // timestamp
inline constexpr std::string_view kCPU = "cpu";              // cpu
inline constexpr std::string_view kMemory = "memory";        // memory
inline constexpr std::string_view kDisks = "disks";          // disks
inline constexpr std::string_view kPorts = "ports";          // ports
// CPUStat
inline constexpr std::string_view kUsagePercent = "usage_percent";  // usagePercent (all sections)
inline constexpr std::string_view kCoreCount = "core_count";        // coreCount
inline constexpr std::string_view kLoad1 = "load1";                 // load1
inline constexpr std::string_view kLoad5 = "load5";                 // load5
inline constexpr std::string_view kLoad15 = "load15";               // load15
// MemoryStat, DiskStat
inline constexpr std::string_view kTotalGB = "total_gb";    // totalGB
inline constexpr std::string_view kUsedGB = "used_gb";      // usedGB
inline constexpr std::string_view kCachedGB = "cached_gb";  // cachedGB
// DiskStat
inline constexpr std::string_view kMount = "mount";    // mount
inline constexpr std::string_view kDevice = "device";  // device
// PortStat
inline constexpr std::string_view kPort = "port";          // port
inline constexpr std::string_view kProtocol = "protocol";  // protocol
inline constexpr std::string_view kProcess = "process";    // process
inline constexpr std::string_view kPID = "pid";            // pid
}  // namespace key

}  // namespace vantu::model
