// task.h: one task sent by the backend and the outcome of one task.
#pragma once

#include <cstdint>
#include <string>

namespace vantu::task {

// A text field of a signed task. The decoder never fails on it: an agent
// without a signing policy ignores these fields whatever they hold, one with
// a policy refuses a task whose field is missing or not a string.
struct LooseText {
  enum class Kind { kAbsent, kText, kOtherType };  // kAbsent also for null
  Kind kind = Kind::kAbsent;
  std::string text;  // for kText
};

struct Task {
  std::string taskId;     // task_id
  std::string type;       // type: "script" or "command"; anything else is refused
  std::string command;    // command: the script text or the command line
  int64_t timeout = 0;    // timeout: seconds; 0 or less means none
  LooseText nonce{};      // nonce: the signer's one-time text
  LooseText expires{};    // expires: RFC 3339 time after which the signature is void
  LooseText signature{};  // signature: the armored text of ssh-keygen -Y sign
};

struct Result {
  std::string taskId;    // task_id
  int64_t exitCode = 0;  // exit_code: the exit status, or -1
  std::string result;    // result: the captured output or a message
  std::string status;    // status: "success", "failed" or "timeout"
};

}  // namespace vantu::task
