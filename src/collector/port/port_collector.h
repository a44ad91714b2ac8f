// port_collector.h: the port list of a report: every listening TCP socket,
// IPv4 then IPv6, with the process that holds it.
//
// Listening sockets come from /proc/net/tcp and /proc/net/tcp6; owners are
// found by matching socket inodes against the "socket:[N]" links in each
// process's fd directory, walked in process-id order as text, the first
// holder winning. Nothing fails as a whole: unreadable tables, processes and
// links only shorten what is known, and a socket without a known owner is
// reported with pid 0 and no name. Processes may end mid-scan; that is
// expected and harmless.
//
// Stateless and const: Collect may run on any thread. It blocks on reading
// /proc; its cost is one readlink per open descriptor on the host, paid only
// when something listens, and the scan stops as soon as every listening
// socket has its owner.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/section.h"
#include "model/report.h"
#include "platform/error.h"

namespace vantu::collector {

struct ListenSocket {
  int64_t port = 0;
  std::string protocol;  // "tcp" or "tcp6"
  uint64_t inode = 0;
  bool operator==(const ListenSocket&) const = default;
};

struct ProcInfo {
  int64_t pid = 0;
  std::string name;
};

// Owners of the listening inodes: each owning process once, in the order it
// was found, and the inode to owner index.
struct SocketOwners {
  std::vector<ProcInfo> procs;
  std::unordered_map<uint64_t, uint32_t> ownerOf;

  // The owner of `inode`, or nullptr.
  const ProcInfo* Find(uint64_t inode) const;
};

// The listening sockets in the text of a /proc/net/tcp or tcp6 table: rows
// after the header with at least 10 fields, state "0A", a hexadecimal port
// (at most 32 bits) after the last ':' of the local address and a decimal
// inode; other rows are skipped. Lines are split by the LineScanner that
// PortCollector::ParseNetTCP reads a table's file with, and the rows parsed
// by the same code, so the two agree byte for byte.
std::vector<ListenSocket> ParseNetTCPText(std::string_view text, std::string_view protocol);

// The inode of a descriptor link target "socket:[N]", or nullopt for any
// other target.
std::optional<uint64_t> ParseSocketLink(std::string_view target);

// A process's short name from the text of its comm and of its cmdline: comm
// trimmed of white space, else the last path element of the command line's
// first argument, else empty.
std::string ProcessNameFrom(std::string_view comm, std::string_view cmdline);

// A source of the host's listening sockets, tcp rows then tcp6 rows, each in
// the kernel's order, that fails as a whole (ListenSocketsFromDiag is the one
// the agent uses).
using ListenSocketSource = std::function<std::expected<std::vector<ListenSocket>, Error>()>;

class PortCollector {
 public:
  // Sockets come from `sockets` when one is given and it answers, else from
  // the tables under procRoot; owners always come from procRoot's process
  // directories. Fixture trees are read with no source; the live host is
  // given the kernel's socket diagnostics by its caller.
  explicit PortCollector(const std::filesystem::path& procRoot = "/proc",
                         ListenSocketSource sockets = nullptr);

  // The listening ports, one row per (port, protocol, pid), IPv4 rows first,
  // each table in the kernel's order. Never fails; possibly empty.
  std::vector<model::PortStat> Collect() const;

  // The listening sockets of tcp then tcp6: the source's, or when there is
  // none or it fails, the tables', where a table that cannot be read
  // contributes nothing.
  std::vector<ListenSocket> ScanListenSockets() const;
  // The listening sockets in one table, or the error opening or reading it
  // ("open <path>: <cause>", "read <path>: <cause>").
  [[nodiscard]] std::expected<std::vector<ListenSocket>, Error> ParseNetTCP(
      const std::string& path, std::string_view protocol) const;
  // The owners of the given sockets' inodes. Processes are visited in name
  // order as text (1000 before 999); a process's name is read once, when it
  // first owns one of these inodes; the walk ends once all are owned.
  SocketOwners BuildInodeMap(const std::vector<ListenSocket>& sockets) const;
  // The short name of process `pid` (its directory name), possibly empty.
  std::string ReadProcessName(std::string_view pid) const;

 private:
  std::string root_;
  std::string tcpPath_;
  std::string tcp6Path_;
  ListenSocketSource sockets_;  // possibly empty: the tables alone
};

// The report's "ports" section. It cannot fail as a whole: unreadable
// sources only shorten the list, so it has no failure line.
class PortSection final : public Section {
 public:
  explicit PortSection(PortCollector collector) : collector_(std::move(collector)) {}

  [[nodiscard]] std::string_view Name() const override { return "ports"; }
  void Collect(const Context& ctx, model::Report& report,
               std::vector<SectionFailure>& failures) override;
  void WriteJSON(json::Writer& w, const model::Report& report) const override;

 private:
  PortCollector collector_;
};

}  // namespace vantu::collector
