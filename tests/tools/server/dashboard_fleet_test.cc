// The dashboard's fleet view through the server: the counts first, the
// hosts needing attention first or in natural name order, filtered and
// paged by the page's query, the task list filtered by host and state, and
// tasks the agent refused for their signature marked refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dashboard.h"
#include "in_process_server.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::InProcessServer;
using namespace std::chrono_literals;

model::Report report(const std::string& host, double disk) {
  model::Report r;
  r.hostname = host;
  r.timestamp = "2024-05-01T08:30:00Z";
  r.cpu = {10, 4, 0.1, 0.1, 0.1};
  r.memory = {16, 4, 1, 25};
  r.disks = std::vector<model::DiskStat>{{"/", "/dev/sda1", 100, disk, disk}};
  r.ports = std::vector<model::PortStat>{};
  return r;
}

std::string get(const InProcessServer& server, const std::string& path) {
  auto r = server.Client().Get(path);
  if (!r) {
    ADD_FAILURE() << path << ": no answer";
    return "";
  }
  EXPECT_EQ(r->status, 200) << path << "\n" << r->body.substr(0, 300);
  return r->body;
}

// The host names of the page's host rows, in page order.
std::vector<std::string> hostRows(const std::string& page) {
  std::vector<std::string> out;
  const std::string open = "<strong class=\"hostname\">";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    out.push_back(page.substr(at, page.find('<', at) - at));
  }
  return out;
}

size_t taskRows(const std::string& page) {
  size_t n = 0;
  for (size_t at = page.find("<tr class=\"task\""); at != std::string::npos;
       at = page.find("<tr class=\"task\"", at + 1)) {
    ++n;
  }
  return n;
}

std::string taskRow(const std::string& page, const std::string& id) {
  size_t start = page.find("<tr class=\"task\" id=\"task-" + id + "\"");
  EXPECT_NE(start, std::string::npos) << id;
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</tr>", start) - start);
}

TEST(DashboardFleet, CountsFirstThenHostsNeedingAttentionFilteredAndPaged) {
  InProcessServer server;
  Store& store = server.store();
  auto now = Clock::now();
  for (int i = 1; i <= 23; ++i) {
    ASSERT_TRUE(store.AddReport(report("web-" + std::to_string(i), i * 4), now));
  }
  ASSERT_TRUE(store.AddReport(report("db-9", 1), now - 120s));  // stale
  ASSERT_TRUE(store.RecordPoll("new-host", now));               // never reported
  (void)*store.QueueTask({"web-1", "command", "id", 0}, now);

  std::string page = get(server, "/");
  EXPECT_THAT(page, HasSubstr("<div id=\"count-reporting\"><strong>23</strong>hosts reporting"));
  EXPECT_THAT(page, HasSubstr("<div id=\"count-stale\" class=\"warn\"><strong>1</strong>stale"));
  EXPECT_THAT(page, HasSubstr("<div id=\"count-never\" class=\"warn\"><strong>1</strong>never"));
  EXPECT_THAT(page, HasSubstr("<div id=\"count-pending\"><strong>1</strong>tasks pending"));
  EXPECT_THAT(page, HasSubstr("<div id=\"count-lost\"><strong>0</strong>lost in the last day"));
  EXPECT_LT(page.find("id=\"counts\""), page.find("id=\"hosts\"")) << "counts first";
  EXPECT_EQ(hostRows(page),
            (std::vector<std::string>{"db-9", "web-23", "web-22", "web-21", "web-20", "web-19",
                                      "web-18", "web-17", "web-16", "web-15"}))
      << "the stale host, then the fullest disks";
  EXPECT_THAT(page, HasSubstr("hosts 1–10 of 25 · <a href=\"/?page=1\" rel=\"next\">next →</a>"));
  std::string last = get(server, "/?page=2");
  EXPECT_EQ(hostRows(last),
            (std::vector<std::string>{"web-4", "web-3", "web-2", "web-1", "new-host"}))
      << "new-host never reported: shown last";
  EXPECT_NE(last.find("hosts 21–25 of 25 · <a href=\"/?page=1\" rel=\"prev\">"), std::string::npos);

  EXPECT_EQ(hostRows(get(server, "/?order=name&page=1")),
            (std::vector<std::string>{"web-9", "web-10", "web-11", "web-12", "web-13", "web-14",
                                      "web-15", "web-16", "web-17", "web-18"}))
      << "natural order: web-9 before web-10";
  std::string filtered = get(server, "/?q=web-1&order=name");
  EXPECT_EQ(hostRows(filtered),
            (std::vector<std::string>{"web-1", "web-10", "web-11", "web-12", "web-13", "web-14",
                                      "web-15", "web-16", "web-17", "web-18"}));
  EXPECT_THAT(filtered, HasSubstr("hosts 1–10 of 11 · <a href=\"/?q=web-1&amp;order=name&amp;"
                                  "page=1\" rel=\"next\">next →</a>"));
  EXPECT_THAT(filtered, HasSubstr("<input name=\"q\" value=\"web-1\""));
  EXPECT_THAT(filtered, HasSubstr("<option value=\"name\" selected>"));

  // The filter is outside input, in the form, the note and every link.
  std::string odd = get(server, "/?q=%3Cscript%3E%22x&task_state=lost");
  EXPECT_THAT(odd, HasSubstr("<input name=\"q\" value=\"&lt;script&gt;&quot;x\""));
  EXPECT_THAT(odd, HasSubstr("No host name contains &quot;&lt;script&gt;&quot;x&quot;."));
  EXPECT_THAT(odd, Not(HasSubstr("<script>\"")));
  // Values the page does not know are taken as not given.
  EXPECT_EQ(
      hostRows(get(server, "/?order=sideways&page=x&tasks_before=t-99999999999999999999")).front(),
      "db-9");
  // A filter longer than any host name: none, and the page carries a
  // bounded part of it.
  std::string longFilter = get(server, "/?q=" + std::string(60'000, 'w'));
  EXPECT_THAT(longFilter, HasSubstr("No host name contains"));
  EXPECT_LT(longFilter.size(), 64'000u);
}

TEST(DashboardFleet, TaskListFiltersByHostAndStateAndPages) {
  InProcessServer server;
  Store& store = server.store();
  auto now = Clock::now();
  ASSERT_TRUE(store.AddReport(report("web-1", 10), now));
  std::vector<std::string> done;
  for (int i = 0; i < 25; ++i) {
    done.push_back(*store.QueueTask({"web-1", "command", "echo " + std::to_string(i), 0}, now));
    ASSERT_TRUE(store.TakePending("web-1", now));
    ASSERT_TRUE(store.CompleteTask(done.back(), {0, "ok", "success"}, now));
  }
  std::vector<std::string> pending;
  for (int i = 0; i < 3; ++i)
    pending.push_back(*store.QueueTask({"web-2", "command", "id", 0}, now));

  std::string byHost = get(server, "/?task_host=web-2");
  EXPECT_EQ(taskRows(byHost), 3u);
  for (const auto& id : pending) EXPECT_THAT(taskRow(byHost, id), HasSubstr("pending"));
  EXPECT_THAT(byHost, HasSubstr("<input name=\"task_host\" value=\"web-2\""));

  std::string byState = get(server, "/?task_state=done");
  EXPECT_EQ(taskRows(byState), 20u);
  EXPECT_THAT(byState, Not(HasSubstr("id=\"task-" + pending[0] + "\"")));
  EXPECT_THAT(byState, HasSubstr("<option value=\"done\" selected>done</option>"));
  std::string older = "/?task_state=done&tasks_before=" + done[5];
  EXPECT_THAT(byState, HasSubstr("<a href=\"" + std::string("/?task_state=done&amp;tasks_before=") +
                                 done[5] + "#recent-tasks\" rel=\"next\">older →</a>"));
  std::string second = get(server, older);
  EXPECT_EQ(taskRows(second), 5u);
  EXPECT_THAT(taskRow(second, done[0]), HasSubstr("done"));
  EXPECT_THAT(second, Not(HasSubstr("older →")));

  EXPECT_THAT(get(server, "/?task_host=web-1&task_state=pending"), HasSubstr("No task matches."));
}

TEST(DashboardFleet, ATaskTheAgentRefusedForItsSignatureIsMarkedRefusedNotSigned) {
  InProcessServer server;
  Store& store = server.store();
  auto now = Clock::now();
  ASSERT_TRUE(store.AddReport(report("web-1", 10), now));
  const TaskSigning signing{"n0nce-n0nce-n0nce", "2030-01-01T00:00:00Z", "-----SIG-----\n"};
  std::string refused = *store.QueueTask({"web-1", "command", "id", 0, signing}, now);
  std::string ran = *store.QueueTask({"web-1", "command", "id", 0, signing}, now);
  std::string unsignedRefused = *store.QueueTask({"web-1", "command", "id", 0}, now);
  std::string lookalike = *store.QueueTask({"web-1", "command", "id", 0, signing}, now);
  ASSERT_TRUE(store.TakePending("web-1", now));
  ASSERT_TRUE(store.CompleteTask(refused, {-1, "任务签名拒绝: 签名密钥未获授权", "failed"}, now));
  ASSERT_TRUE(store.CompleteTask(ran, {0, "uid=0(root)\n", "success"}, now));
  ASSERT_TRUE(store.CompleteTask(unsignedRefused, {-1, "任务签名拒绝: 无签名", "failed"}, now));
  // The command printed it itself and exited 0: it ran.
  ASSERT_TRUE(store.CompleteTask(lookalike, {0, "任务签名拒绝: <b>no</b>", "success"}, now));

  std::string page = get(server, "/");
  std::string row = taskRow(page, refused);
  EXPECT_THAT(row, HasSubstr("<span class=\"refused\""));
  EXPECT_THAT(row, HasSubstr("签名密钥未获授权"));
  EXPECT_THAT(row, Not(HasSubstr("class=\"signed\"")));
  EXPECT_THAT(taskRow(page, unsignedRefused), HasSubstr("<span class=\"refused\""));
  EXPECT_THAT(taskRow(page, unsignedRefused), HasSubstr("无签名"));
  for (const auto& id : {ran, lookalike}) {
    EXPECT_THAT(taskRow(page, id), HasSubstr("class=\"signed\"")) << id;
    EXPECT_THAT(taskRow(page, id), Not(HasSubstr("refused\""))) << id;
  }
  EXPECT_THAT(taskRow(page, lookalike), HasSubstr("&lt;b&gt;no&lt;/b&gt;"));
}

// The same filters in the operator API: GET /api/v1/tasks?hostname=&state=&before=&limit=.
TEST(DashboardFleet, TheTaskAPIFiltersByHostAndStateAndPages) {
  InProcessServer server;
  Store& store = server.store();
  auto now = Clock::now();
  std::vector<std::string> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(*store.QueueTask({"web-1", "command", "id", 0}, now));
    ASSERT_TRUE(store.TakePending("web-1", now));
    ASSERT_TRUE(store.CompleteTask(done.back(), {0, "ok", "success"}, now));
  }
  std::string pending = *store.QueueTask({"web-1", "command", "id", 0}, now);
  std::string other = *store.QueueTask({"web-2", "command", "id", 0}, now);
  auto ids = [&](const std::string& path) {
    std::vector<std::string> out;
    auto r = server.Client().Get(path);
    if (!r || r->status != 200) {
      ADD_FAILURE() << path << ": " << (r ? r->body : "no answer");
      return out;
    }
    auto doc = nlohmann::json::parse(r->body);
    for (const auto& t : doc["tasks"]) out.push_back(t["task_id"]);
    return out;
  };
  EXPECT_EQ(ids("/api/v1/tasks").size(), 7u);
  EXPECT_EQ(ids("/api/v1/tasks?hostname=web-2"), (std::vector<std::string>{other}));
  EXPECT_EQ(ids("/api/v1/tasks?hostname=web-1&state=pending"), (std::vector<std::string>{pending}));
  EXPECT_EQ(ids("/api/v1/tasks?state=done&limit=2"), (std::vector<std::string>{done[4], done[3]}));
  EXPECT_EQ(ids("/api/v1/tasks?state=done&limit=2&before=" + done[3]),
            (std::vector<std::string>{done[2], done[1]}));
  for (const char* bad : {"/api/v1/tasks?state=finished", "/api/v1/tasks?limit=0",
                          "/api/v1/tasks?limit=1001", "/api/v1/tasks?before=x-1"}) {
    auto r = server.Client().Get(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad << " " << r->body;
  }
}

}  // namespace
}  // namespace vantu::server
