// Any poll answer body: decoding never crashes, and every text it yields is
// valid UTF-8 (invalid bytes read as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "task/client/poll_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto tasks = vantu::task::DecodePollBody(body);
  if (!tasks) {
    vantu::fuzz::Check(tasks.error().Message().starts_with("解析轮询响应失败: "), "error wording");
    return 0;
  }
  for (const auto& t : *tasks) {
    vantu::fuzz::Check(vantu::fuzz::IsValidUTF8(t.taskId), "task_id is UTF-8");
    vantu::fuzz::Check(vantu::fuzz::IsValidUTF8(t.type), "type is UTF-8");
    vantu::fuzz::Check(vantu::fuzz::IsValidUTF8(t.command), "command is UTF-8");
  }
  // The two shapes on their own must not crash either.
  (void)vantu::task::DecodePollResponse(body);
  (void)vantu::task::DecodeTaskList(body);
  return 0;
}
