// logger.h: the agent's single line logger.
//
// Every line is "[vantu-agent] " + local date "2024/05/01" + " " + local time
// with microseconds "08:30:00.123456" + " " + the message, ended by a line
// feed that is added when the message lacks one. A line is written with one
// write call under a lock, so lines from several threads never interleave.
// There are no levels. Fatal variants write the line, then exit the process
// with status 1.
//
//   logger.Printf("上报失败: {}", err.Message());
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace vantu {

class Logger {
 public:
  // Receives each finished line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  static constexpr std::string_view kAgentPrefix = "[vantu-agent] ";

  // A logger writing to file descriptor `fd` (standard output by default).
  explicit Logger(int fd = 1, std::string prefix = std::string(kAgentPrefix));
  // A logger handing its lines to `sink` (used by tests).
  Logger(Sink sink, std::string prefix);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one message as one line.
  void Print(std::string_view message) EXCLUDES(mu_);
  // Formats with fmt and writes the result as one line.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  [[noreturn]] void Fatal(std::string_view message);
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string prefix_;
  Mutex mu_;
  // Called with mu_ held, so that lines never interleave.
  Sink sink_ GUARDED_BY(mu_);
};

}  // namespace vantu
