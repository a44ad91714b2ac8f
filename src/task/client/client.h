// client.h: the backend's two task endpoints, the poll and the result upload.
//
// A Client is made once by the task worker and used from that one thread.
// Both operations block until the backend answers, the request's 10 s limit
// passes or the context ends; cancelling the context aborts a request in
// flight. Neither retries. They log nothing themselves: every failure is
// returned to the caller.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/http_client.h"
#include "task/task.h"

namespace vantu::task {

class Client {
 public:
  // At most this much of an error answer's body goes into the error text
  // (and is read at all, but for a short rest that keeps the connection).
  static constexpr std::size_t kMaxErrorBodyBytes = 512;
  // A poll answer's body longer than this is refused, without reading
  // further: ample for any list of tasks, and the bound on what one poll
  // holds however long the backend (or a broken proxy) goes on sending.
  static constexpr std::size_t kMaxPollBodyBytes = 64 << 20;

  // `server` is the backend base address (every trailing "/" is dropped);
  // `token` the bearer token, possibly empty; `hostname` the host name sent
  // with each poll; `httpClient` the client every request goes through, with
  // its pool and time limit (the agent's shares the process-wide pool and
  // allows 10 s per request).
  Client(std::string_view server, std::string token, std::string hostname, http::Client httpClient);

  // The tasks pending for this host: GET server/api/v1/agent/tasks/poll?hostname=…
  // An answer 204, or 2xx with an empty or blank body, means none. Errors:
  // the context's own error when it has already ended; otherwise one whose
  // text is a prefix followed by the cause's text, wrapping the cause:
  // "构造轮询请求失败: " (the request could not be made), "轮询请求失败: " (the
  // transfer failed), "读取轮询响应失败: " (the body could not be read whole,
  // also for a body over kMaxPollBodyBytes: `Get "URL": response body larger
  // than 67108864 bytes`); DecodePollBody's error ("解析轮询响应失败: " and the
  // reason); or, for a status other than 2xx, "轮询响应异常: HTTP <status>,
  // body=<at most 512 bytes of the body>".
  [[nodiscard]] std::expected<std::vector<Task>, Error> Poll(const Context& ctx) const;

  // Sends one result: POST server/api/v1/agent/tasks/{task_id}/result with
  // {"task_id","exit_code","result","status"}, the bytes of EncodeResult,
  // written as they are sent: the result text is escaped straight from
  // `result`, never copied whole. Any 2xx answer is success; the answer's
  // body is not kept (one past a few KiB cuts the connection).
  // Errors: the context's own error when it has already ended; otherwise
  // "序列化任务结果失败: ", "构造回传请求失败: " or "回传请求失败: " followed by
  // the cause's text (wrapping it), or "回传响应异常: HTTP <status>" for a
  // status other than 2xx.
  [[nodiscard]] std::expected<void, Error> Submit(const Context& ctx, const Result& result) const;

  // Sets Content-Type and Accept "application/json", User-Agent
  // http::kUserAgent ("vantu-agent/1.0") and, only with a non-empty token, Authorization
  // "Bearer <token>".
  void AttachHeaders(http::Request& request) const;

 private:
  std::string server_;
  std::string token_;
  std::string hostname_;
  http::Client httpClient_;
};

// The JSON body of a result, whole: the bytes Submit sends (keys task_id,
// exit_code, result, status in that order, compact). Fails only if the
// writer does.
[[nodiscard]] std::expected<std::string, Error> EncodeResult(const Result& result);

}  // namespace vantu::task
