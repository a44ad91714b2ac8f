#include "codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "audit.h"
#include "model/report_keys.h"
#include "platform/time_format.h"
#include "task/task_keys.h"

namespace vantu::server {
namespace {

namespace rk = model::key;
namespace tk = task::key;

using json = nlohmann::ordered_json;  // keys in the order written

Error invalid(std::string reason) { return Error(ErrorCode::kInvalidData, std::move(reason)); }

std::string dump(const json& value) {
  // Texts the server did not parse itself (form fields) may hold bytes that
  // are not UTF-8; they are written as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<json, Error> parseBody(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    // The parser quotes what it last read, which can be most of the body.
    constexpr size_t kMaxReason = 200;
    std::string reason = fmt::format("malformed JSON: {}", e.what());
    if (reason.size() > kMaxReason) {
      reason.resize(kMaxReason);
      reason += "...";
    }
    return std::unexpected(invalid(std::move(reason)));
  }
}

// Field readers: null or missing leaves `out` unchanged.
std::expected<void, Error> readString(const json& obj, std::string_view key, std::string_view path,
                                      std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (!it->is_string()) {
    return std::unexpected(invalid(fmt::format("{}{}: expected a string", path, key)));
  }
  out = it->get<std::string>();
  return {};
}

// As readString, for a field whose presence matters: a string, even an
// empty one, is kept; null or missing leaves `out` absent.
std::expected<void, Error> readOptionalString(const json& obj, std::string_view key,
                                              std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (!it->is_string()) {
    return std::unexpected(invalid(fmt::format("{}: expected a string", key)));
  }
  out = it->get<std::string>();
  return {};
}

std::expected<void, Error> readDouble(const json& obj, std::string_view key, std::string_view path,
                                      double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (!it->is_number()) {
    return std::unexpected(invalid(fmt::format("{}{}: expected a number", path, key)));
  }
  out = it->get<double>();
  return {};
}

std::expected<void, Error> readInt(const json& obj, std::string_view key, std::string_view path,
                                   int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(invalid(fmt::format("{}{}: out of range", path, key)));
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (!it->is_number_integer()) {
    return std::unexpected(invalid(fmt::format("{}{}: expected an integer", path, key)));
  }
  out = it->get<int64_t>();
  return {};
}

// The object under `key`, nullptr when missing or null.
std::expected<const json*, Error> readObject(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  if (!it->is_object()) {
    return std::unexpected(invalid(fmt::format("{}: expected an object", key)));
  }
  return &*it;
}

#define VANTU_TRY(expr)                   \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return std::unexpected(r_.error()); \
    }                                     \
  } while (0)

// The contract's bounds on a number already read: `what` names the field
// ("cpu.usage_percent").
std::expected<void, Error> checkRange(double v, double min, double max, std::string_view path,
                                      std::string_view key) {
  if (v < min || v > max) {
    if (max == std::numeric_limits<double>::infinity()) {
      return std::unexpected(invalid(fmt::format("{}{}: must not be negative", path, key)));
    }
    return std::unexpected(
        invalid(fmt::format("{}{}: out of range {} to {}", path, key, min, max)));
  }
  return {};
}

constexpr double kNoMax = std::numeric_limits<double>::infinity();

std::expected<void, Error> readPercent(const json& obj, std::string_view key, std::string_view path,
                                       double& out) {
  VANTU_TRY(readDouble(obj, key, path, out));
  return checkRange(out, 0, 100, path, key);
}

std::expected<void, Error> readNonNegative(const json& obj, std::string_view key,
                                           std::string_view path, double& out) {
  VANTU_TRY(readDouble(obj, key, path, out));
  return checkRange(out, 0, kNoMax, path, key);
}

std::expected<void, Error> readNonNegative(const json& obj, std::string_view key,
                                           std::string_view path, int64_t& out) {
  VANTU_TRY(readInt(obj, key, path, out));
  return checkRange(static_cast<double>(out), 0, kNoMax, path, key);
}

// Refuses a key the object's schema does not name, and one it requires that
// is missing (the schema requires every key it names; the agent sends them
// all, null where a list could not be read).
std::expected<void, Error> onlyKeys(const json& obj, std::string_view path,
                                    std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return std::unexpected(invalid(fmt::format("{}{}: unknown key", path, key)));
    }
  }
  for (std::string_view key : known) {
    if (!obj.contains(key)) {
      return std::unexpected(invalid(fmt::format("{}{}: required", path, key)));
    }
  }
  return {};
}

// UTC in RFC 3339 with whole seconds and a trailing Z, as the agent stamps
// its reports: "2024-05-01T08:30:00Z", each field in its range.
bool isReportTimestamp(std::string_view t) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kForm.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kForm[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kForm[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // 60: a leap second, which RFC 3339 allows.
  return num(11, 2) <= 23 && num(14, 2) <= 59 && num(17, 2) <= 60;
}

std::expected<void, Error> decodeCPU(const json& obj, model::CPUStat& cpu) {
  VANTU_TRY(onlyKeys(obj, "cpu.",
                     {rk::kUsagePercent, rk::kCoreCount, rk::kLoad1, rk::kLoad5, rk::kLoad15}));
  VANTU_TRY(readPercent(obj, rk::kUsagePercent, "cpu.", cpu.usagePercent));
  VANTU_TRY(readNonNegative(obj, rk::kCoreCount, "cpu.", cpu.coreCount));
  VANTU_TRY(readNonNegative(obj, rk::kLoad1, "cpu.", cpu.load1));
  VANTU_TRY(readNonNegative(obj, rk::kLoad5, "cpu.", cpu.load5));
  VANTU_TRY(readNonNegative(obj, rk::kLoad15, "cpu.", cpu.load15));
  return {};
}

std::expected<void, Error> decodeMemory(const json& obj, model::MemoryStat& mem) {
  VANTU_TRY(
      onlyKeys(obj, "memory.", {rk::kTotalGB, rk::kUsedGB, rk::kCachedGB, rk::kUsagePercent}));
  VANTU_TRY(readNonNegative(obj, rk::kTotalGB, "memory.", mem.totalGB));
  VANTU_TRY(readNonNegative(obj, rk::kUsedGB, "memory.", mem.usedGB));
  VANTU_TRY(readNonNegative(obj, rk::kCachedGB, "memory.", mem.cachedGB));
  VANTU_TRY(readPercent(obj, rk::kUsagePercent, "memory.", mem.usagePercent));
  return {};
}

// Reads the array under `key` (null or missing leaves `out` absent), each
// element an object decoded by `decode`.
template <typename T, typename Decode>
std::expected<void, Error> readList(const json& obj, std::string_view key,
                                    std::optional<std::vector<T>>& out, Decode decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return {};
  }
  if (!it->is_array()) {
    return std::unexpected(invalid(fmt::format("{}: expected an array", key)));
  }
  std::vector<T> items;
  items.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const json& element = (*it)[i];
    std::string path = fmt::format("{}[{}].", key, i);
    if (!element.is_object()) {
      return std::unexpected(invalid(fmt::format("{}[{}]: expected an object", key, i)));
    }
    T item;
    VANTU_TRY(decode(element, path, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

std::expected<void, Error> decodeDisk(const json& obj, std::string_view path, model::DiskStat& d) {
  VANTU_TRY(
      onlyKeys(obj, path, {rk::kMount, rk::kDevice, rk::kTotalGB, rk::kUsedGB, rk::kUsagePercent}));
  VANTU_TRY(readString(obj, rk::kMount, path, d.mount));
  VANTU_TRY(readString(obj, rk::kDevice, path, d.device));
  VANTU_TRY(readNonNegative(obj, rk::kTotalGB, path, d.totalGB));
  VANTU_TRY(readNonNegative(obj, rk::kUsedGB, path, d.usedGB));
  VANTU_TRY(readPercent(obj, rk::kUsagePercent, path, d.usagePercent));
  return {};
}

std::expected<void, Error> decodePort(const json& obj, std::string_view path, model::PortStat& p) {
  VANTU_TRY(onlyKeys(obj, path, {rk::kPort, rk::kProtocol, rk::kProcess, rk::kPID}));
  VANTU_TRY(readInt(obj, rk::kPort, path, p.port));
  if (p.port < 0 || p.port > 65535) {
    return std::unexpected(invalid(fmt::format("{}{}: out of range 0 to 65535", path, rk::kPort)));
  }
  VANTU_TRY(readString(obj, rk::kProtocol, path, p.protocol));
  // Null, it reads as empty; given, it is one of the two the agent reads.
  if (obj.contains(rk::kProtocol) && !obj.at(rk::kProtocol).is_null() && p.protocol != "tcp" &&
      p.protocol != "tcp6") {
    return std::unexpected(
        invalid(fmt::format("{}{}: must be \"tcp\" or \"tcp6\"", path, rk::kProtocol)));
  }
  VANTU_TRY(readString(obj, rk::kProcess, path, p.process));
  VANTU_TRY(readNonNegative(obj, rk::kPID, path, p.pid));
  return {};
}

json optionalTime(const std::optional<Clock::time_point>& t) {
  return t ? json(FormatRFC3339(*t)) : json(nullptr);
}

json reportJSON(const model::Report& r) {
  json disks = nullptr;
  if (r.disks) {
    disks = json::array();
    for (const auto& d : *r.disks) {
      disks.push_back({{rk::kMount, d.mount},
                       {rk::kDevice, d.device},
                       {rk::kTotalGB, d.totalGB},
                       {rk::kUsedGB, d.usedGB},
                       {rk::kUsagePercent, d.usagePercent}});
    }
  }
  json ports = nullptr;
  if (r.ports) {
    ports = json::array();
    for (const auto& p : *r.ports) {
      ports.push_back({{rk::kPort, p.port},
                       {rk::kProtocol, p.protocol},
                       {rk::kProcess, p.process},
                       {rk::kPID, p.pid}});
    }
  }
  json out = json::object();
  out[rk::kHostname] = r.hostname;
  out[rk::kTimestamp] = r.timestamp;
  out[rk::kCPU] = {{rk::kUsagePercent, r.cpu.usagePercent},
                   {rk::kCoreCount, r.cpu.coreCount},
                   {rk::kLoad1, r.cpu.load1},
                   {rk::kLoad5, r.cpu.load5},
                   {rk::kLoad15, r.cpu.load15}};
  out[rk::kMemory] = {{rk::kTotalGB, r.memory.totalGB},
                      {rk::kUsedGB, r.memory.usedGB},
                      {rk::kCachedGB, r.memory.cachedGB},
                      {rk::kUsagePercent, r.memory.usagePercent}};
  out[rk::kDisks] = std::move(disks);
  out[rk::kPorts] = std::move(ports);
  return out;
}

// The signing fields a task came with, after its other fields; none for a
// task queued without them.
void addSigning(json& out, const TaskSigning& s) {
  if (s.Nonce) out[tk::kNonce] = *s.Nonce;
  if (s.Expires) out[tk::kExpires] = *s.Expires;
  if (s.Signature) out[tk::kSignature] = *s.Signature;
}

// What the trail says in short: who queued the task, from where and when,
// whether it was signed and what the agent said of the signature, who
// cancelled it. Read from the state changes, the first of which is the
// queueing.
json auditJSON(const TaskRecord& t) {
  json audit = json::object();
  const TaskEvent& queued = t.Events.front();
  audit["queued_by"] = queued.By.Name.empty() ? json(nullptr) : json(queued.By.Name);
  audit["queued_from"] = queued.By.From.empty() ? json(nullptr) : json(queued.By.From);
  audit["queued_at"] = FormatRFC3339(queued.At);
  audit["signed"] = IsSigned(t.Signing);
  json signature = nullptr, reason = nullptr, cancelledBy = nullptr, cancelledFrom = nullptr;
  for (const TaskEvent& e : t.Events) {
    if (e.State == TaskState::kDone && !e.Signature.empty()) {
      if (e.Signature.starts_with(kSignatureRefused)) {
        signature = "refused";
        reason = e.Signature.substr(kSignatureRefused.size());
      } else {
        signature = e.Signature;
      }
    }
    if (e.State == TaskState::kCancelled) {
      cancelledBy = e.By.Name.empty() ? json(nullptr) : json(e.By.Name);
      cancelledFrom = e.By.From.empty() ? json(nullptr) : json(e.By.From);
    }
  }
  audit["signature"] = std::move(signature);
  if (!reason.is_null()) audit["signature_refusal"] = std::move(reason);
  audit["cancelled_by"] = std::move(cancelledBy);
  audit["cancelled_from"] = std::move(cancelledFrom);
  return audit;
}

json taskJSON(const TaskRecord& t) {
  json out = json::object();
  out[tk::kTaskID] = t.TaskID;
  out[tk::kHostname] = t.Hostname;
  out[tk::kType] = t.Type;
  out[tk::kCommand] = t.Command;
  out[tk::kTimeout] = t.Timeout;
  addSigning(out, t.Signing);
  out["state"] = TaskStateName(t.State);
  out["created_at"] = FormatRFC3339(t.CreatedAt);
  out["dispatched_at"] = optionalTime(t.DispatchedAt);
  out["done_at"] = optionalTime(t.DoneAt);
  out["cancelled_at"] = optionalTime(t.CancelledAt);
  out["lost_at"] = optionalTime(t.LostAt);
  if (!t.RequeuedFrom.empty()) out["requeued_from"] = t.RequeuedFrom;
  if (!t.RequeuedAs.empty()) out["requeued_as"] = t.RequeuedAs;
  out[tk::kExitCode] = t.Result ? json(t.Result->ExitCode) : json(nullptr);
  out[tk::kStatus] = t.Result ? json(t.Result->Status) : json(nullptr);
  out[tk::kResult] = t.Result ? json(t.Result->Output) : json(nullptr);
  if (!t.Events.empty()) {
    json events = json::array();
    for (const TaskEvent& e : t.Events) {
      json event = {{"state", TaskStateName(e.State)}, {"at", FormatRFC3339(e.At)}};
      if (!e.Detail.empty()) event["detail"] = e.Detail;
      if (!e.By.Name.empty()) event["by"] = e.By.Name;
      if (!e.By.From.empty()) event["from"] = e.By.From;
      if (!e.Signature.empty()) event["signature"] = e.Signature;
      events.push_back(std::move(event));
    }
    out["events"] = std::move(events);
    out["audit"] = auditJSON(t);
  }
  return out;
}

}  // namespace

std::expected<model::Report, Error> DecodeReport(std::string_view body) {
  auto doc = parseBody(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  if (!doc->is_object()) {
    return std::unexpected(invalid("report: expected a JSON object"));
  }
  model::Report r;
  VANTU_TRY(readString(*doc, rk::kHostname, "", r.hostname));
  VANTU_TRY(CheckHostname(r.hostname));
  VANTU_TRY(onlyKeys(
      *doc, "", {rk::kHostname, rk::kTimestamp, rk::kCPU, rk::kMemory, rk::kDisks, rk::kPorts}));
  VANTU_TRY(readString(*doc, rk::kTimestamp, "", r.timestamp));
  if (doc->contains(rk::kTimestamp) && !doc->at(rk::kTimestamp).is_null() &&
      !isReportTimestamp(r.timestamp)) {
    return std::unexpected(
        invalid("timestamp: not an RFC 3339 UTC time with whole seconds (2024-05-01T08:30:00Z)"));
  }
  auto cpu = readObject(*doc, rk::kCPU);
  if (!cpu) {
    return std::unexpected(cpu.error());
  }
  if (*cpu) {
    VANTU_TRY(decodeCPU(**cpu, r.cpu));
  }
  auto mem = readObject(*doc, rk::kMemory);
  if (!mem) {
    return std::unexpected(mem.error());
  }
  if (*mem) {
    VANTU_TRY(decodeMemory(**mem, r.memory));
  }
  VANTU_TRY(readList(*doc, rk::kDisks, r.disks, decodeDisk));
  VANTU_TRY(readList(*doc, rk::kPorts, r.ports, decodePort));
  return r;
}

std::expected<TaskResult, Error> DecodeResult(std::string_view body, std::string_view pathTaskID) {
  auto doc = parseBody(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  if (!doc->is_object()) {
    return std::unexpected(invalid("result: expected a JSON object"));
  }
  std::string taskID;
  VANTU_TRY(readString(*doc, tk::kTaskID, "", taskID));
  if (!taskID.empty() && taskID != pathTaskID) {
    return std::unexpected(invalid("task_id: does not match the path"));
  }
  TaskResult r;
  VANTU_TRY(readInt(*doc, tk::kExitCode, "", r.ExitCode));
  VANTU_TRY(readString(*doc, tk::kResult, "", r.Output));
  VANTU_TRY(readString(*doc, tk::kStatus, "", r.Status));
  if (r.Status.empty()) {
    return std::unexpected(invalid("status: required"));
  }
  return r;
}

std::expected<NewTask, Error> DecodeNewTask(std::string_view body) {
  auto doc = parseBody(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  if (!doc->is_object()) {
    return std::unexpected(invalid("task: expected a JSON object"));
  }
  NewTask t;
  t.Type = "command";
  VANTU_TRY(readString(*doc, tk::kHostname, "", t.Hostname));
  VANTU_TRY(readString(*doc, tk::kType, "", t.Type));
  VANTU_TRY(readString(*doc, tk::kCommand, "", t.Command));
  VANTU_TRY(readInt(*doc, tk::kTimeout, "", t.Timeout));
  VANTU_TRY(readOptionalString(*doc, tk::kNonce, t.Signing.Nonce));
  VANTU_TRY(readOptionalString(*doc, tk::kExpires, t.Signing.Expires));
  VANTU_TRY(readOptionalString(*doc, tk::kSignature, t.Signing.Signature));
  VANTU_TRY(CheckHostname(t.Hostname));
  if (!IsKnownTaskType(t.Type)) {
    return std::unexpected(invalid("type: must be \"command\" or \"script\""));
  }
  if (t.Command.empty()) {
    return std::unexpected(invalid("command: required"));
  }
  return t;
}

std::string EncodePollResponse(const std::vector<TaskRecord>& tasks) {
  json data = json::array();
  for (const auto& t : tasks) {
    json task = {{tk::kTaskID, t.TaskID},
                 {tk::kType, t.Type},
                 {tk::kCommand, t.Command},
                 {tk::kTimeout, t.Timeout}};
    addSigning(task, t.Signing);
    data.push_back(std::move(task));
  }
  json out = json::object();
  out[tk::kCode] = 0;
  out[tk::kMessage] = "ok";
  out[tk::kData] = std::move(data);
  return dump(out);
}

std::string EncodeHosts(const std::vector<HostSnapshot>& hosts, const HostPage& page) {
  json list = json::array();
  for (const auto& h : hosts) {
    json entry = json::object();
    entry["hostname"] = h.Hostname;
    entry["last_report_at"] =
        h.LastReport ? json(FormatRFC3339(h.LastReport->ReceivedAt)) : json(nullptr);
    entry["last_poll_at"] = optionalTime(h.LastPollAt);
    entry["reports"] = h.HistoryKept;
    entry["reports_received"] = h.ReportsReceived;
    entry["report"] = h.LastReport ? reportJSON(h.LastReport->Report) : json(nullptr);
    list.push_back(std::move(entry));
  }
  json out = json::object();
  out["hosts"] = std::move(list);
  out["total"] = page.Total;
  out["offset"] = page.Offset;
  out["limit"] = page.Limit;
  return dump(out);
}

std::string EncodeTask(const TaskRecord& task) { return dump(taskJSON(task)); }

std::string EncodeTasks(const std::vector<TaskRecord>& tasks) {
  json list = json::array();
  for (const auto& t : tasks) {
    list.push_back(taskJSON(t));
  }
  return dump(json{{"tasks", std::move(list)}});
}

std::string EncodeError(std::string_view reason) {
  return dump(json{{"error", std::string(reason)}});
}

std::expected<void, Error> CheckHostname(std::string_view hostname) {
  if (hostname.empty()) {
    return std::unexpected(invalid("hostname: required"));
  }
  if (hostname.size() > kMaxHostnameBytes) {
    return std::unexpected(
        invalid(fmt::format("hostname: longer than {} bytes", kMaxHostnameBytes)));
  }
  return {};
}

bool IsKnownTaskType(std::string_view type) { return type == "command" || type == "script"; }

}  // namespace vantu::server
