#include "collector/disk/disk_collector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

TEST(MountsParseTest, RowsAndEscapes) {
  auto t = ParseMounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "short row\n"
      "\n"
      "/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\r\n"
      "/dev/sdc1 /mnt/tab\\011dir ext4 rw 0 0\n"
      "/dev/sdd1 /a\\040\\040b\\04 vfat");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[0].device, "/dev/sda1");
  EXPECT_EQ((*t)[0].mountpoint, "/");
  EXPECT_EQ((*t)[0].fstype, "ext4");
  EXPECT_EQ((*t)[1].mountpoint, "/mnt/my disk");
  EXPECT_EQ((*t)[1].fstype, "xfs");
  EXPECT_EQ((*t)[2].mountpoint, "/mnt/tab\\011dir");
  EXPECT_EQ((*t)[3].mountpoint, "/a  b\\04");
  EXPECT_EQ((*t)[3].fstype, "vfat");
}

TEST(MountsParseTest, LineLimitIsOneMiB) {
  std::string ok(1024 * 1024 - 1, 'x');
  auto fits = ParseMounts("a / ext4\n" + ok + "\nb /b ext4\n");
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->size(), 2u);

  auto over = ParseMounts("a / ext4\n" + ok + "x\nb /b ext4\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "line longer than 1048575 bytes");
  EXPECT_EQ(over.error().Code(), ErrorCode::kInvalidData);
}

TEST(DiskHelpersTest, Conversions) {
  EXPECT_EQ(BytesToGB(1073741824), 1);
  EXPECT_EQ(BytesToGB(0), 0);
  EXPECT_EQ(UnescapeMount("\\040"), " ");
  EXPECT_EQ(UnescapeMount("\\\\040"), "\\ ");
  EXPECT_EQ(UnescapeMount("\\134"), "\\134");
  for (std::string_view t :
       {"tmpfs", "overlay", "proc", "sysfs", "cgroup2", "fuseblk", "EXT4", "ext4 "}) {
    EXPECT_FALSE(IsSupportedFSType(t)) << t;
  }
  for (std::string_view t : kSupportedFSTypes) EXPECT_TRUE(IsSupportedFSType(t)) << t;
}

// A statfs stand-in with fixed answers that records what was asked.
struct FakeStatFS {
  std::map<std::string, FSBlocks> answers;
  std::vector<std::string> asked;
  StatFSFunc func() {
    return [this](const std::string& path) -> std::expected<FSBlocks, Error> {
      asked.push_back(path);
      auto it = answers.find(path);
      if (it == answers.end()) return std::unexpected(Error::FromErrno("statfs", path, ENOENT));
      return it->second;
    };
  }
};

TEST(DiskCollectorTest, RowsKeptAndSkipped) {
  testsupport::TempDir dir;
  dir.WriteFile("mounts",
                "/dev/sda1 / ext4 rw 0 0\n"
                "tmpfs /run tmpfs rw 0 0\n"
                "overlay /var/lib/docker overlay rw 0 0\n"
                "proc /proc proc rw 0 0\n"
                "sysfs /sys sysfs rw 0 0\n"
                "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
                "/dev/fuse /mnt/fuse fuseblk rw 0 0\n"
                "/dev/sdb1 /data xfs rw 0 0\n"
                "/dev/sdc1 /data btrfs rw 0 0\n"   // stacked: listed once, first device
                "/dev/sda1 /bind ext4 rw 0 0\n"    // bind mount: listed again
                "/dev/gone /gone ext4 rw 0 0\n"    // statfs fails
                "/dev/gone2 /gone ext4 rw 0 0\n"   // not tried again
                "/dev/zero /empty vfat rw 0 0\n"   // size 0
                "/dev/zero2 /empty vfat rw 0 0\n"  // not tried again
                "/dev/sdd1 /mnt/my\\040disk exfat rw 0 0\n");
  FakeStatFS fs;
  const FSBlocks fourGiB{1048576, 262144, 4096};
  fs.answers = {{"/", fourGiB},
                {"/data", {2097152, 2097152, 512}},
                {"/bind", fourGiB},
                {"/empty", {0, 0, 4096}},
                {"/mnt/my disk", {1, 0, 1073741824}}};
  auto got = DiskCollector(dir.path(), fs.func()).Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);

  const model::DiskStat& root = (*got)[0];
  EXPECT_EQ(root.mount, "/");
  EXPECT_EQ(root.device, "/dev/sda1");
  EXPECT_DOUBLE_EQ(root.totalGB, 4);
  EXPECT_DOUBLE_EQ(root.usedGB, 3);
  EXPECT_DOUBLE_EQ(root.usagePercent, 75);

  EXPECT_EQ((*got)[1].mount, "/data");
  EXPECT_EQ((*got)[1].device, "/dev/sdb1");
  EXPECT_DOUBLE_EQ((*got)[1].totalGB, 1);
  EXPECT_DOUBLE_EQ((*got)[1].usedGB, 0);
  EXPECT_DOUBLE_EQ((*got)[1].usagePercent, 0);

  EXPECT_EQ((*got)[2].mount, "/bind");
  EXPECT_EQ((*got)[2].device, "/dev/sda1");
  EXPECT_EQ((*got)[3].mount, "/mnt/my disk");
  EXPECT_DOUBLE_EQ((*got)[3].usagePercent, 100);

  const std::vector<std::string> asked = {"/", "/data", "/bind", "/gone", "/empty", "/mnt/my disk"};
  EXPECT_EQ(fs.asked, asked);
}

TEST(DiskCollectorTest, ByteCountsWrapInSixtyFourBits) {
  testsupport::TempDir dir;
  dir.WriteFile("mounts", "/dev/x /x ext4 rw 0 0\n");
  FakeStatFS fs;
  // free above total: used wraps around rather than going negative
  fs.answers = {{"/x", {2, 3, 1073741824}}};
  auto got = DiskCollector(dir.path(), fs.func()).Collect();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_DOUBLE_EQ((*got)[0].usedGB, BytesToGB(uint64_t(-1) * 1073741824ull));
}

TEST(DiskCollectorTest, NoSupportedFileSystemIsAnEmptyList) {
  testsupport::TempDir dir;
  dir.WriteFile("mounts", "tmpfs /run tmpfs rw 0 0\noverlay / overlay rw 0 0\n");
  auto got = DiskCollector(dir.path()).Collect();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(DiskCollectorTest, RealStatFSOnFixtureMountPoints) {
  testsupport::TempDir dir;
  dir.MakeDir("my disk");
  dir.MakeDir("tab\tdir");
  const std::string base = dir.path().string();
  dir.WriteFile("mounts", "/dev/x " + base + "/my\\040disk ext4 rw 0 0\n" + "/dev/y " + base +
                              "/tab\\011dir ext4 rw 0 0\n" + "/dev/z " + base +
                              "/missing ext4 rw 0 0\n");
  auto got = DiskCollector(dir.path()).Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].mount, base + "/my disk");
  EXPECT_EQ((*got)[0].device, "/dev/x");
  EXPECT_GT((*got)[0].totalGB, 0);
  EXPECT_LE((*got)[0].usedGB, (*got)[0].totalGB);
}

TEST(DiskCollectorTest, Errors) {
  testsupport::TempDir dir;
  auto missing = DiskCollector(dir.path()).Collect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "获取挂载点失败: open " + (dir.path() / "mounts").string() +
                                           ": no such file or directory");

  dir.WriteFile("mounts", "/dev/sda1 / ext4 rw 0 0\n" + std::string(1024 * 1024, 'x') + "\n");
  auto tooLong = DiskCollector(dir.path()).Collect();
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "获取挂载点失败: line longer than 1048575 bytes");
}

TEST(DiskCollectorLiveTest, PlausibleOnThisHost) {
  auto got = DiskCollector().Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (const model::DiskStat& d : *got) {
    SCOPED_TRACE(d.mount);
    EXPECT_FALSE(d.mount.empty());
    EXPECT_FALSE(d.device.empty());
    EXPECT_GT(d.totalGB, 0);
    EXPECT_LE(d.usedGB, d.totalGB);
    EXPECT_GE(d.usagePercent, 0);
    EXPECT_LE(d.usagePercent, 100);
  }
}

}  // namespace
}  // namespace vantu::collector
