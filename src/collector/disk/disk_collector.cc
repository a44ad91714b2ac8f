#include "collector/disk/disk_collector.h"

#include <sys/vfs.h>

#include <cerrno>
#include <unordered_set>

#include "collector/line_scanner.h"
#include "collector/unique_fd.h"

namespace vantu::collector {

namespace {

MountTable parseMountLines(LineScanner& scanner) {
  MountTable table;
  std::string_view line;
  while (scanner.Next(line)) {
    std::string_view rest = line;
    std::string_view device;
    std::string_view mountpoint;
    std::string_view fstype;
    if (!NextField(rest, device) || !NextField(rest, mountpoint) || !NextField(rest, fstype)) {
      continue;
    }
    table.rows.push_back(mount{std::string(device), unescapeMount(mountpoint), std::string(fstype)});
  }
  table.err = scanner.Err();
  return table;
}

}  // namespace

bool IsSupportedFSType(std::string_view fstype) {
  for (std::string_view t : supportedFSTypes) {
    if (t == fstype) return true;
  }
  return false;
}

MountTable ParseMounts(std::string_view text) {
  LineScanner scanner(text, kMountsLineLimit);
  return parseMountLines(scanner);
}

std::string unescapeMount(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "\\040") == 0) {
      out.push_back(' ');
      i += 4;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

double bytesToGB(uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

std::optional<FSBlocks> SystemStatFS(const std::string& mountpoint) {
  struct statfs st;
  int rc;
  do {
    rc = ::statfs(mountpoint.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return FSBlocks{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bfree),
                  static_cast<uint64_t>(st.f_bsize)};
}

DiskCollector::DiskCollector(std::filesystem::path procRoot, StatFSFunc statfsFunc)
    : mountsPath((procRoot / "mounts").string()), statfs(std::move(statfsFunc)) {}

MountTable DiskCollector::getMounts() const {
  auto fd = OpenForRead(mountsPath);
  if (!fd) return MountTable{{}, fd.error()};
  LineScanner scanner(fd->get(), mountsPath, kMountsLineLimit);
  return parseMountLines(scanner);
}

std::expected<std::vector<model::DiskStat>, Error> DiskCollector::Collect() const {
  MountTable table = getMounts();
  if (table.err) return std::unexpected(Error::Wrap("获取挂载点失败: %w", *table.err));

  std::vector<model::DiskStat> disks;
  disks.reserve(table.rows.size());
  std::unordered_set<std::string> seen;
  for (mount& row : table.rows) {
    if (!IsSupportedFSType(row.fstype)) continue;
    // Marked before the query, so a mount point that fails or is empty is
    // not tried again for a later row.
    if (!seen.insert(row.mountpoint).second) continue;
    auto fs = statfs(row.mountpoint);
    if (!fs) continue;
    uint64_t total = fs->blocks * fs->blockSize;
    if (total == 0) continue;
    uint64_t used = (fs->blocks - fs->freeBlocks) * fs->blockSize;
    model::DiskStat disk;
    disk.Mount = std::move(row.mountpoint);
    disk.Device = std::move(row.device);
    disk.TotalGB = bytesToGB(total);
    disk.UsedGB = bytesToGB(used);
    disk.UsagePercent = static_cast<double>(used) / static_cast<double>(total) * 100;
    disks.push_back(std::move(disk));
  }
  return disks;
}

}  // namespace vantu::collector
