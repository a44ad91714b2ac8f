// codec.h: the JSON forms vantu-server reads and writes.
//
// Decoders are strict about types and lenient about presence: keys are matched
// exactly, a missing key or null leaves the field at zero or empty, and a
// value of the wrong JSON type (a string for a number, a fraction for an
// integer) fails the whole body. A report must moreover keep to the
// contract's schema (docs/openapi.yaml): no key its objects do not name,
// usage percentages from 0 to 100, sizes, loads, core counts and pids not
// negative, ports from 0 to 65535, a protocol of "tcp" or "tcp6", and a
// timestamp in RFC 3339 UTC with whole seconds. The other bodies ignore
// unknown keys. Each failure is kInvalidData with a short reason, the field
// first, fit for a 400 answer ("cpu.core_count: expected an integer",
// "ports[0].port: out of range 0 to 65535"). Nothing here throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store.h"

namespace vantu::server {

// The longest host name taken, as DNS allows.
inline constexpr size_t kMaxHostnameBytes = 253;

// The report body of POST /api/v1/agent/report; the host name must pass
// CheckHostname.
[[nodiscard]] std::expected<model::Report, Error> DecodeReport(std::string_view body);

// The result body of POST /api/v1/agent/tasks/{id}/result. task_id may be
// missing; when present it must equal `pathTaskID`.
[[nodiscard]] std::expected<TaskResult, Error> DecodeResult(std::string_view body,
                                                            std::string_view pathTaskID);

// The body of POST /api/v1/tasks: hostname and command required, type
// "command" (default) or "script", timeout whole seconds (default 0, none);
// nonce, expires and signature optional strings, kept as they are.
[[nodiscard]] std::expected<NewTask, Error> DecodeNewTask(std::string_view body);

// {"code":0,"message":"ok","data":[{"task_id","type","command","timeout"}...]},
// each task followed by the nonce, expires and signature it was queued with.
std::string EncodePollResponse(const std::vector<TaskRecord>& tasks);
// Where a page of hosts lies among all of them, in host name order.
struct HostPage {
  size_t Total = 0;   // hosts in all
  size_t Offset = 0;  // of the page's first
  size_t Limit = 0;   // the most a page holds
};

// {"hosts":[{"hostname","last_report_at","last_poll_at","reports",
//  "reports_received","report"}...],"total","offset","limit"}: reports is
// the history kept, the report the latest one.
std::string EncodeHosts(const std::vector<HostSnapshot>& hosts, const HostPage& page);
// {"task_id","hostname","type","command","timeout","state","created_at",
//  "dispatched_at","done_at","cancelled_at","lost_at","exit_code","status",
//  "result"}; the times are null until they happened, the last three until
// the result came back; "nonce", "expires" and "signature" follow "timeout"
// when the task was queued with them, "requeued_from" and "requeued_as"
// follow "lost_at" when it was queued again, and "events" (every state
// change: {"state","at"} and a "detail" where there is one) ends a task
// read with them.
std::string EncodeTask(const TaskRecord& task);
// {"tasks":[...]} with EncodeTask's objects.
std::string EncodeTasks(const std::vector<TaskRecord>& tasks);
// {"error":"<reason>"}
std::string EncodeError(std::string_view reason);

// "hostname: required" for an empty host name, "hostname: longer than 253
// bytes" for a longer one; kInvalidData.
[[nodiscard]] std::expected<void, Error> CheckHostname(std::string_view hostname);

// True when `type` is one the agent runs.
bool IsKnownTaskType(std::string_view type);

}  // namespace vantu::server
