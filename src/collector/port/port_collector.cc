#include "collector/port/port_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "collector/line_scanner.h"
#include "collector/number_parse.h"
#include "collector/read_file.h"
#include "model/report_json.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace vantu::collector {

namespace {

constexpr std::string_view kSocketPrefix = "socket:[";
constexpr uint32_t kNoOwner = UINT32_MAX;

// The directory `path` under `dirFd`, or an empty UniqueFd when it cannot be
// opened. A process directory that cannot be listed (another user's, or one
// that has ended) is an ordinary answer of the scan, met for most processes
// when run unprivileged, so no Error is made for it.
UniqueFd openDirAt(int dirFd, const char* path) {
  int fd;
  do {
    fd = ::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Lists a directory with getdents64 into a caller's buffer: no allocation
// and none of the checks opendir adds, which matters once per process.
class DirEntries {
 public:
  DirEntries(int fd, char* buf, size_t size) : fd_(fd), buf_(buf), size_(size) {}

  // The next entry's name and d_type; false at the end or on an error.
  bool Next(const char*& name, unsigned char& type) {
    while (pos_ >= len_) {
      if (done_) return false;
      ssize_t n = ::getdents64(fd_, buf_, size_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done_ = true;
        return false;
      }
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    auto* e = reinterpret_cast<const dirent64*>(buf_ + pos_);
    pos_ += e->d_reclen;
    name = e->d_name;
    type = e->d_type;
    return true;
  }

 private:
  int fd_;
  char* buf_;
  size_t size_;
  size_t len_ = 0;
  size_t pos_ = 0;
  bool done_ = false;
};

bool isDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void parseNetTCPLine(std::string_view line, std::string_view protocol,
                     std::vector<ListenSocket>& out) {
  std::string_view fields[10];
  std::string_view rest = line;
  size_t n = 0;
  while (n < 10 && NextField(rest, fields[n])) ++n;
  if (n < 10 || fields[3] != "0A") return;
  size_t colon = fields[1].rfind(':');
  if (colon == std::string_view::npos) return;
  auto port = ParseHexUint32(fields[1].substr(colon + 1));
  if (!port) return;
  auto inode = ParseUint64(fields[9]);
  if (!inode) return;
  out.push_back(ListenSocket{static_cast<int64_t>(*port), std::string(protocol), *inode});
}

// The listening sockets of a table's rows after its header line, or the
// error that stopped the scanner (the rows before it are dropped).
[[nodiscard]] std::expected<std::vector<ListenSocket>, Error> parseNetTCPLines(
    LineScanner& scanner, std::string_view protocol) {
  std::vector<ListenSocket> out;
  std::string_view line;
  bool header = true;
  while (scanner.Next(line)) {
    if (header) {
      header = false;
      continue;
    }
    parseNetTCPLine(line, protocol, out);
  }
  if (scanner.Err()) return std::unexpected(*scanner.Err());
  return out;
}

// The process name from `<pid>/comm`, else `<pid>/cmdline`, under rootFd.
std::string readProcessNameAt(int rootFd, std::string_view pid) {
  std::string path;
  path.reserve(pid.size() + 9);
  path.append(pid).append("/comm");
  if (auto comm = ReadFileAt(rootFd, path)) {
    std::string_view trimmed = TrimSpace(*comm);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  path.resize(pid.size());
  path.append("/cmdline");
  auto fd = OpenForReadAt(rootFd, path);
  if (!fd) return {};
  // Only the first argument matters: read up to its NUL, not the whole line.
  std::string cmdline;
  char buf[4096];
  for (;;) {
    auto n = ReadSome(fd->Get(), path, buf, sizeof buf);
    if (!n) return {};
    if (*n == 0) break;
    const void* nul = std::memchr(buf, '\0', *n);
    if (nul != nullptr) {
      cmdline.append(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
      break;
    }
    cmdline.append(buf, *n);
  }
  return ProcessNameFrom({}, cmdline);
}

// Reads a link target longer than the stack buffer, up to 1 MiB. Errors:
// "readlink <name>: <cause>", "readlink <name>: target of 1 MiB or more".
[[nodiscard]] std::expected<std::string, Error> readLongLink(int dirFd, const char* name) {
  constexpr size_t kMaxTarget = 1u << 20;
  std::string out;
  size_t size = 256;
  for (;;) {
    out.resize(size);
    ssize_t n = ::readlinkat(dirFd, name, out.data(), size);
    if (n < 0) return std::unexpected(Error::FromErrno("readlink", name, errno));
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (size >= kMaxTarget) {
      return std::unexpected(Error(ErrorCode::kInvalidData,
                                   "readlink " + std::string(name) + ": target of 1 MiB or more"));
    }
    size *= 2;
  }
}

struct PortKey {
  int64_t port;
  std::string_view protocol;
  int64_t pid;
  bool operator==(const PortKey&) const = default;
};

struct PortKeyHash {
  size_t operator()(const PortKey& k) const {
    size_t h = std::hash<int64_t>()(k.port);
    h = h * 1000003u ^ std::hash<std::string_view>()(k.protocol);
    h = h * 1000003u ^ std::hash<int64_t>()(k.pid);
    return h;
  }
};

}  // namespace

const ProcInfo* SocketOwners::Find(uint64_t inode) const {
  auto it = ownerOf.find(inode);
  if (it == ownerOf.end() || it->second == kNoOwner) return nullptr;
  return &procs[it->second];
}

std::vector<ListenSocket> ParseNetTCPText(std::string_view text, std::string_view protocol) {
  // In memory and without a line limit the scanner cannot fail.
  LineScanner scanner(text, kMaxLineUnlimited);
  auto sockets = parseNetTCPLines(scanner, protocol);
  return sockets ? std::move(*sockets) : std::vector<ListenSocket>{};
}

std::optional<uint64_t> ParseSocketLink(std::string_view target) {
  if (target.size() < kSocketPrefix.size() + 1 || !target.starts_with(kSocketPrefix)) {
    return std::nullopt;
  }
  // Between the prefix and the closing bracket, the last character.
  return ParseUint64(target.substr(kSocketPrefix.size(), target.size() - kSocketPrefix.size() - 1));
}

std::string ProcessNameFrom(std::string_view comm, std::string_view cmdline) {
  std::string_view trimmed = TrimSpace(comm);
  if (!trimmed.empty()) return std::string(trimmed);
  cmdline = cmdline.substr(0, cmdline.find('\0'));
  if (cmdline.empty()) return {};
  while (!cmdline.empty() && cmdline.back() == '/') cmdline.remove_suffix(1);
  if (cmdline.empty()) return "/";
  size_t slash = cmdline.rfind('/');
  return std::string(slash == std::string_view::npos ? cmdline : cmdline.substr(slash + 1));
}

PortCollector::PortCollector(const std::filesystem::path& procRoot, ListenSocketSource sockets)
    : root_(procRoot.string()),
      tcpPath_((procRoot / "net" / "tcp").string()),
      tcp6Path_((procRoot / "net" / "tcp6").string()),
      sockets_(std::move(sockets)) {}

std::expected<std::vector<ListenSocket>, Error> PortCollector::ParseNetTCP(
    const std::string& path, std::string_view protocol) const {
  auto fd = OpenForRead(path);
  if (!fd) return std::unexpected(fd.error());
  // The table has no line limit; it is read in pieces rather than whole, and
  // in large pieces because the kernel writes it row by row on each read.
  LineScanner scanner(fd->Get(), path, kMaxLineUnlimited, 64 * 1024);
  return parseNetTCPLines(scanner, protocol);
}

std::vector<ListenSocket> PortCollector::ScanListenSockets() const {
  if (sockets_) {
    if (auto sockets = sockets_()) return std::move(*sockets);
  }
  std::vector<ListenSocket> sockets;
  if (auto v4 = ParseNetTCP(tcpPath_, "tcp")) sockets = std::move(*v4);
  if (auto v6 = ParseNetTCP(tcp6Path_, "tcp6")) {
    sockets.insert(sockets.end(), std::make_move_iterator(v6->begin()),
                   std::make_move_iterator(v6->end()));
  }
  return sockets;
}

SocketOwners PortCollector::BuildInodeMap(const std::vector<ListenSocket>& sockets) const {
  SocketOwners owners;
  owners.ownerOf.reserve(sockets.size());
  for (const ListenSocket& s : sockets) owners.ownerOf.try_emplace(s.inode, kNoOwner);
  size_t unowned = owners.ownerOf.size();
  if (unowned == 0) return owners;

  UniqueFd rootFd = openDirAt(AT_FDCWD, root_.c_str());
  if (!rootFd.Valid()) return owners;
  alignas(dirent64) char dirBuf[32 * 1024];

  std::vector<std::string> pids;
  pids.reserve(1024);
  {
    DirEntries entries(rootFd.Get(), dirBuf, sizeof dirBuf);
    const char* name;
    unsigned char type;
    while (entries.Next(name, type)) {
      if ((name[0] < '0' || name[0] > '9') && name[0] != '+' && name[0] != '-') continue;
      if (!ParseInt64(name)) continue;
      bool isDir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(rootFd.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) pids.emplace_back(name);
    }
  }
  std::sort(pids.begin(), pids.end());

  std::string path;
  std::string longLink;
  char link[64];
  for (const std::string& pid : pids) {
    path.assign(pid).append("/fd");
    UniqueFd fdDir = openDirAt(rootFd.Get(), path.c_str());
    if (!fdDir.Valid()) continue;  // another user's process, or one that has ended
    uint32_t self = kNoOwner;      // this process's index in owners.procs, once it owns something
    DirEntries entries(fdDir.Get(), dirBuf, sizeof dirBuf);
    const char* name;
    unsigned char type;
    while (entries.Next(name, type)) {
      if (isDot(name)) continue;
      ssize_t n = ::readlinkat(fdDir.Get(), name, link, sizeof link);
      // The kernel decides access to descriptor links per process: once one
      // is refused, so is every other of this process.
      if (n < 0 && errno == EACCES) break;
      if (n < static_cast<ssize_t>(kSocketPrefix.size() + 1)) continue;
      std::string_view target(link, static_cast<size_t>(n));
      if (!target.starts_with(kSocketPrefix)) continue;
      if (static_cast<size_t>(n) == sizeof link) {
        // Possibly cut short: read the whole target.
        auto whole = readLongLink(fdDir.Get(), name);
        if (!whole) continue;
        longLink = std::move(*whole);
        target = longLink;
      }
      auto inode = ParseSocketLink(target);
      if (!inode) continue;
      auto it = owners.ownerOf.find(*inode);
      if (it == owners.ownerOf.end() || it->second != kNoOwner) continue;
      if (self == kNoOwner) {
        self = static_cast<uint32_t>(owners.procs.size());
        owners.procs.push_back(ProcInfo{*ParseInt64(pid), readProcessNameAt(rootFd.Get(), pid)});
      }
      it->second = self;
      if (--unowned == 0) return owners;  // later processes cannot change any owner
    }
  }
  return owners;
}

std::string PortCollector::ReadProcessName(std::string_view pid) const {
  UniqueFd rootFd = openDirAt(AT_FDCWD, root_.c_str());
  if (!rootFd.Valid()) return {};
  return readProcessNameAt(rootFd.Get(), pid);
}

std::vector<model::PortStat> PortCollector::Collect() const {
  std::vector<ListenSocket> sockets = ScanListenSockets();
  std::vector<model::PortStat> ports;
  if (sockets.empty()) return ports;  // nothing listens: no process is looked at
  SocketOwners owners = BuildInodeMap(sockets);

  ports.reserve(sockets.size());
  std::unordered_set<PortKey, PortKeyHash> seen;
  seen.reserve(sockets.size());
  for (const ListenSocket& s : sockets) {
    const ProcInfo* owner = owners.Find(s.inode);
    int64_t pid = owner != nullptr ? owner->pid : 0;
    if (!seen.insert(PortKey{s.port, s.protocol, pid}).second) continue;
    model::PortStat stat;
    stat.port = s.port;
    stat.protocol = s.protocol;
    stat.pid = pid;
    if (owner != nullptr) stat.process = owner->name;
    ports.push_back(std::move(stat));
  }
  return ports;
}

void PortSection::Collect(const Context&, model::Report& report, std::vector<SectionFailure>&) {
  report.ports = collector_.Collect();
}

void PortSection::WriteJSON(json::Writer& w, const model::Report& report) const {
  model::WritePorts(w, report.ports);
}

}  // namespace vantu::collector
