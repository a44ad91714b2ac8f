#include "server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "dashboard.h"
#include "in_process_server.h"
#include "report_fixture.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::FullReport;
using vantu::testsupport::InProcessServer;
using vantu::testsupport::kReport;
using vantu::testsupport::TempStore;

json body(const httplib::Result& r) { return json::parse(r->body); }

std::string queueTask(httplib::Client& c, const std::string& host, const std::string& command,
                      int timeout = 30) {
  json t{{"hostname", host}, {"type", "command"}, {"command", command}, {"timeout", timeout}};
  auto r = c.Post("/api/v1/tasks", t.dump(), "application/json");
  EXPECT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  return body(r)["task_id"].get<std::string>();
}

json taskState(httplib::Client& c, const std::string& id) {
  auto r = c.Get("/api/v1/tasks/" + id);
  EXPECT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  return body(r);
}

TEST(VantuServer, StoresReportAndListsItWithTheHost) {
  InProcessServer server;
  auto c = server.Client();
  auto r = c.Post("/api/v1/agent/report", kReport, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  auto hosts = c.Get("/api/v1/hosts");
  ASSERT_TRUE(hosts);
  json h = body(hosts)["hosts"];
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["hostname"], "web-01");
  EXPECT_EQ(h[0]["reports"], 1);
  EXPECT_EQ(h[0]["report"], json::parse(kReport)) << "the report reads back as it was sent";
  EXPECT_TRUE(h[0]["last_report_at"].is_string());
}

TEST(VantuServer, AbsentListsStayNullAndEmptyOnesStayEmpty) {
  InProcessServer server;
  auto c = server.Client();
  auto r = c.Post(
      "/api/v1/agent/report",
      FullReport({{"/hostname", "h"}, {"/disks", nullptr}, {"/ports", json::array()}}).dump(),
      "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json report = body(c.Get("/api/v1/hosts"))["hosts"][0]["report"];
  EXPECT_TRUE(report["disks"].is_null());
  EXPECT_EQ(report["ports"], json::array());
}

TEST(VantuServer, PollHandsOutQueuedTasksOnceInOrderToTheirHostOnly) {
  InProcessServer server;
  auto c = server.Client();
  auto empty = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");

  std::string first = queueTask(c, "web-01", "uptime");
  std::string second = queueTask(c, "web-01", "df -h", 0);
  std::string other = queueTask(c, "db-01", "true");
  EXPECT_EQ(first, "t-1");
  EXPECT_EQ(second, "t-2");
  EXPECT_EQ(taskState(c, first)["state"], "pending");

  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->status, 200);
  EXPECT_EQ(poll->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(body(poll),
            json::parse(R"({"code":0,"message":"ok","data":[)"
                        R"({"task_id":"t-1","type":"command","command":"uptime","timeout":30},)"
                        R"({"task_id":"t-2","type":"command","command":"df -h","timeout":0}]})"));
  EXPECT_EQ(taskState(c, first)["state"], "dispatched");
  EXPECT_EQ(taskState(c, other)["state"], "pending");

  auto again = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204) << "dispatched tasks are not handed out twice";
}

TEST(VantuServer, SignedTaskFieldsPassThroughAndUnsignedTasksGetNone) {
  InProcessServer server;
  auto c = server.Client();
  std::string unsignedID = queueTask(c, "web-01", "uptime");
  // Written with JSON escapes the server does not write itself: what
  // must come back is the text, not these bytes.
  const std::string signature =
      "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH/+Ab==\n-----END SSH SIGNATURE-----\n";
  auto queued = c.Post("/api/v1/tasks",
                       R"({"hostname":"web-01","command":"id","timeout":5,)"
                       R"("nonce":"n0nce_-\u0041bcdefghijklmn","expires":"2024-05-01T09:30:00Z",)"
                       R"("signature":"-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\/+Ab==\n)"
                       R"(-----END SSH SIGNATURE-----\n"})",
                       "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201) << queued->body;
  std::string signedID = body(queued)["task_id"];
  // An empty text is a field given, not one left out; null is left out.
  auto partly =
      c.Post("/api/v1/tasks", R"({"hostname":"web-01","command":"id","nonce":"","signature":null})",
             "application/json");
  ASSERT_TRUE(partly);
  ASSERT_EQ(partly->status, 201) << partly->body;
  std::string partlyID = body(partly)["task_id"];

  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->status, 200);
  // The unsigned task's bytes are those of a server without signing.
  EXPECT_THAT(poll->body,
              HasSubstr(R"({"code":0,"message":"ok","data":[{"task_id":")" + unsignedID +
                        R"(","type":"command","command":"uptime","timeout":30},)"));
  json data = body(poll)["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[1], (json{{"task_id", signedID},
                           {"type", "command"},
                           {"command", "id"},
                           {"timeout", 5},
                           {"nonce", "n0nce_-Abcdefghijklmn"},
                           {"expires", "2024-05-01T09:30:00Z"},
                           {"signature", signature}}));
  EXPECT_EQ(data[2], (json{{"task_id", partlyID},
                           {"type", "command"},
                           {"command", "id"},
                           {"timeout", 0},
                           {"nonce", ""}}));

  json shown = taskState(c, signedID);
  EXPECT_EQ(shown["nonce"], "n0nce_-Abcdefghijklmn");
  EXPECT_EQ(shown["expires"], "2024-05-01T09:30:00Z");
  EXPECT_EQ(shown["signature"], signature);
  json plain = taskState(c, unsignedID);
  for (const char* key : {"nonce", "expires", "signature"}) {
    EXPECT_FALSE(plain.contains(key)) << key;
    EXPECT_FALSE(data[0].contains(key)) << key;
  }
  EXPECT_FALSE(taskState(c, partlyID).contains("signature"));
}

TEST(VantuServer, HostNameInThePollIsDecoded) {
  InProcessServer server;
  auto c = server.Client();
  queueTask(c, "web 01", "uptime");
  queueTask(c, "a+b", "uptime");
  c.set_url_encode(false);  // send the query exactly as written here
  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=web+01");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200) << "the agent writes a space as +";
  poll = c.Get("/api/v1/agent/tasks/poll?hostname=a%2Bb");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200);
}

TEST(VantuServer, ResultMarksTheTaskDone) {
  InProcessServer server;
  auto c = server.Client();
  std::string id = queueTask(c, "web-01", "echo hi; exit 3");
  ASSERT_TRUE(c.Get("/api/v1/agent/tasks/poll?hostname=web-01"));

  auto r = c.Post(
      "/api/v1/agent/tasks/" + id + "/result",
      json{{"task_id", id}, {"exit_code", 3}, {"result", "hi\n"}, {"status", "failed"}}.dump(),
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json t = taskState(c, id);
  EXPECT_EQ(t["state"], "done");
  EXPECT_EQ(t["exit_code"], 3);
  EXPECT_EQ(t["status"], "failed");
  EXPECT_EQ(t["result"], "hi\n");

  auto list = c.Get("/api/v1/tasks");
  ASSERT_TRUE(list);
  EXPECT_EQ(body(list)["tasks"][0]["task_id"], id);
}

TEST(VantuServer, ResultOfTheTimedOutExampleIsAccepted) {
  InProcessServer server;
  auto c = server.Client();
  std::string id = queueTask(c, "web-01", "sleep 30", 2);
  ASSERT_EQ(c.Get("/api/v1/agent/tasks/poll?hostname=web-01")->status, 200);
  std::string sent =
      R"({"task_id":")" + id +
      R"(","exit_code":-1,"result":"任务执行超时（2s），已输出:\n","status":"timeout"})";
  auto r = c.Post("/api/v1/agent/tasks/" + id + "/result", sent, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json t = taskState(c, id);
  EXPECT_EQ(t["exit_code"], -1);
  EXPECT_EQ(t["result"], "任务执行超时（2s），已输出:\n");
}

TEST(VantuServer, ResultForAnUnknownTaskIs404) {
  InProcessServer server;
  auto c = server.Client();
  auto r = c.Post("/api/v1/agent/tasks/t-99/result",
                  R"({"task_id":"t-99","exit_code":0,"status":"success"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_THAT(r->body, HasSubstr("unknown task t-99"));
}

struct BadBody {
  const char* name;
  const char* path;
  std::string body;
  const char* reason;
};

class BadBodyTest : public ::testing::TestWithParam<BadBody> {};

TEST_P(BadBodyTest, Is400WithAReasonAndChangesNothing) {
  InProcessServer server;
  auto c = server.Client();
  std::string id = queueTask(c, "web-01", "uptime");
  ASSERT_EQ(id, "t-1");  // the result cases post to /api/v1/agent/tasks/t-1/result

  auto r = c.Post(GetParam().path, GetParam().body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr(GetParam().reason));

  EXPECT_EQ(body(c.Get("/api/v1/hosts"))["hosts"], json::array()) << "no report was stored";
  EXPECT_EQ(body(c.Get("/api/v1/tasks"))["tasks"].size(), 1u) << "no task was queued";
  EXPECT_EQ(taskState(c, id)["state"], "pending") << "no result was stored";
}

constexpr char kReportPath[] = "/api/v1/agent/report";
constexpr char kResultPath[] = "/api/v1/agent/tasks/t-1/result";
constexpr char kTasksPath[] = "/api/v1/tasks";

INSTANTIATE_TEST_SUITE_P(
    VantuServer, BadBodyTest,
    ::testing::Values(
        BadBody{"ReportNotJSON", kReportPath, "{\"hostname\":", "malformed JSON"},
        BadBody{"ReportTrailingText", kReportPath, R"({"hostname":"h"} x)", "malformed JSON"},
        BadBody{"ReportArray", kReportPath, "[]", "expected a JSON object"},
        BadBody{"ReportNoHostname", kReportPath, R"({"timestamp":"x"})", "hostname: required"},
        BadBody{"ReportHostnameNumber", kReportPath, R"({"hostname":7})",
                "hostname: expected a string"},
        BadBody{"ReportCoreCountFraction", kReportPath,
                FullReport({{"/cpu/core_count", 4.5}}).dump(),
                "cpu.core_count: expected an integer"},
        BadBody{"ReportUsageString", kReportPath,
                FullReport({{"/memory/usage_percent", "50"}}).dump(),
                "memory.usage_percent: expected a number"},
        BadBody{"ReportDisksObject", kReportPath, FullReport({{"/disks", json::object()}}).dump(),
                "disks: expected an array"},
        BadBody{"ReportPortString", kReportPath, FullReport({{"/ports/0/port", "22"}}).dump(),
                "ports[0].port: expected an integer"},
        BadBody{"ReportPidTooLarge", kReportPath,
                FullReport({{"/ports/0/pid", 9223372036854775808ULL}}).dump(),
                "ports[0].pid: out of range"},
        BadBody{"ResultNotJSON", kResultPath, "nope", "malformed JSON"},
        BadBody{"ResultExitCodeString", kResultPath,
                R"({"task_id":"t-1","exit_code":"0","status":"success"})",
                "exit_code: expected an integer"},
        BadBody{"ResultOtherTaskID", kResultPath,
                R"({"task_id":"t-2","exit_code":0,"status":"success"})", "does not match the path"},
        BadBody{"ResultNoStatus", kResultPath, R"({"task_id":"t-1","exit_code":0})",
                "status: required"},
        BadBody{"TaskTimeoutString", kTasksPath,
                R"({"hostname":"h","command":"ls","timeout":"30"})",
                "timeout: expected an integer"},
        BadBody{"TaskUnknownType", kTasksPath, R"({"hostname":"h","type":"Script","command":"ls"})",
                "type: must be"},
        BadBody{"TaskNoCommand", kTasksPath, R"({"hostname":"h"})", "command: required"},
        BadBody{"TaskNoHost", kTasksPath, R"({"command":"ls"})", "hostname: required"},
        BadBody{"TaskNonceNumber", kTasksPath, R"({"hostname":"h","command":"ls","nonce":7})",
                "nonce: expected a string"},
        BadBody{"TaskExpiresArray", kTasksPath,
                R"({"hostname":"h","command":"ls","expires":["2024-05-01T09:30:00Z"]})",
                "expires: expected a string"},
        BadBody{"TaskSignatureObject", kTasksPath,
                R"({"hostname":"h","command":"ls","signature":{}})",
                "signature: expected a string"},
        BadBody{"ReportHostnameTooLong", kReportPath,
                R"({"hostname":")" + std::string(254, 'h') + R"("})",
                "hostname: longer than 253 bytes"},
        BadBody{"TaskHostnameTooLong", kTasksPath,
                R"({"hostname":")" + std::string(254, 'h') + R"(","command":"ls"})",
                "hostname: longer than 253 bytes"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A report that keeps to the types but not to the contract's schema: the
// agent's own report with one value changed (`value` at `pointer`), or
// removed when `value` is discarded.
struct SchemaCase {
  const char* name;
  const char* pointer;
  json value;
  const char* reason;  // empty: the report is taken
};

void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

class ReportSchemaTest : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(ReportSchemaTest, OutsideTheSchemaIs400NamingTheFieldAndStoresNothing) {
  InProcessServer server;
  auto c = server.Client();
  json report = json::parse(kReport);
  if (GetParam().value.is_discarded()) {
    json::json_pointer at(GetParam().pointer);
    report[at.parent_pointer()].erase(at.back());
  } else {
    report[json::json_pointer(GetParam().pointer)] = GetParam().value;
  }
  auto r = c.Post("/api/v1/agent/report", report.dump(), "application/json");
  ASSERT_TRUE(r);
  json hosts = body(c.Get("/api/v1/hosts"))["hosts"];
  if (std::string(GetParam().reason).empty()) {
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(hosts.size(), 1u);
    return;
  }
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr(GetParam().reason));
  EXPECT_EQ(hosts, json::array()) << "nothing of a refused report is stored";
}

INSTANTIATE_TEST_SUITE_P(
    VantuServer, ReportSchemaTest,
    ::testing::Values(
        SchemaCase{"CPUOver100", "/cpu/usage_percent", 100.5, "cpu.usage_percent: out of range"},
        SchemaCase{"CPUNegative", "/cpu/usage_percent", -0.1, "cpu.usage_percent: out of range"},
        SchemaCase{"MemoryOver100", "/memory/usage_percent", 101, "memory.usage_percent: out of"},
        SchemaCase{"DiskNegative", "/disks/0/usage_percent", -1, "disks[0].usage_percent: out of"},
        SchemaCase{"CoresNegative", "/cpu/core_count", -4, "cpu.core_count: must not be negative"},
        SchemaCase{"LoadNegative", "/cpu/load5", -0.5, "cpu.load5: must not be negative"},
        SchemaCase{"MemoryNegative", "/memory/total_gb", -7.6, "memory.total_gb: must not be"},
        SchemaCase{"PidNegative", "/ports/0/pid", -1, "ports[0].pid: must not be negative"},
        SchemaCase{"PortOver65535", "/ports/0/port", 65536,
                   "ports[0].port: out of range 0 to 65535"},
        SchemaCase{"PortNegative", "/ports/0/port", -22, "ports[0].port: out of range"},
        SchemaCase{"ProtocolUDP", "/ports/0/protocol", "udp", "ports[0].protocol: must be"},
        SchemaCase{"ProtocolEmpty", "/ports/0/protocol", "", "ports[0].protocol: must be"},
        SchemaCase{"TimestampWithOffset", "/timestamp", "2024-05-01T08:30:00+02:00",
                   "timestamp: not an RFC 3339"},
        SchemaCase{"TimestampNoDate", "/timestamp", "08:30:00", "timestamp: not an RFC 3339"},
        SchemaCase{"TimestampMonth13", "/timestamp", "2024-13-01T08:30:00Z", "timestamp: not an"},
        SchemaCase{"TimestampFeb30", "/timestamp", "2023-02-29T08:30:00Z", "timestamp: not an"},
        SchemaCase{"UnknownTopKey", "/extra", 1, "extra: unknown key"},
        SchemaCase{"UnknownCPUKey", "/cpu/steal", 0.5, "cpu.steal: unknown key"},
        SchemaCase{"UnknownMemoryKey", "/memory/swap_gb", 1, "memory.swap_gb: unknown key"},
        SchemaCase{"UnknownDiskKey", "/disks/0/inodes", 7, "disks[0].inodes: unknown key"},
        SchemaCase{"UnknownPortKey", "/ports/0/state", "LISTEN", "ports[0].state: unknown key"},
        // The bounds themselves are inside.
        SchemaCase{"CPUAt100", "/cpu/usage_percent", 100, ""},
        SchemaCase{"CPUAt0", "/cpu/usage_percent", 0, ""},
        SchemaCase{"Port65535", "/ports/0/port", 65535, ""},
        SchemaCase{"ProtocolTCP6", "/ports/0/protocol", "tcp6", ""},
        SchemaCase{"LeapDay", "/timestamp", "2024-02-29T23:59:60Z", ""},
        // Every key is required; `disks` may be null (the agent's disk
        // collection failed) but not left out.
        SchemaCase{"NoTimestamp", "/timestamp", json::value_t::discarded, "timestamp: required"},
        SchemaCase{"NoDisks", "/disks", json::value_t::discarded, "disks: required"},
        SchemaCase{"NoLoad5", "/cpu/load5", json::value_t::discarded, "cpu.load5: required"},
        SchemaCase{"NoCachedGB", "/memory/cached_gb", json::value_t::discarded,
                   "memory.cached_gb: required"},
        SchemaCase{"NoDiskDevice", "/disks/0/device", json::value_t::discarded,
                   "disks[0].device: required"},
        SchemaCase{"NoPortPID", "/ports/0/pid", json::value_t::discarded, "ports[0].pid: required"},
        SchemaCase{"DisksNull", "/disks", nullptr, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(VantuServer, ReportNotDeclaredAsJSONIs415AndStoresNothing) {
  InProcessServer server;
  auto c = server.Client();
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    auto r = c.Post("/api/v1/agent/report", kReport, type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415);
    EXPECT_THAT(r->body, HasSubstr("Content-Type must be application/json"));
  }
  httplib::Headers none;
  auto untyped = c.Post("/api/v1/agent/report", none, kReport, "");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->status, 415) << "no Content-Type at all";
  EXPECT_EQ(body(c.Get("/api/v1/hosts"))["hosts"], json::array());
  auto typed = c.Post("/api/v1/agent/report", kReport, "application/json; charset=utf-8");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 200) << "parameters after the type are fine";
}

TEST(VantuServer, PollWithoutHostNameOrWithAnOverlongOneIs400) {
  InProcessServer server;
  auto c = server.Client();
  auto r = c.Get("/api/v1/agent/tasks/poll");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = c.Get("/api/v1/agent/tasks/poll?hostname=" + std::string(253, 'h'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << "253 bytes is the longest DNS name";
  r = c.Get("/api/v1/agent/tasks/poll?hostname=" + std::string(254, 'h'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr("hostname: longer than 253 bytes"));
  EXPECT_EQ(server.store().Hosts()->size(), 1u) << "the overlong name is not kept";
}

TEST(VantuServer, HostsComeAPageAtATimeInNameOrder) {
  InProcessServer server;
  for (const char* name : {"h3", "h1", "h7", "h5", "h2", "h6", "h4"}) {
    model::Report r;
    r.hostname = name;
    ASSERT_TRUE(server.store().AddReport(r, Clock::now()));
  }
  auto c = server.Client();
  auto names = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& h : page["hosts"]) out.push_back(h["hostname"]);
    return out;
  };
  json first = body(c.Get("/api/v1/hosts?limit=3"));
  EXPECT_EQ(names(first), (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(first["total"], 7);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["limit"], 3);
  EXPECT_EQ(names(body(c.Get("/api/v1/hosts?offset=3&limit=3"))),
            (std::vector<std::string>{"h4", "h5", "h6"}));
  EXPECT_EQ(names(body(c.Get("/api/v1/hosts?offset=6&limit=3"))), std::vector<std::string>{"h7"});
  EXPECT_EQ(body(c.Get("/api/v1/hosts?offset=9"))["hosts"], json::array());
  json all = body(c.Get("/api/v1/hosts"));
  EXPECT_EQ(all["hosts"].size(), 7u);
  EXPECT_EQ(all["limit"], 100) << "the default page";

  for (const char* query : {"limit=0", "limit=1001", "limit=abc", "limit=", "offset=-1",
                            "offset=1x", "offset=99999999999"}) {
    SCOPED_TRACE(query);
    auto r = c.Get(std::string("/api/v1/hosts?") + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(body(r)["error"].get<std::string>(),
                ::testing::MatchesRegex("(limit|offset): expected a whole number from .*"));
  }
}

TEST(VantuServer, KeepsAtMostTenThousandHosts) {
  InProcessServer server;
  auto now = Clock::now();
  for (size_t i = 0; i < Store::kMaxHosts; ++i) {
    model::Report r;
    r.hostname = "h" + std::to_string(i);
    ASSERT_TRUE(server.store().AddReport(r, now));
  }
  auto c = server.Client();
  auto report = c.Post("/api/v1/agent/report", FullReport({{"/hostname", "one-more"}}).dump(),
                       "application/json");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 503);
  EXPECT_THAT(report->body, HasSubstr("at most 10000 hosts"));
  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=one-more");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 503);
  auto known =
      c.Post("/api/v1/agent/report", FullReport({{"/hostname", "h7"}}).dump(), "application/json");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->status, 200) << "a known host still reports";
  EXPECT_EQ(server.store().Hosts()->size(), Store::kMaxHosts);
}

TEST(VantuServer, ResultOverItsLimitFailsTheTaskAndOneUnderItIsKept) {
  // Results have a limit of their own, above the other bodies'.
  InProcessServer server({.MaxBodyBytes = 1024, .MaxResultBytes = 4096});
  auto c = server.Client();
  auto resultOf = [](const std::string& id, size_t outputBytes) {
    return json{{"task_id", id},
                {"exit_code", 0},
                {"result", std::string(outputBytes, 'o')},
                {"status", "success"}}
        .dump();
  };
  std::string kept = queueTask(c, "web-01", "seq 300");
  std::string declared = queueTask(c, "web-01", "seq 1000000");
  std::string chunked = queueTask(c, "web-01", "seq 2000000");
  ASSERT_EQ(c.Get("/api/v1/agent/tasks/poll?hostname=web-01")->status, 200);

  auto r =
      c.Post("/api/v1/agent/tasks/" + kept + "/result", resultOf(kept, 3000), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(taskState(c, kept)["result"].get<std::string>().size(), 3000u);

  r = c.Post("/api/v1/agent/tasks/" + declared + "/result", resultOf(declared, 5000),
             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_THAT(r->body, HasSubstr("result larger than the server keeps"));

  // Without a declared length the limit is found as the body arrives.
  std::string big = resultOf(chunked, 5000);
  r = c.Post(
      "/api/v1/agent/tasks/" + chunked + "/result",
      [&big](size_t offset, httplib::DataSink& sink) {
        sink.write(big.data() + offset, std::min<size_t>(1000, big.size() - offset));
        if (offset + 1000 >= big.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  for (const std::string& id : {declared, chunked}) {
    SCOPED_TRACE(id);
    json t = taskState(c, id);
    EXPECT_EQ(t["state"], "done") << "not dispatched forever";
    EXPECT_EQ(t["status"], "failed");
    EXPECT_EQ(t["exit_code"], -1);
    EXPECT_EQ(t["result"], "result larger than the server keeps");
  }
}

TEST(VantuServer, OversizedResultWithoutTheTokenChangesNothing) {
  InProcessServer server({.Token = "s3cret", .MaxResultBytes = 100});
  std::string id = *server.store().QueueTask({"web-01", "command", "id", 0}, Clock::now());
  auto c = server.Client();
  auto r =
      c.Post("/api/v1/agent/tasks/" + id + "/result", std::string(200, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ((*server.store().Task(id))->State, TaskState::kPending);
}

TEST(VantuServer, UnknownPathsAndMethodsAre404) {
  InProcessServer server;
  auto c = server.Client();
  for (const char* path :
       {"/nope", "/api/v1/agent/report", "/api/v1/tasks/t-1", "/api/v1/agent/tasks/x/y/result"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  auto r = c.Post("/api/v1/hosts", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(VantuServer, OperatorTaskNeedsAJSONContentType) {
  InProcessServer server;
  auto c = server.Client();
  auto r = c.Post("/api/v1/tasks", R"({"hostname":"h","command":"ls"})", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(body(c.Get("/api/v1/tasks"))["tasks"], json::array());
}

TEST(VantuServer, KeepsABoundedHistoryPerHost) {
  InProcessServer server({}, {.HistoryLimit = 3});
  auto c = server.Client();
  for (int i = 1; i <= 5; ++i) {
    json r = FullReport({{"/cpu/usage_percent", i * 10}});
    ASSERT_EQ(c.Post("/api/v1/agent/report", r.dump(), "application/json")->status, 200);
  }
  auto host = server.store().Host("web-01");
  ASSERT_TRUE(host && *host);
  ASSERT_EQ((*host)->History.size(), 3u);
  EXPECT_EQ((*host)->History.front().CPUPercent, 30);
  EXPECT_EQ((*host)->History.back().CPUPercent, 50);
}

struct AuthCase {
  const char* name;
  const char* header;  // nullptr: no Authorization header
  bool allowed;
};

class AgentTokenTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AgentTokenTest, EveryAgentEndpointChecksTheBearerToken) {
  InProcessServer server({.Token = "s3cret"});
  std::string id = *server.store().QueueTask({"web-01", "command", "uptime", 0}, Clock::now());
  auto c = server.Client();
  httplib::Headers headers;
  if (GetParam().header) headers.emplace("Authorization", GetParam().header);

  auto report = c.Post("/api/v1/agent/report", headers, kReport, "application/json");
  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=web-01", headers);
  auto result = c.Post("/api/v1/agent/tasks/" + id + "/result", headers,
                       R"({"task_id":"t-1","exit_code":0,"result":"up","status":"success"})",
                       "application/json");
  ASSERT_TRUE(report && poll && result);
  if (GetParam().allowed) {
    EXPECT_EQ(report->status, 200);
    EXPECT_EQ(poll->status, 200);
    EXPECT_EQ(result->status, 200);
  } else {
    EXPECT_EQ(report->status, 401);
    EXPECT_EQ(poll->status, 401);
    EXPECT_EQ(result->status, 401);
    EXPECT_TRUE(server.store().Hosts()->empty()) << "a refused report is not stored";
    EXPECT_EQ((*server.store().Task(id))->State, TaskState::kPending)
        << "a refused poll dispatches nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(VantuServer, AgentTokenTest,
                         ::testing::Values(AuthCase{"NoHeader", nullptr, false},
                                           AuthCase{"BearerAlone", "Bearer", false},
                                           AuthCase{"Wrong", "Bearer nope", false},
                                           AuthCase{"Prefix", "Bearer s3cre", false},
                                           AuthCase{"Longer", "Bearer s3cretX", false},
                                           AuthCase{"NoScheme", "s3cret", false},
                                           AuthCase{"BasicIsNotForAgents",
                                                    "Basic dTpzM2NyZXQ=", false},
                                           AuthCase{"Right", "Bearer s3cret", true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

class OperatorTokenTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(OperatorTokenTest, OperatorAPIAndDashboardTakeTheTokenToo) {
  InProcessServer server({.Token = "s3cret"});
  auto c = server.Client();
  httplib::Headers headers;
  if (GetParam().header) headers.emplace("Authorization", GetParam().header);
  int want = GetParam().allowed ? 200 : 401;
  for (const char* path : {"/", "/api/v1/hosts", "/api/v1/tasks", "/metrics"}) {
    auto r = c.Get(path, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want) << path;
  }
  auto cancel = c.Delete("/api/v1/tasks/t-9", headers);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, GetParam().allowed ? 404 : 401);
  auto r =
      c.Post("/api/v1/tasks", headers, R"({"hostname":"h","command":"ls"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().allowed ? 201 : 401);
  if (!GetParam().allowed) {
    EXPECT_THAT(r->get_header_value("WWW-Authenticate"), HasSubstr("Basic"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    VantuServer, OperatorTokenTest,
    ::testing::Values(AuthCase{"NoHeader", nullptr, false},
                      AuthCase{"WrongBearer", "Bearer nope", false},
                      AuthCase{"WrongBasicPassword", "Basic dTpzM2NyZQ==", false},  // u:s3cre
                      AuthCase{"BasicNoColon", "Basic czNjcmV0", false},            // s3cret
                      AuthCase{"BasicGarbage", "Basic !!!", false},
                      AuthCase{"Bearer", "Bearer s3cret", true},
                      AuthCase{"Basic", "Basic dTpzM2NyZXQ=", true}),  // u:s3cret
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abd", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abcd", "abc"));
  EXPECT_FALSE(ConstantTimeEquals(std::string("abc\0", 4), "abc"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_FALSE(ConstantTimeEquals("a", ""));
}

// The dashboard's form: the token of its hidden csrf field.
std::string csrfOf(const std::string& page) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(page, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")));
  return m.size() > 1 ? m[1].str() : "";
}

TEST(Dashboard, ShowsHostsAndTaskOutputEscaped) {
  InProcessServer server;
  auto c = server.Client();
  json report = json::parse(kReport);
  report["hostname"] = "<b>web&01</b>";
  report["disks"][0]["mount"] = "/mnt/<script>x</script>";
  report["ports"][0]["process"] = "\"evil'proc\"";
  ASSERT_EQ(c.Post("/api/v1/agent/report", report.dump(), "application/json")->status, 200);
  std::string id =
      *server.store().QueueTask({"<b>web&01</b>", "command", "echo '<i>'", 0}, Clock::now());
  ASSERT_TRUE(server.store().TakePending("<b>web&01</b>", Clock::now()));
  ASSERT_TRUE(server.store().CompleteTask(id, {0, "<img src=x onerror=alert(1)>\n", "success"},
                                          Clock::now()));

  auto r = c.Get("/");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = r->body;
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;web&amp;01&lt;/b&gt;"));
  EXPECT_THAT(page, HasSubstr("/mnt/&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr("&quot;evil&#39;proc&quot;"));
  EXPECT_THAT(page, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(page, HasSubstr("echo &#39;&lt;i&gt;&#39;"));
  EXPECT_THAT(page, Not(HasSubstr("<b>web")));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("<script>x")));
  EXPECT_THAT(page, HasSubstr("<svg")) << "the CPU and memory charts";
  EXPECT_THAT(page, HasSubstr("24.9%")) << "the disk's fill";
  EXPECT_THAT(page, HasSubstr("22/tcp"));
  // No external assets (the page shows its own address only as text).
  EXPECT_THAT(page, Not(::testing::ContainsRegex(R"((src|href)="[a-z]+:)")));
  EXPECT_THAT(page, Not(HasSubstr("url(")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));
}

TEST(Dashboard, FormQueuesATaskAndRedirects) {
  InProcessServer server;
  auto c = server.Client();
  std::string csrf = csrfOf(c.Get("/")->body);
  ASSERT_FALSE(csrf.empty());

  // As a browser sends it: spaces as '+', other bytes as %XX.
  std::string form = "csrf=" + csrf +
                     "&hostname=web-01&type=script&command=echo+a%0Aecho+b+%3E%262+%2B&timeout=15";
  auto r = c.Post("/ui/tasks", form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  auto task = server.store().Task("t-1");
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->Hostname, "web-01");
  EXPECT_EQ((*task)->Type, "script");
  EXPECT_EQ((*task)->Command, "echo a\necho b >&2 +");
  EXPECT_EQ((*task)->Timeout, 15);
}

struct BadForm {
  const char* name;
  httplib::Params params;  // "csrf" = "$" stands for the page's token
  int status;
  const char* notice = "";  // on the page a redirect leads to
};

class BadFormTest : public ::testing::TestWithParam<BadForm> {};

TEST_P(BadFormTest, QueuesNothing) {
  InProcessServer server;
  auto c = server.Client();
  std::string csrf = csrfOf(c.Get("/")->body);
  httplib::Params form = GetParam().params;
  for (auto& [k, v] : form) {
    if (k == "csrf" && v == "$") v = csrf;
  }
  auto r = c.Post("/ui/tasks", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  if (r->status == 303) {
    EXPECT_THAT(r->get_header_value("Location"), ::testing::StartsWith("/?notice="));
    auto page = c.Get(r->get_header_value("Location"));
    ASSERT_TRUE(page);
    EXPECT_THAT(page->body, HasSubstr(GetParam().notice));
  }
  EXPECT_TRUE(server.store().RecentTasks(10)->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dashboard, BadFormTest,
    ::testing::Values(
        BadForm{"NoCSRF", {{"hostname", "h"}, {"type", "command"}, {"command", "id"}}, 403},
        BadForm{"WrongCSRF",
                {{"csrf", "00"}, {"hostname", "h"}, {"type", "command"}, {"command", "id"}},
                403},
        BadForm{"NoHost",
                {{"csrf", "$"}, {"type", "command"}, {"command", "id"}},
                303,
                "host: required"},
        BadForm{"HostTooLong",
                {{"csrf", "$"},
                 {"hostname", std::string(254, 'h')},
                 {"type", "command"},
                 {"command", "id"}},
                303,
                "host: longer than 253 bytes"},
        BadForm{"NoCommand",
                {{"csrf", "$"}, {"hostname", "h"}, {"type", "command"}},
                303,
                "command: required"},
        BadForm{"BadType",
                {{"csrf", "$"}, {"hostname", "h"}, {"type", "exec"}, {"command", "id"}},
                303,
                "type: must be command or script"},
        BadForm{"BadTimeout",
                {{"csrf", "$"},
                 {"hostname", "h"},
                 {"type", "command"},
                 {"command", "id"},
                 {"timeout", "1.5"}},
                303,
                "time limit: expected whole seconds"},
        BadForm{"TimeoutTooLarge",
                {{"csrf", "$"},
                 {"hostname", "h"},
                 {"type", "command"},
                 {"command", "id"},
                 {"timeout", "99999999999999999999"}},
                303,
                "time limit: too large"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Dashboard, FormCommandLineEndsBecomeLF) {
  InProcessServer server;
  auto c = server.Client();
  std::string csrf = csrfOf(c.Get("/")->body);
  // A browser sends a textarea's line ends as CRLF.
  std::string form =
      "csrf=" + csrf + "&hostname=web-01&type=script&command=hostname%0D%0Auptime%0D%0A%0D%0Aid";
  ASSERT_EQ(c.Post("/ui/tasks", form, "application/x-www-form-urlencoded")->status, 303);
  EXPECT_EQ((*server.store().Task("t-1"))->Command, "hostname\nuptime\n\nid");

  // The JSON API stores what it is given.
  std::string id = queueTask(c, "web-01", "printf 'a\r\n'");
  EXPECT_EQ((*server.store().Task(id))->Command, "printf 'a\r\n'");
}

TEST(VantuServer, CancelTakesAPendingTaskOffTheQueueForGood) {
  InProcessServer server;
  auto c = server.Client();
  std::string pending = queueTask(c, "web-01", "uptime");
  std::string kept = queueTask(c, "web-01", "id");

  auto r = c.Delete("/api/v1/tasks/" + pending);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  json t = taskState(c, pending);
  EXPECT_EQ(t["state"], "cancelled");
  EXPECT_TRUE(t["cancelled_at"].is_string());

  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->status, 200);
  json data = body(poll)["data"];
  ASSERT_EQ(data.size(), 1u) << "the cancelled task is never dispatched";
  EXPECT_EQ(data[0]["task_id"], kept);

  // A result for it is refused: the agent was never handed it.
  auto result = c.Post("/api/v1/agent/tasks/" + pending + "/result",
                       R"({"exit_code":0,"result":"","status":"success"})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 409);
  EXPECT_EQ(taskState(c, pending)["state"], "cancelled");
}

TEST(VantuServer, CancelOnceDispatchedOrUnknownIsRefused) {
  InProcessServer server;
  auto c = server.Client();
  std::string dispatched = queueTask(c, "web-01", "uptime");
  ASSERT_EQ(c.Get("/api/v1/agent/tasks/poll?hostname=web-01")->status, 200);
  std::string done = queueTask(c, "web-02", "id");
  ASSERT_TRUE(server.store().TakePending("web-02", Clock::now()));
  ASSERT_TRUE(server.store().CompleteTask(done, {0, "", "success"}, Clock::now()));
  std::string cancelled = queueTask(c, "web-03", "id");
  ASSERT_EQ(c.Delete("/api/v1/tasks/" + cancelled)->status, 204);

  struct {
    std::string id;
    int status;
    const char* reason;
  } cases[] = {{dispatched, 409, "is dispatched"},
               {done, 409, "is done"},
               {cancelled, 409, "is cancelled"},
               {"t-99", 404, "unknown task t-99"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto r = c.Delete("/api/v1/tasks/" + tc.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr(tc.reason));
  }
  EXPECT_EQ(taskState(c, dispatched)["state"], "dispatched");
  EXPECT_EQ(taskState(c, done)["state"], "done");
}

TEST(Dashboard, CancelButtonNeedsThePageSecretAndOnlyPendingTasksHaveOne) {
  InProcessServer server;
  auto c = server.Client();
  std::string dispatched = queueTask(c, "web-01", "uptime");
  ASSERT_EQ(c.Get("/api/v1/agent/tasks/poll?hostname=web-01")->status, 200);
  // The poll's answer reaches the agent before the server records it as
  // dispatched; a read of the task waits for that record, the page does not.
  ASSERT_EQ(taskState(c, dispatched)["state"], "dispatched");
  std::string pending = queueTask(c, "web-01", "id");
  std::string page = c.Get("/")->body;
  std::string csrf = csrfOf(page);
  EXPECT_THAT(page, HasSubstr("action=\"/ui/tasks/" + pending + "/cancel\""));
  EXPECT_THAT(page, Not(HasSubstr("/ui/tasks/" + dispatched + "/cancel")));

  auto foreign =
      c.Post("/ui/tasks/" + pending + "/cancel", "csrf=00", "application/x-www-form-urlencoded");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ((*server.store().Task(pending))->State, TaskState::kPending);

  auto late = c.Post("/ui/tasks/" + dispatched + "/cancel", "csrf=" + csrf,
                     "application/x-www-form-urlencoded");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 303);
  auto notice = c.Get(late->get_header_value("Location"));
  ASSERT_TRUE(notice);
  EXPECT_THAT(notice->body, HasSubstr("not cancelled: task " + dispatched + " is dispatched"));

  auto ok = c.Post("/ui/tasks/" + pending + "/cancel", "csrf=" + csrf,
                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ((*server.store().Task(pending))->State, TaskState::kCancelled);
  EXPECT_THAT(c.Get("/")->body, HasSubstr("cancelled before it was dispatched"));
}

// What a browser does with the answer to a form: follows a redirect with a
// GET, and reloads the page it shows if that page says so.
TEST(Dashboard, FormsAnswerWithARedirectAndNoPageReachedByOneReloadsItself) {
  InProcessServer server;
  auto c = server.Client();
  std::string csrf = csrfOf(c.Get("/")->body);
  EXPECT_THAT(c.Get("/")->body, HasSubstr("location.reload()")) << "the live page reloads";
  std::string dispatched = queueTask(c, "web-01", "uptime");
  ASSERT_EQ(c.Get("/api/v1/agent/tasks/poll?hostname=web-01")->status, 200);

  struct {
    const char* name;
    std::string path, form;
    const char* notice;
  } cases[] = {
      {"cancel once dispatched", "/ui/tasks/" + dispatched + "/cancel", "csrf=" + csrf,
       "not cancelled: task t-1 is dispatched"},
      {"cancel unknown", "/ui/tasks/t-99/cancel", "csrf=" + csrf,
       "not cancelled: unknown task t-99"},
      {"refused task", "/ui/tasks",
       "csrf=" + csrf + "&hostname=web-01&type=command&command=id&timeout=x",
       "time limit: expected whole seconds"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Post(tc.path, tc.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    std::string location = r->get_header_value("Location");
    ASSERT_THAT(location, ::testing::StartsWith("/?notice="));
    EXPECT_THAT(r->body, Not(HasSubstr("reload")));
    auto page = c.Get(location);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr(tc.notice));
    EXPECT_THAT(page->body, Not(HasSubstr("location.reload")));
    EXPECT_THAT(page->body, Not(HasSubstr("http-equiv=\"refresh\"")));
    EXPECT_THAT(page->body, HasSubstr("<a href=\"/\">back to the live page</a>"));
  }
  EXPECT_THAT(c.Get("/?notice=0000")->body, HasSubstr("location.reload()"))
      << "an unknown notice id is the live page";
}

TEST(Dashboard, RefusedTaskFormComesBackFilledInAndEscaped) {
  InProcessServer server;
  auto c = server.Client();
  std::string csrf = csrfOf(c.Get("/")->body);
  httplib::Params form{{"csrf", csrf},
                       {"hostname", "web\"><b>01"},
                       {"type", "script"},
                       {"command", "echo '</textarea><i>x</i>'\nuptime"},
                       {"timeout", "99999999999999999999"}};
  auto r = c.Post("/ui/tasks", form);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 303);
  std::string page = c.Get(r->get_header_value("Location"))->body;
  EXPECT_THAT(page, HasSubstr("<p class=\"notice\">time limit: too large</p>"));
  EXPECT_THAT(page, HasSubstr("name=\"hostname\" list=\"known-hosts\" required "
                              "value=\"web&quot;&gt;&lt;b&gt;01\""));
  EXPECT_THAT(page, HasSubstr("<option value=\"script\" selected>"));
  EXPECT_THAT(page, HasSubstr(">\necho &#39;&lt;/textarea&gt;&lt;i&gt;x&lt;/i&gt;&#39;\nuptime"
                              "</textarea>"));
  EXPECT_THAT(page, HasSubstr("name=\"timeout\" type=\"number\" value=\"99999999999999999999\""));
  EXPECT_THAT(page, Not(HasSubstr("<b>01")));
  EXPECT_TRUE(server.store().RecentTasks(10)->empty());
}

TEST(Dashboard, SparklineSpansThePlotClampsValuesAndIsLabelled) {
  std::string svg = Sparkline({0, 50, 150}, "cpu", "last 1m, 3 reports");
  EXPECT_THAT(svg, HasSubstr(R"(points="30.0,50.0 118.0,28.0 206.0,6.0")"));
  EXPECT_THAT(svg, HasSubstr(">100%</text>")) << "the axis";
  EXPECT_THAT(svg, HasSubstr(">0%</text>"));
  EXPECT_THAT(svg, HasSubstr(">last 1m, 3 reports</text>")) << "the time the values cover";
  EXPECT_THAT(svg, HasSubstr(R"(<text class="latest" x="209.0" y="9.0">150.0%</text>)"))
      << "the latest value, beside the end of the line";
  EXPECT_THAT(svg, HasSubstr(R"(aria-label="cpu, last 1m, 3 reports, latest 150.0%")"));
  std::string empty = Sparkline({}, "x", "none");
  EXPECT_THAT(empty, HasSubstr(R"(points="")"));
  EXPECT_THAT(empty, Not(HasSubstr("latest")));
}

}  // namespace
}  // namespace vantu::server
