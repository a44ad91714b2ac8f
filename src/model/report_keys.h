// report_keys.h: the report's JSON keys, side by side with the fields of
// report.h that they carry, so that field and wire name cannot drift apart.
// The report writer and every reader of the report's JSON use these.
#pragma once

#include <string_view>

namespace vantu::model {

namespace key {
// Report
inline constexpr std::string_view kHostname = "hostname";    // Hostname
inline constexpr std::string_view kTimestamp = "timestamp";  // Timestamp
inline constexpr std::string_view kCPU = "cpu";              // CPU
inline constexpr std::string_view kMemory = "memory";        // Memory
inline constexpr std::string_view kDisks = "disks";          // Disks
inline constexpr std::string_view kPorts = "ports";          // Ports
// CPUStat
inline constexpr std::string_view kUsagePercent = "usage_percent";  // UsagePercent (all sections)
inline constexpr std::string_view kCoreCount = "core_count";        // CoreCount
inline constexpr std::string_view kLoad1 = "load1";                 // Load1
inline constexpr std::string_view kLoad5 = "load5";                 // Load5
inline constexpr std::string_view kLoad15 = "load15";               // Load15
// MemoryStat, DiskStat
inline constexpr std::string_view kTotalGB = "total_gb";    // TotalGB
inline constexpr std::string_view kUsedGB = "used_gb";      // UsedGB
inline constexpr std::string_view kCachedGB = "cached_gb";  // CachedGB
// DiskStat
inline constexpr std::string_view kMount = "mount";    // Mount
inline constexpr std::string_view kDevice = "device";  // Device
// PortStat
inline constexpr std::string_view kPort = "port";          // Port
inline constexpr std::string_view kProtocol = "protocol";  // Protocol
inline constexpr std::string_view kProcess = "process";    // Process
inline constexpr std::string_view kPID = "pid";            // PID
}  // namespace key

}  // namespace vantu::model
