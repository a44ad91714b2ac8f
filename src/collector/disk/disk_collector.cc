#include "collector/disk/disk_collector.h"

#include <sys/vfs.h>

#include <cerrno>
#include <unordered_set>

#include "collector/disk/statfs_helper.h"
#include "collector/line_scanner.h"
#include "collector/read_file.h"
#include "model/report_json.h"
#include "platform/text.h"

namespace vantu::collector {

namespace {

[[nodiscard]] std::expected<std::vector<Mount>, Error> parseMountLines(LineScanner& scanner) {
  std::vector<Mount> rows;
  std::string_view line;
  while (scanner.Next(line)) {
    std::string_view rest = line;
    std::string_view device;
    std::string_view mountpoint;
    std::string_view fstype;
    if (!NextField(rest, device) || !NextField(rest, mountpoint) || !NextField(rest, fstype)) {
      continue;
    }
    rows.push_back(Mount{std::string(device), UnescapeMount(mountpoint), std::string(fstype)});
  }
  if (scanner.Err()) return std::unexpected(*scanner.Err());
  return rows;
}

}  // namespace

bool IsSupportedFSType(std::string_view fstype) {
  for (std::string_view t : kSupportedFSTypes) {
    if (t == fstype) return true;
  }
  return false;
}

std::expected<std::vector<Mount>, Error> ParseMounts(std::string_view text) {
  LineScanner scanner(text, kMountsLineLimit);
  return parseMountLines(scanner);
}

std::string UnescapeMount(std::string_view text) {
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

double BytesToGB(uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

std::expected<FSBlocks, Error> SystemStatFS(const std::string& mountpoint) {
  struct statfs st;
  int rc;
  do {
    rc = ::statfs(mountpoint.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(Error::FromErrno("statfs", mountpoint, errno));
  return FSBlocks{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bfree),
                  static_cast<uint64_t>(st.f_bsize)};
}

DiskCollector::DiskCollector(const std::filesystem::path& procRoot, StatFSFunc statfsFunc)
    : mountsPath_((procRoot / "mounts").string()), statfs_(std::move(statfsFunc)) {}

DiskCollector::DiskCollector(const std::filesystem::path& procRoot,
                             std::shared_ptr<StatFSHelper> helper, std::chrono::milliseconds budget)
    : mountsPath_((procRoot / "mounts").string()), helper_(std::move(helper)), budget_(budget) {}

std::expected<std::vector<Mount>, Error> DiskCollector::getMounts() const {
  auto fd = OpenForRead(mountsPath_);
  if (!fd) return std::unexpected(fd.error());
  LineScanner scanner(fd->Get(), mountsPath_, kMountsLineLimit);
  return parseMountLines(scanner);
}

std::expected<std::vector<model::DiskStat>, Error> DiskCollector::Collect() const {
  return Collect(Context::Background(), nullptr);
}

std::expected<std::vector<model::DiskStat>, Error> DiskCollector::Collect(
    const Context& ctx, std::vector<Error>* unanswered) const {
  auto rows = getMounts();
  if (!rows) return std::unexpected(Error::Wrap("获取挂载点失败", rows.error()));

  const auto deadline = std::chrono::steady_clock::now() + budget_;
  bool outOfTime = false;
  auto leaveOut = [unanswered](Error e) {
    if (unanswered) unanswered->push_back(std::move(e));
  };
  std::vector<model::DiskStat> disks;
  disks.reserve(rows->size());
  std::unordered_set<std::string> seen;
  for (Mount& row : *rows) {
    if (!IsSupportedFSType(row.fstype)) continue;
    // Marked before the query, so a mount point that fails or is empty is
    // not tried again for a later row.
    if (!seen.insert(row.mountpoint).second) continue;
    std::expected<FSBlocks, Error> fs;
    if (!helper_) {
      fs = statfs_(row.mountpoint);
    } else {
      if (ctx.Done()) break;
      if (outOfTime || std::chrono::steady_clock::now() >= deadline) {
        outOfTime = true;
        leaveOut(Error(ErrorCode::kDeadlineExceeded, "statfs " + row.mountpoint +
                                                         ": not asked, no time left of " +
                                                         FormatDuration(budget_)));
        continue;
      }
      auto answer = helper_->Ask(ctx, row.mountpoint, deadline);
      if (!answer) {
        if (ctx.Done()) break;
        if (answer.error().Code() == ErrorCode::kDeadlineExceeded) {
          outOfTime = true;
          leaveOut(
              Error(ErrorCode::kDeadlineExceeded,
                    "statfs " + row.mountpoint + ": no answer within " + FormatDuration(budget_)));
        } else {
          leaveOut(answer.error());
        }
        continue;
      }
      fs = std::move(*answer);
    }
    if (!fs) continue;
    uint64_t total = fs->blocks * fs->blockSize;
    if (total == 0) continue;
    uint64_t used = (fs->blocks - fs->freeBlocks) * fs->blockSize;
    model::DiskStat disk;
    disk.mount = std::move(row.mountpoint);
    disk.device = std::move(row.device);
    disk.totalGB = BytesToGB(total);
    disk.usedGB = BytesToGB(used);
    disk.usagePercent = static_cast<double>(used) / static_cast<double>(total) * 100;
    disks.push_back(std::move(disk));
  }
  return disks;
}

void DiskSection::Collect(const Context& ctx, model::Report& report,
                          std::vector<SectionFailure>& failures) {
  std::vector<Error> unanswered;
  auto disks = collector_.Collect(ctx, &unanswered);
  for (const Error& e : unanswered) failures.push_back(Failure("磁盘采集异常: ", e));
  if (disks) {
    report.disks = std::move(*disks);
  } else {
    failures.push_back(Failure("磁盘采集异常: ", disks.error()));
  }
}

void DiskSection::WriteJSON(json::Writer& w, const model::Report& report) const {
  model::WriteDisks(w, report.disks);
}

}  // namespace vantu::collector
