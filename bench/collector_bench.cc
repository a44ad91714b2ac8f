// Collector benchmarks: each collector on synthetic /proc trees of growing
// size, and each collector and a whole collection on the live host. Time per
// call, heap allocations and bytes per call, and the fitted growth (BigO) for
// the size series, which should read N (linear).
//
// The fixture trees are built once per size and reused by every iteration;
// the 100,000-descriptor tree takes some seconds to create.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "alloc_counter.h"
#include "collector/cpu/cpu_collector.h"
#include "collector/disk/disk_collector.h"
#include "collector/mem/mem_collector.h"
#include "collector/port/listen_diag.h"
#include "collector/port/port_collector.h"
#include "model/report_json.h"
#include "support/temp_dir.h"

namespace vantu::bench {
namespace {

using testsupport::TempDir;

std::string hex4(int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04llX", static_cast<unsigned long long>(v & 0xFFFF));
  return buf;
}

std::string tcpRow(bool v6, int64_t port, const char* state, uint64_t inode) {
  std::string local = v6 ? "00000000000000000000000000000000:" : "0100007F:";
  std::string remote = v6 ? "00000000000000000000000000000000:0000" : "00000000:0000";
  return "   0: " + local + hex4(port) + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// A /proc tree for the port collector: `procs` processes (pids from 1000),
// each with `fdsPerProc` descriptors of which every `socketEvery`-th is a
// socket; the last `listeners` sockets in walk order are listening, half of
// them over IPv6, and one more listener has no owner, so that every scan
// walks every descriptor, as on a host with a socket of another namespace.
// The tables also hold one established row per listener.
std::unique_ptr<TempDir> buildPortTree(int64_t procs, int64_t fdsPerProc, int64_t socketEvery,
                                       int64_t listeners) {
  auto dir = std::make_unique<TempDir>();
  uint64_t nextInode = 1000000;
  std::vector<uint64_t> socketInodes;
  for (int64_t p = 0; p < procs; ++p) {
    std::string pid = std::to_string(1000 + p);
    dir->WriteFile(pid + "/comm", "proc" + pid + "\n");
    dir->WriteFile(pid + "/cmdline", std::string("/usr/bin/proc") + pid + '\0');
    dir->MakeDir(pid + "/fd");
    for (int64_t fd = 0; fd < fdsPerProc; ++fd) {
      std::string link = pid + "/fd/" + std::to_string(fd);
      if (fd % socketEvery == socketEvery - 1) {
        socketInodes.push_back(nextInode);
        dir->Symlink(link, "socket:[" + std::to_string(nextInode++) + "]");
      } else {
        dir->Symlink(link, fd < 3 ? "/dev/pts/0" : "/var/log/app.log");
      }
    }
  }
  // Walk order is by name as text; the listeners are the sockets met last.
  std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  tcp += tcpRow(false, 1, "0A", 1);  // owned by no process
  size_t first = socketInodes.size() > static_cast<size_t>(listeners)
                     ? socketInodes.size() - static_cast<size_t>(listeners)
                     : 0;
  for (size_t i = first; i < socketInodes.size(); ++i) {
    bool v6 = i % 2 == 1;
    int64_t port = 1024 + static_cast<int64_t>(i - first);
    (v6 ? tcp6 : tcp) += tcpRow(v6, port, "0A", socketInodes[i]);
    (v6 ? tcp6 : tcp) += tcpRow(v6, port, "01", 0);
  }
  dir->WriteFile("net/tcp", tcp);
  dir->WriteFile("net/tcp6", tcp6);
  return dir;
}

// One tree per parameter set, built on first use and kept for the run.
const TempDir& portTree(int64_t procs, int64_t fdsPerProc, int64_t socketEvery, int64_t listeners) {
  static std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, std::unique_ptr<TempDir>> trees;
  auto& tree = trees[{procs, fdsPerProc, socketEvery, listeners}];
  if (!tree) tree = buildPortTree(procs, fdsPerProc, socketEvery, listeners);
  return *tree;
}

void runPortCollector(benchmark::State& state, const TempDir& tree, int64_t n) {
  collector::PortCollector ports(tree.path());
  size_t rows = 0;
  AllocScope allocs;
  for (auto _ : state) {
    auto list = ports.Collect();
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  allocs.Report(state);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetComplexityN(n);
}

// 100, 1,000, 10,000 processes with four descriptors each, one a socket.
void BM_PortProcesses(benchmark::State& state) {
  const int64_t procs = state.range(0);
  runPortCollector(state, portTree(procs, 4, 4, 10), procs);
}
BENCHMARK(BM_PortProcesses)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// 10,000 and 100,000 descriptors over 100 processes, 1% of them sockets.
void BM_PortDescriptors(benchmark::State& state) {
  const int64_t fds = state.range(0);
  runPortCollector(state, portTree(100, fds / 100, 100, 10), fds);
}
BENCHMARK(BM_PortDescriptors)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// 10, 1,000, 10,000 listening sockets held by 10 processes.
void BM_PortListeners(benchmark::State& state) {
  const int64_t listeners = state.range(0);
  runPortCollector(state, portTree(10, listeners / 10 + 10, 1, listeners), listeners);
}
BENCHMARK(BM_PortListeners)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// A mount table of `rows` rows: one in ten a disk file system, one in ten of
// those stacked on the mount point before it, the rest tmpfs, overlay and
// cgroup rows, as on a container host.
const TempDir& mountTree(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<TempDir>> trees;
  auto& tree = trees[rows];
  if (!tree) {
    tree = std::make_unique<TempDir>();
    std::string text;
    for (int64_t i = 0; i < rows; ++i) {
      std::string n = std::to_string(i);
      if (i % 10 == 0) {
        int64_t disk = i % 100 == 0 && i > 0 ? i - 10 : i;  // stacked: same point as the last disk
        text +=
            "/dev/vd" + n + " /mnt/disk\\040" + std::to_string(disk) + " ext4 rw,relatime 0 0\n";
      } else if (i % 3 == 0) {
        text += "overlay /var/lib/containers/" + n +
                "/merged overlay rw,lowerdir=/l:/m,upperdir=/u,workdir=/w 0 0\n";
      } else if (i % 3 == 1) {
        text += "tmpfs /run/user/" + n + " tmpfs rw,nosuid,nodev,size=1024k,mode=700 0 0\n";
      } else {
        text += "cgroup2 /sys/fs/cgroup/" + n + " cgroup2 rw,nosuid,nodev,noexec 0 0\n";
      }
    }
    tree->WriteFile("mounts", text);
  }
  return *tree;
}

void BM_DiskMounts(benchmark::State& state) {
  const int64_t rows = state.range(0);
  // Fixed block counts: the benchmark measures the table, not the kernel.
  collector::DiskCollector disks(mountTree(rows).path(), [](const std::string&) {
    return std::expected<collector::FSBlocks, Error>(collector::FSBlocks{1 << 20, 1 << 18, 4096});
  });
  size_t listed = 0;
  AllocScope allocs;
  for (auto _ : state) {
    auto list = disks.Collect();
    listed = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  allocs.Report(state);
  state.counters["rows"] = static_cast<double>(listed);
  state.SetComplexityN(rows);
}
BENCHMARK(BM_DiskMounts)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// /proc/stat of a 64-CPU host and a full /proc/meminfo.
const TempDir& statTree() {
  static std::unique_ptr<TempDir> tree;
  if (!tree) {
    tree = std::make_unique<TempDir>();
    std::string stat = "cpu  4705 356 584 3699176 23 23 0 0 0 0\n";
    for (int i = 0; i < 64; ++i) {
      stat += "cpu" + std::to_string(i) + " 73 5 9 57799 0 0 0 0 0 0\n";
    }
    stat += "intr 1462898 " + std::string(2000, '0') +
            "\nctxt 115315\nbtime 1714550000\n"
            "processes 86031\nprocs_running 1\nprocs_blocked 0\nsoftirq 1 2 3 4 5 6 7 8 9 10 11\n";
    tree->WriteFile("stat", stat);
    tree->WriteFile("loadavg", "0.52 0.58 0.59 1/467 86031\n");
    std::string meminfo;
    const char* keys[] = {
        "MemTotal",      "MemFree",         "MemAvailable",   "Buffers",        "Cached",
        "SwapCached",    "Active",          "Inactive",       "Active(anon)",   "Inactive(anon)",
        "Active(file)",  "Inactive(file)",  "Unevictable",    "Mlocked",        "SwapTotal",
        "SwapFree",      "Zswap",           "Zswapped",       "Dirty",          "Writeback",
        "AnonPages",     "Mapped",          "Shmem",          "KReclaimable",   "Slab",
        "SReclaimable",  "SUnreclaim",      "KernelStack",    "PageTables",     "SecPageTables",
        "NFS_Unstable",  "Bounce",          "WritebackTmp",   "CommitLimit",    "Committed_AS",
        "VmallocTotal",  "VmallocUsed",     "VmallocChunk",   "Percpu",         "HardwareCorrupted",
        "AnonHugePages", "ShmemHugePages",  "ShmemPmdMapped", "FileHugePages",  "FilePmdMapped",
        "Unaccepted",    "HugePages_Total", "HugePages_Free", "HugePages_Rsvd", "HugePages_Surp",
        "Hugepagesize",  "Hugetlb",         "DirectMap4k",    "DirectMap2M",    "DirectMap1G"};
    for (const char* k : keys) meminfo += std::string(k) + ":        16384256 kB\n";
    tree->WriteFile("meminfo", meminfo);
  }
  return *tree;
}

void BM_CPUFixture(benchmark::State& state) {
  collector::CPUCollector cpu(statTree().path());
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(cpu.Collect());
  allocs.Report(state);
}
BENCHMARK(BM_CPUFixture)->Unit(benchmark::kMicrosecond);

void BM_MemFixture(benchmark::State& state) {
  collector::MemCollector mem(statTree().path());
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(mem.Collect());
  allocs.Report(state);
}
BENCHMARK(BM_MemFixture)->Unit(benchmark::kMicrosecond);

// The live host.

void BM_LiveCPU(benchmark::State& state) {
  collector::CPUCollector cpu;
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(cpu.Collect());
  allocs.Report(state);
}
BENCHMARK(BM_LiveCPU)->Unit(benchmark::kMicrosecond);

void BM_LiveMem(benchmark::State& state) {
  collector::MemCollector mem;
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(mem.Collect());
  allocs.Report(state);
}
BENCHMARK(BM_LiveMem)->Unit(benchmark::kMicrosecond);

void BM_LiveDisk(benchmark::State& state) {
  collector::DiskCollector disks;
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(disks.Collect());
  allocs.Report(state);
}
BENCHMARK(BM_LiveDisk)->Unit(benchmark::kMicrosecond);

void BM_LivePort(benchmark::State& state) {
  collector::PortCollector ports("/proc", collector::ListenSocketsFromDiag);
  size_t rows = 0;
  AllocScope allocs;
  for (auto _ : state) {
    auto list = ports.Collect();
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  allocs.Report(state);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LivePort)->Unit(benchmark::kMicrosecond);

// The listening-socket source alone: the sock_diag dump on the live host
// against the /proc/net/tcp and tcp6 tables it replaces.
void BM_LiveListenSockets(benchmark::State& state) {
  collector::PortCollector ports(
      "/proc", state.range(0) == 0 ? collector::ListenSocketSource(collector::ListenSocketsFromDiag)
                                   : nullptr);
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(ports.ScanListenSockets());
  allocs.Report(state);
  state.SetLabel(state.range(0) == 0 ? "sock_diag" : "proc tables");
}
BENCHMARK(BM_LiveListenSockets)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One collection as the agent's cycle does it, up to the report's JSON text.
void BM_LiveCycle(benchmark::State& state) {
  collector::CPUCollector cpu;
  collector::MemCollector mem;
  collector::DiskCollector disks;
  collector::PortCollector ports("/proc", collector::ListenSocketsFromDiag);
  size_t bytes = 0;
  AllocScope allocs;
  for (auto _ : state) {
    model::Report report;
    report.hostname = "bench-host";
    report.timestamp = "2024-05-01T08:30:00Z";
    if (auto c = cpu.Collect()) report.cpu = *c;
    if (auto m = mem.Collect()) report.memory = *m;
    if (auto d = disks.Collect()) report.disks = std::move(*d);
    report.ports = ports.Collect();
    auto json = model::ToJSON(report);
    bytes = json ? json->size() : 0;
    benchmark::DoNotOptimize(json);
  }
  allocs.Report(state);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveCycle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantu::bench

BENCHMARK_MAIN();
