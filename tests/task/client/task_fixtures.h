// task_fixtures.h: one task and the two poll bodies that carry it, shared by
// the decoder's and the client's tests.
#pragma once

#include <ostream>
#include <string>

#include "task/task.h"

namespace vantu::task {

inline bool operator==(const Task& a, const Task& b) {
  return a.taskId == b.taskId && a.type == b.type && a.command == b.command &&
         a.timeout == b.timeout;
}

inline void PrintTo(const Task& t, std::ostream* os) {
  *os << "{" << t.taskId << ", " << t.type << ", " << t.command << ", " << t.timeout << "}";
}

inline const Task kUptime{"t1", "command", "uptime", 30};
inline const std::string kEnvelope =
    R"({"code":0,"message":"ok","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})";
inline const std::string kBareArray =
    R"([{"task_id":"t1","type":"command","command":"uptime","timeout":30}])";

}  // namespace vantu::task
