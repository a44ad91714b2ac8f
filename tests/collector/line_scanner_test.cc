#include "collector/line_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/read_file.h"
#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

struct Scanned {
  std::vector<std::string> lines;
  std::string err;  // empty when the scan ended cleanly
};

Scanned scanText(std::string_view text, size_t limit) {
  Scanned out;
  LineScanner s(text, limit);
  std::string_view line;
  while (s.Next(line)) out.lines.emplace_back(line);
  if (s.Err()) out.err = s.Err()->Message();
  return out;
}

Scanned scanFile(const std::string& text, size_t limit) {
  testsupport::TempDir dir;
  dir.WriteFile("f", text);
  std::string path = (dir.path() / "f").string();
  auto fd = OpenForRead(path);
  EXPECT_TRUE(fd.has_value());
  Scanned out;
  LineScanner s(fd->Get(), path, limit);
  std::string_view line;
  while (s.Next(line)) out.lines.emplace_back(line);
  if (s.Err()) out.err = s.Err()->Message();
  return out;
}

TEST(LineScannerTest, SplitsLikeTheKernelFilesAreWritten) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"empty", "", {}},
      {"one line", "a\n", {"a"}},
      {"last line without feed", "a\nb", {"a", "b"}},
      {"CR before LF dropped", "a\r\nb\r\n", {"a", "b"}},
      {"CR on last line dropped", "a\r", {"a"}},
      {"CR inside kept", "a\rb\n", {"a\rb"}},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = scanText(row.text, kProcLineLimit);
    EXPECT_EQ(got.lines, row.lines);
    EXPECT_EQ(got.err, "");
    auto fromFile = scanFile(row.text, kProcLineLimit);
    EXPECT_EQ(fromFile.lines, row.lines);
    EXPECT_EQ(fromFile.err, "");
  }
}

// A line must fit the 64 KiB buffer together with its line feed: 65535
// bytes pass, 65536 stop the scan, with or without a feed after them; the
// error names the longest line that passes.
TEST(LineScannerTest, LineLimitBoundary) {
  const std::string ok(kProcLineLimit - 1, 'x');
  const std::string tooLong(kProcLineLimit, 'x');
  struct Row {
    const char* name;
    std::string text;
    size_t lines;
    bool fails;
  };
  const Row rows[] = {
      {"65535 and feed", "a\n" + ok + "\nb\n", 3, false},
      {"65535 at end", "a\n" + ok, 2, false},
      {"65536 and feed", "a\n" + tooLong + "\nb\n", 1, true},
      {"65536 at end", "a\n" + tooLong, 1, true},
      {"65535 plus CR", "a\n" + ok + "\r\n", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& got :
         {scanText(row.text, kProcLineLimit), scanFile(row.text, kProcLineLimit)}) {
      EXPECT_EQ(got.lines.size(), row.lines);
      EXPECT_EQ(got.err, row.fails ? "line longer than 65535 bytes" : "");
      if (!row.fails) {
        EXPECT_EQ(got.lines[1], ok);
      }
    }
  }
}

TEST(LineScannerTest, LongLinesAcrossReadsWhenUnlimited) {
  std::string big(300000, 'y');
  auto got = scanFile("h\n" + big + "\nz", kMaxLineUnlimited);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[1], big);
  EXPECT_EQ(got.lines[2], "z");
  EXPECT_EQ(got.err, "");
}

TEST(LineScannerTest, ReadErrorNamesTheFile) {
  testsupport::TempDir dir;
  std::string path = dir.path().string();
  auto fd = OpenForRead(path);  // a directory opens but does not read
  ASSERT_TRUE(fd.has_value());
  LineScanner s(fd->Get(), path, kProcLineLimit);
  std::string_view line;
  EXPECT_FALSE(s.Next(line));
  ASSERT_TRUE(s.Err().has_value());
  EXPECT_EQ(s.Err()->Message(), "read " + path + ": is a directory");
}

}  // namespace
}  // namespace vantu::collector
