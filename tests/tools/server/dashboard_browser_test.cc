// The dashboard as a browser shows it: headless Chromium loads the page from
// an in-process server, the test reads the rendered DOM and keeps a
// screenshot at <build>/dashboard.png.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "dashboard.h"
#include "in_process_server.h"
#include "platform/time_format.h"
#include "report_fixture.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::optional<std::filesystem::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string runCapturingStdout(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Headless Chromium's DOM of `url` after it loaded; a screenshot of the
// window goes to `screenshot` when it is not empty.
std::string renderedDOM(const std::filesystem::path& chromium, const testsupport::TempDir& profile,
                        const std::string& url, const std::filesystem::path& screenshot,
                        std::string& command, const std::string& windowSize = "1280,900") {
  std::filesystem::path log = profile.path() / "chromium.log";
  command =
      "timeout 90 '" + chromium.string() +
      "' --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --window-size=" +
      windowSize + " --user-data-dir='" + (profile.path() / "profile").string() + "'" +
      (geteuid() == 0 ? " --no-sandbox" : "") +
      (screenshot.empty() ? std::string() : " --screenshot='" + screenshot.string() + "'") +
      " --dump-dom '" + url + "' 2>>'" + log.string() + "'";
  return runCapturingStdout(command);
}

TEST(DashboardInBrowser, ShowsTheHostAndTheTaskOutputAndNothingRunsOffTheScreen) {
  auto chromium = findOnPath("chromium");
  if (!chromium) {
    GTEST_SKIP() << "chromium is not on PATH; install it with `bash scripts/setup.sh browser` "
                    "(Debian package chromium) to run this test";
  }
  testsupport::InProcessServer server;
  auto c = server.Client();
  auto posted = c.Post(
      "/api/v1/agent/report",
      testsupport::FullReport(
          {{"/hostname", "browser-host-01"},
           {"/cpu",
            {{"usage_percent", 37.5},
             {"core_count", 8},
             {"load1", 0},
             {"load5", 0},
             {"load15", 0}}},
           {"/memory", {{"total_gb", 16}, {"used_gb", 4}, {"cached_gb", 0}, {"usage_percent", 25}}},
           {"/disks/0",
            {{"mount", "/srv/data"},
             {"device", "/dev/vdb"},
             {"total_gb", 100},
             {"used_gb", 61},
             {"usage_percent", 61}}},
           {"/ports/0",
            {{"port", 5432}, {"protocol", "tcp"}, {"process", "postgres"}, {"pid", 901}}}})
          .dump(),
      "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200);
  Store& store = server.store();
  std::string id = *store.QueueTask({"browser-host-01", "command", "uname -a", 30}, Clock::now());
  ASSERT_TRUE(store.TakePending("browser-host-01", Clock::now()));
  ASSERT_TRUE(store.CompleteTask(id, {0, "Linux browser-host-01 <b>not bold</b>\n", "success"},
                                 Clock::now()));
  // Long unbroken lines, in a command and in an output, must wrap.
  std::string wide = *store.QueueTask(
      {"browser-host-01", "script", "echo " + std::string(3000, 'w'), 0}, Clock::now());
  ASSERT_TRUE(store.TakePending("browser-host-01", Clock::now()));
  ASSERT_TRUE(
      store.CompleteTask(wide, {0, std::string(20000, 'o') + "\n", "success"}, Clock::now()));
  (void)store.QueueTask({"browser-host-02", "command", "uptime", 0},
                        Clock::now());  // a host that never reported

  testsupport::TempDir profile;
  std::filesystem::path screenshot = std::filesystem::path(VANTU_BUILD_DIR) / "dashboard.png";
  std::filesystem::remove(screenshot);
  std::string command;
  std::string dom = renderedDOM(*chromium, profile, server.BaseUrl() + "/", screenshot, command);

  ASSERT_THAT(dom, HasSubstr("<title>vantu server</title>"))
      << "chromium printed no page; its log is in " << profile.path() << "\n"
      << command;
  EXPECT_THAT(dom, HasSubstr("browser-host-01"));
  EXPECT_THAT(dom, HasSubstr("/srv/data"));
  EXPECT_THAT(dom, HasSubstr("postgres"));
  EXPECT_THAT(dom, HasSubstr("37.5%"));
  EXPECT_THAT(dom, HasSubstr("4.0 GiB of 16.0 GiB"));
  EXPECT_THAT(dom, HasSubstr("<svg"));
  EXPECT_THAT(dom, HasSubstr(">100%</text>"));
  EXPECT_THAT(dom, HasSubstr("Linux browser-host-01 &lt;b&gt;not bold&lt;/b&gt;"))
      << "task output shown as text";
  EXPECT_THAT(dom, Not(HasSubstr("<b>not bold"))) << "task output never becomes markup";
  EXPECT_THAT(dom, HasSubstr("host never reported"));
  EXPECT_THAT(dom, HasSubstr(">Cancel</button>"));
  EXPECT_THAT(dom, HasSubstr("first 16384 of 20001 bytes"));
  ASSERT_TRUE(std::filesystem::exists(screenshot)) << "no screenshot at " << screenshot;
  EXPECT_GT(std::filesystem::file_size(screenshot), 1000u);

  // The same page in a frame of a page that measures it: it is never wider
  // than the window.
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  profile.WriteFile(
      "measure.html",
      "<!DOCTYPE html><html><body style=\"margin:0\"><iframe id=\"f\" style=\"border:0\" "
      "width=\"1280\" height=\"900\" srcdoc=\"" +
          EscapeHTML(page->body) +
          "\"></iframe><script>"
          "document.getElementById('f').onload=function(){var "
          "d=this.contentDocument.documentElement;"
          "document.body.setAttribute('data-widths',d.scrollWidth+' '+d.clientWidth);};</script>"
          "</body></html>");
  std::string measured = renderedDOM(
      *chromium, profile, "file://" + (profile.path() / "measure.html").string(), {}, command);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(measured, m, std::regex(R"re(data-widths="(\d+) (\d+)")re")))
      << "no measurement\n"
      << command;
  EXPECT_LE(std::stoi(m[1]), std::stoi(m[2]))
      << "the page is wider than its window: it scrolls sideways";
}

// The fleet view at 10 and at 10,000 hosts, each view as a browser shows
// it: the counts and the hosts needing attention first, a filter in natural
// name order on its second page, and the task list filtered by state, with
// a task refused for its signature. Screenshots at
// <build>/dashboard-fleet-<hosts>-<view>.png.
class DashboardFleetInBrowser : public ::testing::TestWithParam<int> {};

TEST_P(DashboardFleetInBrowser, EachViewShowsWhatItNames) {
  auto chromium = findOnPath("chromium");
  if (!chromium) {
    GTEST_SKIP() << "chromium is not on PATH; install it with `bash scripts/setup.sh browser` "
                    "(Debian package chromium) to run this test";
  }
  const int hosts = GetParam();
  testsupport::InProcessServer server;
  Store& store = server.store();
  auto now = Clock::now();
  // node-N: every 7th went silent ten minutes ago; disk and memory use vary.
  // One more host only polled.
  for (int i = 1; i < hosts; ++i) {
    model::Report r;
    r.hostname = "node-" + std::to_string(i);
    r.cpu = {static_cast<double>(i * 13 % 100), 8, 0.5, 0.4, 0.3};
    r.memory = {32, 32.0 * (i * 17 % 100) / 100, 4, static_cast<double>(i * 17 % 100)};
    double disk = static_cast<double>(i * 31 % 97);
    r.disks = std::vector<model::DiskStat>{{"/", "/dev/vda1", 40, 40 * disk / 100, disk},
                                           {"/srv", "/dev/vdb", 500, 50, 10}};
    r.ports = std::vector<model::PortStat>{{22, "tcp", "sshd", 700}};
    auto at = i % 7 == 0 ? now - std::chrono::minutes(10) : now - std::chrono::seconds(i % 9);
    r.timestamp = FormatRFC3339(at);
    ASSERT_TRUE(store.AddReport(r, at));
  }
  ASSERT_TRUE(store.RecordPoll("new-<b>host</b>", now));  // never reported; a name to escape
  const TaskSigning signing{"n0nce-n0nce-n0nce", "2030-01-01T00:00:00Z", "-----SIG-----\n"};
  for (int t = 0; t < 30; ++t) {
    std::string host = "node-" + std::to_string(t % 3 + 1);
    std::string id = *store.QueueTask({host, "command", "uptime", 30, signing}, now);
    ASSERT_TRUE(store.TakePending(host, now));
    std::string output = t == 29 ? "任务签名拒绝: 签名密钥未获授权" : " 08:30:00 up 3 days\n";
    ASSERT_TRUE(
        store.CompleteTask(id, {t == 29 ? -1 : 0, output, t == 29 ? "failed" : "success"}, now));
  }
  (void)*store.QueueTask({"node-2", "command", "df -h", 0}, now);

  struct View {
    const char* name;
    std::string path;
    std::vector<std::string> shows;
    std::string window = "1280,2400";  // tall enough for what the view is about
  };
  int stale = (hosts - 1) / 7;
  const View views[] = {
      {"attention",
       "/",
       {"<strong>" + std::to_string(hosts - 1 - stale) + "</strong>hosts reporting",
        "<strong>" + std::to_string(stale) + "</strong>stale", "<strong>1</strong>never reported",
        "<strong>1</strong>tasks pending",
        // The first row: the first host that went silent (all did at once).
        hosts >= 7 ? "<tr class=\"host stale-host\"><td><strong class=\"hostname\">node-7<" : "",
        "hosts 1–10 of " + std::to_string(hosts)}},
      // node-1, node-10 ... node-19, node-100 ...: the second page at 10,000.
      {"by-name",
       hosts >= 10'000 ? "/?q=node-1&order=name&page=1" : "/?q=node&order=name",
       {hosts >= 10'000 ? "<strong class=\"hostname\">node-19</strong>"
                        : "<strong class=\"hostname\">node-9</strong>",
        hosts >= 10'000 ? "<strong class=\"hostname\">node-100</strong>" : "hosts 1–9 of 9",
        "<option value=\"name\" selected"}},
      {"tasks",
       "/?task_state=done&task_host=node-3",
       {"<span class=\"refused\"", "签名密钥未获授权", "<option value=\"done\" selected"},
       "1280,3600"},
  };
  testsupport::TempDir profile;
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    std::filesystem::path screenshot =
        std::filesystem::path(VANTU_BUILD_DIR) /
        ("dashboard-fleet-" + std::to_string(hosts) + "-" + v.name + ".png");
    std::filesystem::remove(screenshot);
    std::string command;
    std::string dom =
        renderedDOM(*chromium, profile, server.BaseUrl() + v.path, screenshot, command, v.window);
    ASSERT_THAT(dom, HasSubstr("<title>vantu server</title>"))
        << "chromium printed no page; its log is in " << profile.path() << "\n"
        << command;
    for (const std::string& text : v.shows) EXPECT_THAT(dom, HasSubstr(text));
    EXPECT_THAT(dom, Not(HasSubstr("<b>host</b>"))) << "host names are text";
    ASSERT_TRUE(std::filesystem::exists(screenshot)) << "no screenshot at " << screenshot;
  }
}

std::string fleetName(const ::testing::TestParamInfo<int>& param) {
  return std::to_string(param.param) + "Hosts";
}

INSTANTIATE_TEST_SUITE_P(Fleets, DashboardFleetInBrowser, ::testing::Values(10, 10'000), fleetName);

}  // namespace
}  // namespace vantu::server
