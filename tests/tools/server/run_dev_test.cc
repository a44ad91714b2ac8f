// scripts/run-dev.sh, the script behind `make run`: it starts the agent only
// against its own server, and Ctrl-C ends it, and make, cleanly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::RunningBinary;
using namespace std::chrono_literals;

const std::string kScript = std::string(VANTU_SOURCE_DIR) + "/scripts/run-dev.sh";

bool agentBuilt() { return std::filesystem::exists(VANTU_AGENT_BINARY); }

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A program of another kind on a loopback port: it listens and the kernel
// completes connections to it, but it never answers.
class OtherProgram {
 public:
  OtherProgram() { fd_ = vantu::testsupport::ListenOnLoopback(&port_); }
  ~OtherProgram() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RunDev, PortTakenByAnotherProgramStopsBeforeTheAgent) {
  if (!agentBuilt()) GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built";
  OtherProgram other;
  vantu::testsupport::TempDir dir;  // a store of its own: tests may run at once
  auto run = vantu::testsupport::RunBinary(
      {"bash", kScript, VANTU_BUILD_DIR}, 30s,
      {.env = {"VANTU_DEV_LISTEN=127.0.0.1:" + std::to_string(other.port()),
               "VANTU_DEV_DB=sqlite:" + (dir.path() / "vantu.db").string()}});
  EXPECT_FALSE(run.timedOut) << run.out;
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err,
              HasSubstr("(is 127.0.0.1:" + std::to_string(other.port()) + " already in use?)"));
  EXPECT_THAT(run.out, HasSubstr("address already in use")) << "the server's own reason is shown";
  EXPECT_THAT(run.out, Not(HasSubstr("Vantu Agent"))) << "the agent never started";
  EXPECT_THAT(run.out, Not(HasSubstr("Dashboard:")));
}

TEST(RunDev, SigintStopsBothAndEndsWithStatusZero) {
  if (!agentBuilt()) GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built";
  vantu::testsupport::TempDir dir;
  RunningBinary run({"bash", kScript, VANTU_BUILD_DIR, "-hostname", "run-dev-host"},
                    {.env = {"VANTU_DEV_LISTEN=127.0.0.1:0",
                             "VANTU_DEV_DB=sqlite:" + (dir.path() / "vantu.db").string()}});
  auto listening = run.WaitForLine("listening on ", 30s);
  ASSERT_TRUE(listening) << run.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*listening, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+) )")))
      << *listening;
  int port = std::stoi(m[1]);
  ASSERT_TRUE(run.WaitForLine("上报成功", 30s))
      << "the agent reports to the port the server chose\n"
      << run.Output();
  EXPECT_THAT(run.Output(), HasSubstr(R"(-d '{"hostname":"run-dev-host","type":"command")"))
      << "the example task goes to the host name the agent was given";

  run.Signal(SIGINT);
  auto done = run.Wait(30s);
  EXPECT_TRUE(done.exited) << done.out;
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_THAT(done.out, HasSubstr("收到退出信号，Agent 正在关闭..."))
      << "the agent stopped cleanly";
  EXPECT_THAT(done.out, HasSubstr("[vantu-server]")) << done.out;
  EXPECT_THAT(done.out, HasSubstr(" stopped\n")) << "the server's last line is not lost";
  EXPECT_FALSE(canConnect(port)) << "the server is gone";
}

// `make run` on a terminal: Ctrl-C reaches the server and the agent, and
// make ends with status 0 instead of reporting the script's interruption.
TEST(RunDev, CtrlCEndsMakeRunWithStatusZero) {
  if (!agentBuilt()) GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built";
  vantu::testsupport::TempDir dir;
  const std::string db = "sqlite:" + (dir.path() / "vantu.db").string();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << "forkpty: " << std::strerror(errno);
  if (pid == 0) {
    // The make of `make test` passes its job server down; this one runs alone.
    unsetenv("MAKEFLAGS");
    unsetenv("MFLAGS");
    unsetenv("MAKELEVEL");
    setenv("VANTU_DEV_LISTEN", "127.0.0.1:0", 1);
    setenv("VANTU_DEV_DB", db.c_str(), 1);
    if (!vantu::testsupport::Emulator().empty())
      setenv("VANTU_EMULATOR", vantu::testsupport::EmulatorWords().c_str(), 1);
    signal(SIGINT, SIG_DFL);
    execlp("make", "make", "--no-print-directory", "-C", VANTU_SOURCE_DIR, "run",
           "BUILD=" VANTU_BUILD_DIR, "JOBS=2", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  auto readUntil = [&](std::string_view text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.empty() || out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{master, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return text.empty();  // EIO once every process left the terminal
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  bool ready = readUntil("Press Ctrl-C to stop both.", 240s) && readUntil("上报成功", 30s);
  EXPECT_TRUE(ready) << out;
  if (ready) {
    ASSERT_EQ(write(master, "\x03", 1), 1);
  }
  EXPECT_TRUE(readUntil("", 60s)) << "make run did not end after Ctrl-C\n" << out;
  if (!ready) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status)) << "make ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << out;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("Error 130")));
  EXPECT_THAT(out, Not(HasSubstr("Interrupt")));
  EXPECT_THAT(out, HasSubstr("收到退出信号，Agent 正在关闭..."));
}

}  // namespace
}  // namespace vantu::server
