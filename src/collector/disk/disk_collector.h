// disk_collector.h: the disk list of a report: size and fill of each mounted
// file system of a known disk type, one row per mount point, in mount-table
// order.
//
// It reads /proc/mounts under the proc root and calls statfs on each listed
// mount point. Called directly (the statfs function given), a call blocks as
// long as its file system takes to answer, and Collect may be called from
// any thread. With a StatFSHelper (the agent's) the calls run in the helper
// within a deadline for the whole report; one Collect at a time then.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/section.h"
#include "model/report.h"
#include "platform/context.h"
#include "platform/error.h"

namespace vantu::collector {

class StatFSHelper;

// File-system types reported as disks; matched exactly, case-sensitively.
inline constexpr std::array<std::string_view, 16> kSupportedFSTypes = {
    "ext2",  "ext3", "ext4", "xfs",   "btrfs", "zfs", "apfs",     "hfs",
    "exfat", "ntfs", "vfat", "fat32", "f2fs",  "jfs", "reiserfs", "ufs"};

bool IsSupportedFSType(std::string_view fstype);

// One row of the mount table.
struct Mount {
  std::string device;
  std::string mountpoint;  // with \040 decoded to a space
  std::string fstype;
};

// Parses the text of /proc/mounts: rows with fewer than three fields are
// skipped. A line of 1 MiB or more fails the whole table with
// "line longer than 1048575 bytes" (kInvalidData); the rows before it are
// not kept, since no caller lists disks from a table read in part.
[[nodiscard]] std::expected<std::vector<Mount>, Error> ParseMounts(std::string_view text);

// `text` with each \040 replaced by a space; no other escape is decoded.
std::string UnescapeMount(std::string_view text);

// Bytes to gibibytes.
double BytesToGB(uint64_t bytes);

// The block counts statfs gives for a file system.
struct FSBlocks {
  uint64_t blocks = 0;      // f_blocks
  uint64_t freeBlocks = 0;  // f_bfree, including blocks reserved for root
  uint64_t blockSize = 0;   // f_bsize
};

// Queries the file system mounted at a path.
using StatFSFunc = std::function<std::expected<FSBlocks, Error>(const std::string& mountpoint)>;

// The statfs system call. Error: "statfs <mountpoint>: <cause>", with the code
// of the errno (kNotFound for a vanished mount point, kPermissionDenied).
[[nodiscard]] std::expected<FSBlocks, Error> SystemStatFS(const std::string& mountpoint);

class DiskCollector {
 public:
  // How long one Collect waits for the helper's answers, all told.
  static constexpr std::chrono::milliseconds kStatFSBudget{5000};

  // `statfs` is replaceable so that tests can give exact block counts.
  explicit DiskCollector(const std::filesystem::path& procRoot = "/proc",
                         StatFSFunc statfs = SystemStatFS);
  // The statfs calls go through `helper`, whose answers one Collect waits
  // for `budget` in all.
  DiskCollector(const std::filesystem::path& procRoot, std::shared_ptr<StatFSHelper> helper,
                std::chrono::milliseconds budget = kStatFSBudget);

  // The disks, possibly none. Fails with "获取挂载点失败: " followed by the
  // cause's text when /proc/mounts cannot be read whole; mount points that
  // cannot be queried or have size 0 are skipped.
  [[nodiscard]] std::expected<std::vector<model::DiskStat>, Error> Collect() const;
  // As Collect(); through a helper, a mount point that has no answer is left
  // out and its error added to *unanswered: kDeadlineExceeded "statfs
  // <mountpoint>: no answer within 5s" when the budget ran out during its
  // call, the same for each mount point still to be asked then ("…: not
  // asked, no time left of 5s"), kUnavailable "statfs <mountpoint>: an
  // earlier call has not returned" while a call of an earlier Collect is
  // stuck, or the helper's failure to take the call. Once ctx has ended no
  // more mount points are asked (the report is not going anywhere).
  [[nodiscard]] std::expected<std::vector<model::DiskStat>, Error> Collect(
      const Context& ctx, std::vector<Error>* unanswered) const;

 private:
  // The rows of /proc/mounts; the open or read error unchanged.
  [[nodiscard]] std::expected<std::vector<Mount>, Error> getMounts() const;

  std::string mountsPath_;
  StatFSFunc statfs_;
  std::shared_ptr<StatFSHelper> helper_;
  std::chrono::milliseconds budget_{kStatFSBudget};
};

// The report's "disks" section ("disk" for vantu-collect). Each mount point
// left without an answer, then a failure to read the mount table, is logged
// as "磁盘采集异常: " followed by the error's text; the latter leaves the list
// absent (null).
class DiskSection final : public Section {
 public:
  explicit DiskSection(DiskCollector collector) : collector_(std::move(collector)) {}

  [[nodiscard]] std::string_view Name() const override { return "disk"; }
  void Collect(const Context& ctx, model::Report& report,
               std::vector<SectionFailure>& failures) override;
  void WriteJSON(json::Writer& w, const model::Report& report) const override;

 private:
  DiskCollector collector_;
};

}  // namespace vantu::collector
