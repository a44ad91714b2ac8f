// The dashboard page as the server renders it: bounded whatever the store
// holds, labelled charts, binary units, and tasks for unknown hosts marked.
#include "dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "in_process_server.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::InProcessServer;
using vantu::testsupport::TempStore;
using namespace std::chrono_literals;

model::Report report(const std::string& host, double cpu) {
  model::Report r;
  r.hostname = host;
  r.timestamp = "2024-05-01T08:30:00Z";
  r.cpu.usagePercent = cpu;
  r.cpu.coreCount = 4;
  r.memory = {15.5, 3.25, 6.0, 20.97};
  r.disks = std::vector<model::DiskStat>{{"/", "/dev/sda1", 48.9, 12.2, 24.95}};
  r.ports = std::vector<model::PortStat>{{22, "tcp", "sshd", 812}};
  return r;
}

TEST(Dashboard, PageStaysUnderAMegabyteWhateverTheStoreHolds) {
  InProcessServer server;
  Store& store = server.store();
  auto now = Clock::now();
  // Texts of the characters whose escaped forms are longest.
  auto nasty = [](size_t n) {
    std::string s;
    while (s.size() < n) s += "\"'&<>";
    return s.substr(0, n);
  };
  for (int h = 0; h < 30; ++h) {
    std::string host = nasty(4096) + std::to_string(h);
    for (size_t i = 0; i + 1 < Store::kDefaultHistory; ++i) {
      ASSERT_TRUE(store.AddReport(report(host, 33.3333),
                                  now - std::chrono::seconds(Store::kDefaultHistory - i)));
    }
    model::Report big = report(host, 99.9999);
    big.timestamp = nasty(4096);
    big.disks->assign(40, model::DiskStat{nasty(2048), nasty(2048), 1e6, 1e6, 100});
    big.ports->assign(100, model::PortStat{65535, nasty(512), nasty(2048), 4194304});
    ASSERT_TRUE(store.AddReport(std::move(big), now));
  }
  // Hands a host's tasks out as a poll would, without the poll adding the host.
  auto dispatch = [&](const std::string& host) {
    auto claim = store.ClaimPending(host, now);
    return claim && store.CommitClaim(*claim, now);
  };
  for (int t = 0; t < 30; ++t) {
    std::string id = *store.QueueTask({nasty(4096), "command", nasty(256 * 1024), 86400}, now);
    if (t % 3 != 0) {
      ASSERT_TRUE(dispatch(nasty(4096)));
      ASSERT_TRUE(store.CompleteTask(id, {-1, nasty(512 * 1024), "failed"}, now));
    }
  }
  // The large task of plain text: its note tells how much was left out.
  std::string big =
      *store.QueueTask({"web-01", "script", std::string(7 * 1024 * 1024, 'x'), 0}, now);
  ASSERT_TRUE(dispatch("web-01"));
  ASSERT_TRUE(store.CompleteTask(big, {0, std::string(9 * 1024 * 1024, 'y'), "success"}, now));

  auto r = server.Client().Get("/");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  EXPECT_LT(r->body.size(), 1'000'000u);
  EXPECT_THAT(r->body,
              HasSubstr("first 2048 of 7340032 bytes; GET /api/v1/tasks/" + big + " for all"));
  EXPECT_THAT(r->body,
              HasSubstr("first 16384 of 9437184 bytes; GET /api/v1/tasks/" + big + " for all"));
  EXPECT_THAT(r->body, HasSubstr(std::string(2048, 'x') + "</pre>"));
  EXPECT_THAT(r->body, Not(HasSubstr(std::string(2049, 'x'))));
  EXPECT_THAT(r->body, HasSubstr("hosts 1–10 of 30 · <a href=\"/?page=1\" rel=\"next\">"));
  EXPECT_THAT(r->body, HasSubstr("24 more</li>")) << "disks past the first 16";
  EXPECT_THAT(r->body, HasSubstr("68 more</li>")) << "ports past the first 32";
  RecordProperty("page_bytes", std::to_string(r->body.size()));
}

TEST(Dashboard, ChartsAreLabelledAndSizesAreGiB) {
  InProcessServer server;
  auto now = Clock::now();
  ASSERT_TRUE(server.store().AddReport(report("web-01", 10), now - 125s));
  ASSERT_TRUE(server.store().AddReport(report("web-01", 12.5), now));
  std::string page = server.Client().Get("/")->body;
  EXPECT_THAT(page, HasSubstr("last 2m 5s, 2 reports")) << "the time the history covers";
  EXPECT_THAT(page, HasSubstr(">100%</text>"));
  EXPECT_THAT(page, HasSubstr(">0%</text>"));
  EXPECT_THAT(page, HasSubstr(R"(<text class="latest")")) << "the latest value";
  EXPECT_THAT(page, HasSubstr("CPU usage, last 2m 5s, 2 reports, latest 12.5%"));
  EXPECT_THAT(page, HasSubstr("memory usage, last 2m 5s, 2 reports, latest 21.0%"));
  EXPECT_THAT(page, HasSubstr("3.2 GiB of 15.5 GiB, cached 6.0 GiB"));
  EXPECT_THAT(page, HasSubstr("24.9% of 48.9 GiB"));
  EXPECT_THAT(page, Not(HasSubstr(" GB"))) << "the report's _gb fields are binary gigabytes";
}

TEST(Dashboard, TasksForHostsThatNeverReportedAreMarked) {
  InProcessServer server;
  auto now = Clock::now();
  ASSERT_TRUE(server.store().AddReport(report("web-01", 10), now));
  ASSERT_TRUE(server.store().TakePending("poller", now));  // polls, never reports
  std::string known = *server.store().QueueTask({"web-01", "command", "id", 0}, now);
  std::string typo = *server.store().QueueTask({"wbe-01", "command", "id", 0}, now);
  std::string poller = *server.store().QueueTask({"poller", "command", "id", 0}, now);
  std::string page = server.Client().Get("/")->body;

  auto row = [&](const std::string& id) {
    size_t start = page.find("<tr class=\"task\" id=\"task-" + id + "\"");
    EXPECT_NE(start, std::string::npos) << id;
    return page.substr(start, page.find("</tr>", start) - start);
  };
  EXPECT_THAT(row(known), Not(HasSubstr("host never reported")));
  EXPECT_THAT(row(typo), HasSubstr("host never reported"));
  EXPECT_THAT(row(poller), HasSubstr("host never reported"));
}

// The section of `page` from `start` to the end of its table row.
std::string rowFrom(const std::string& page, const std::string& start) {
  size_t at = page.find(start);
  EXPECT_NE(at, std::string::npos) << start;
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

TEST(Dashboard, LastReportShowsTheReceiptAndTheAgentClockOnlyWhenItIsOff) {
  auto now = Clock::from_time_t(1714552200);  // 2024-05-01T08:30:00Z
  struct {
    const char* name;
    std::string stamp;
    const char* clock;  // nullptr: not shown
  } cases[] = {
      {"in step", "2024-05-01T08:29:40Z", nullptr},
      {"a minute off", "2024-05-01T08:30:50Z", nullptr},
      {"behind", "2024-05-01T08:20:10Z", "agent clock: 2024-05-01T08:20:10Z (9m 40s behind)"},
      {"ahead", "2024-05-01T10:30:50Z", "agent clock: 2024-05-01T10:30:50Z (2h 1m ahead)"},
      {"unreadable", "yesterday", "agent clock: yesterday (unreadable)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempStore store;
    model::Report r = report("web-01", 10);
    r.timestamp = tc.stamp;
    ASSERT_TRUE(store.AddReport(r, now - 10s));
    std::string row = rowFrom(RenderDashboard({*store.Hosts(), {}, now, "c"}), "<tr class=\"host");
    EXPECT_THAT(row, HasSubstr("received 2024-05-01T08:29:50Z<br>"));
    EXPECT_THAT(row, HasSubstr("10s ago"));
    if (tc.clock) {
      EXPECT_THAT(row, HasSubstr(std::string("<span class=\"agent-clock\">") + tc.clock));
    } else {
      EXPECT_THAT(row, Not(HasSubstr("agent clock")));
      EXPECT_THAT(row, Not(HasSubstr(tc.stamp))) << "the agent's own time is not shown";
    }
  }
}

TEST(Dashboard, HostIsStaleAfterThreeOfItsOwnIntervals) {
  auto now = Clock::from_time_t(1714552200);
  struct {
    const char* name;
    std::vector<std::chrono::seconds> receivedAgo;  // oldest first
    bool stale;
  } cases[] = {
      {"10 s interval, 29 s ago", {39s, 29s}, false},
      {"10 s interval, 31 s ago", {41s, 31s}, true},
      {"2 min interval, 5 min ago", {420s, 300s}, false},
      {"2 min interval, 7 min ago", {540s, 420s}, true},
      {"one report, 59 s ago", {59s}, false},
      {"one report, 61 s ago", {61s}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempStore store;
    for (auto ago : tc.receivedAgo) ASSERT_TRUE(store.AddReport(report("web-01", 42.5), now - ago));
    std::string page = RenderDashboard({*store.Hosts(), {}, now, "c"});
    std::string row = rowFrom(page, "<tr class=\"host");
    if (tc.stale) {
      EXPECT_THAT(row, ::testing::StartsWith("<tr class=\"host stale-host\">"));
      EXPECT_THAT(row, HasSubstr("<span class=\"stale-note\">stale</span> 42.5%"))
          << "CPU marked stale";
      EXPECT_THAT(row, HasSubstr("<span class=\"stale-note\">stale</span> 21.0%"))
          << "memory marked stale";
    } else {
      EXPECT_THAT(row, ::testing::StartsWith("<tr class=\"host\">"));
      EXPECT_THAT(row, Not(HasSubstr("stale")));
    }
  }
}

TEST(Dashboard, PortsAreSortedByPortThenProtocol) {
  TempStore store;
  model::Report r = report("web-01", 10);
  r.ports = std::vector<model::PortStat>{{8080, "tcp6", "java", 9},
                                         {22, "tcp6", "sshd", 1},
                                         {8080, "tcp", "java", 9},
                                         {22, "tcp", "sshd", 1},
                                         {443, "tcp", "nginx", 5}};
  ASSERT_TRUE(store.AddReport(r, Clock::now()));
  std::string page = RenderDashboard({*store.Hosts(), {}, Clock::now(), "c"});
  std::vector<size_t> at;
  for (const char* p : {"22/tcp ", "22/tcp6 ", "443/tcp ", "8080/tcp ", "8080/tcp6 "}) {
    at.push_back(page.find(std::string("<li>") + p));
    EXPECT_NE(at.back(), std::string::npos) << p;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << ::testing::PrintToString(at);
}

TEST(Dashboard, TaskRowsShowWhenTheTaskWasQueuedDispatchedAndDone) {
  TempStore store;
  auto t0 = Clock::from_time_t(1714552200);  // 08:30:00Z
  std::string done = *store.QueueTask({"web-01", "command", "id", 0}, t0);
  ASSERT_TRUE(store.TakePending("web-01", t0 + 4s));
  ASSERT_TRUE(store.CompleteTask(done, {0, "uid=0", "success"}, t0 + 5s));
  std::string cancelled = *store.QueueTask({"web-01", "command", "id", 0}, t0 + 60s);
  ASSERT_TRUE(store.CancelTask(cancelled, t0 + 75s));
  std::string page = RenderDashboard({*store.Hosts(), *store.RecentTasks(10), t0 + 80s, "c"});
  EXPECT_THAT(rowFrom(page, "<tr class=\"task\" id=\"task-" + done + "\""),
              HasSubstr("queued 08:30:00Z<br>dispatched 08:30:04Z<br>done 08:30:05Z"));
  EXPECT_THAT(rowFrom(page, "<tr class=\"task\" id=\"task-" + cancelled + "\""),
              HasSubstr("queued 08:31:00Z<br>cancelled 08:31:15Z"));
}

TEST(Dashboard, SignedTasksAreMarkedAndTheNoteTellsHowToQueueOne) {
  TempStore store;
  auto now = Clock::from_time_t(1714552200);
  ASSERT_TRUE(store.AddReport(report("web-01", 10), now));
  std::string plain = *store.QueueTask({"web-01", "command", "id", 0}, now);
  std::string signedID = *store.QueueTask(
      {"web-01",
       "command",
       "id",
       0,
       {.Nonce = "n0nce<b>", .Expires = "2024-05-01T09:30:00Z", .Signature = "-----BEGIN"}},
      now);
  DashboardView view{*store.Hosts(), *store.RecentTasks(10), now, "c"};
  view.BaseURL = "http://dev.example:8080";
  std::string page = RenderDashboard(view);

  std::string signedRow = rowFrom(page, "<tr class=\"task\" id=\"task-" + signedID + "\"");
  EXPECT_THAT(signedRow, HasSubstr("<span class=\"signed\""));
  EXPECT_THAT(signedRow, HasSubstr("nonce n0nce&lt;b&gt;<br>expires 2024-05-01T09:30:00Z"));
  std::string plainRow = rowFrom(page, "<tr class=\"task\" id=\"task-" + plain + "\"");
  EXPECT_THAT(plainRow, Not(HasSubstr("signed")));
  EXPECT_THAT(plainRow, Not(HasSubstr("nonce")));

  // The note under the form, for the one host there is, without a token.
  EXPECT_LT(page.find("id=\"task-form\""), page.find("id=\"signed-note\""));
  EXPECT_THAT(page, HasSubstr("vantu-task-sign -f ~/.ssh/id_ed25519 -host web-01 uptime \\\n"
                              "  | curl -s -H &#39;Content-Type: application/json&#39; "
                              "--data-binary @- http://dev.example:8080/api/v1/tasks</pre>"));

  // A host name the shell would need quoted for, and a token to send.
  TempStore other;
  ASSERT_TRUE(other.AddReport(report("db 01", 10), now));
  view = DashboardView{*other.Hosts(), {}, now, "c"};
  view.TokenRequired = true;
  page = RenderDashboard(view);
  EXPECT_THAT(page, HasSubstr("-host HOST uptime"));
  EXPECT_THAT(page, HasSubstr(" -H &quot;Authorization: Bearer $TOKEN&quot; --data-binary @- "
                              "http://127.0.0.1:8080/api/v1/tasks"));
}

}  // namespace
}  // namespace vantu::server
