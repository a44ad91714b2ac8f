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
                        std::string& command) {
  std::filesystem::path log = profile.path() / "chromium.log";
  command =
      "timeout 90 '" + chromium.string() +
      "' --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --window-size=1280,900"
      " --user-data-dir='" +
      (profile.path() / "profile").string() + "'" + (geteuid() == 0 ? " --no-sandbox" : "") +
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
      R"({"hostname":"browser-host-01","timestamp":"2024-05-01T08:30:00Z",)"
      R"("cpu":{"usage_percent":37.5,"core_count":8},"memory":{"total_gb":16,"used_gb":4,"usage_percent":25},)"
      R"("disks":[{"mount":"/srv/data","device":"/dev/vdb","total_gb":100,"used_gb":61,"usage_percent":61}],)"
      R"("ports":[{"port":5432,"protocol":"tcp","process":"postgres","pid":901}]})",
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

}  // namespace
}  // namespace vantu::server
