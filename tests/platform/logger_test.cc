#include "platform/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantu {
namespace {

const std::regex kHeader(R"(^\[vantu-agent\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

TEST(LoggerTest, PrefixHeaderMessageAndOneNewline) {
  struct Case {
    std::string message;
    std::string want;  // the line after its header
  };
  const Case cases[] = {
      {"上报成功", "上报成功\n"},
      {"ends in a newline\n", "ends in a newline\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> lines;
    Logger logger([&](std::string_view line) { lines.emplace_back(line); },
                  std::string(Logger::kAgentPrefix));
    logger.Print(c.message);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, kHeader)) << lines[0];
    EXPECT_EQ(m.suffix(), c.want);
  }
}

// Lines far larger than a pipe's atomic write (PIPE_BUF, 4 KiB) from several
// threads at once: each reaches the descriptor whole, never mixed with another.
TEST(LoggerTest, LinesFromSeveralThreadsAreWrittenWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 50;
  constexpr size_t kMessageBytes = 100'000;
  std::string output;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        const std::string message(kMessageBytes, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) logger.Print(message);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int count = 0;
  size_t start = 0;
  while (start < output.size()) {
    const size_t nl = output.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = output.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kHeader)) << line.substr(0, 80);
    const std::string message = m.suffix();
    ASSERT_EQ(message.size(), kMessageBytes) << "line " << count;
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos) << "line " << count;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
}

}  // namespace
}  // namespace vantu
