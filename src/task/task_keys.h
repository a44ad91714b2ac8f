// task_keys.h: the JSON keys of the task protocol, side by side with the
// fields of task.h that they carry, so that field and wire name cannot drift
// apart. The poll decoder, the result writer, the development backend and
// vantu-task-sign use these.
#pragma once

#include <string_view>

namespace vantu::task::key {

// Task
inline constexpr std::string_view kTaskID = "task_id";       // taskId (Result too)
inline constexpr std::string_view kType = "type";            // type
inline constexpr std::string_view kCommand = "command";      // command
inline constexpr std::string_view kTimeout = "timeout";      // timeout
inline constexpr std::string_view kNonce = "nonce";          // nonce
inline constexpr std::string_view kExpires = "expires";      // expires
inline constexpr std::string_view kSignature = "signature";  // signature
// Result
inline constexpr std::string_view kExitCode = "exit_code";  // exitCode
inline constexpr std::string_view kResult = "result";       // result
inline constexpr std::string_view kStatus = "status";       // status
// The poll answer's envelope: {"code":0,"message":"ok","data":[tasks]}
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kData = "data";
// A new task handed to the backend's queue names the host whose agent is to
// poll it, beside the task fields.
inline constexpr std::string_view kHostname = "hostname";

}  // namespace vantu::task::key
