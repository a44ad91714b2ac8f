// captured_log.h: an agent Logger whose lines are kept in memory, without the
// "[vantu-agent] date time " header, for tests that check log texts, and the
// same split for the output of a run of the agent binary.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.h"

namespace vantu::testsupport {

// "[vantu-agent] 2024/05/01 08:30:00.123456 " is 41 bytes.
inline constexpr size_t kLogHeaderBytes = 41;

// The message of one agent log line: the line without its header.
inline std::string LogMessage(std::string_view line) {
  return std::string(line.substr(std::min(line.size(), kLogHeaderBytes)));
}

// The messages of the agent log lines in `output` (what a run of the agent
// wrote on standard output or standard error), in order. A line without the
// "[vantu-agent] date time " header, or a last line without its newline, is
// a failure of the calling test.
std::vector<std::string> LogMessages(std::string_view output);

class CapturedLog {
 public:
  Logger& logger() { return logger_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until at least n lines were written; false after `timeout`.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  Logger logger_{[this](std::string_view line) {
                   std::lock_guard lock(mu_);
                   std::string msg = LogMessage(line);
                   if (!msg.empty() && msg.back() == '\n') msg.pop_back();
                   lines_.push_back(std::move(msg));
                   cv_.notify_all();
                 },
                 std::string(Logger::kAgentPrefix)};
};

}  // namespace vantu::testsupport
