// The agent over HTTPS against a backend whose certificate a test CA signed,
// with the CA trusted the way the system trusts one: in /etc/ssl/certs, here a
// copy of that directory bound over the real one in a mount namespace of the
// agent's own. Needs the openssl tool and mount namespaces (root, or user
// namespaces); skips without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kBinary = VANTU_AGENT_BINARY;

// Runs a shell command with its output to /dev/null (a redirection of its
// own still applies).
bool sh(const std::string& cmd) {
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// argv run with `certs` bound over /etc/ssl/certs; the agent keeps the pid.
std::vector<std::string> inNamespace(const fs::path& certs, std::vector<std::string> argv) {
  std::vector<std::string> out = {"unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0) out.insert(out.begin() + 1, {"--user", "--map-root-user"});
  for (const char* a : {"sh", "-c", "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\""})
    out.emplace_back(a);
  out.push_back(certs.string());
  argv = testsupport::EmulatedCommand(std::move(argv));
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A test CA and a certificate for 127.0.0.1 and backend.example signed by it.
class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.path().string();
    ok_ =
        sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=vantu test CA' -keyout " +
           d + "/ca.key -out " + d + "/ca.pem") &&
        sh("openssl req -newkey rsa:2048 -nodes -subj /CN=backend.example -keyout " + d +
           "/server.key -out " + d + "/server.csr") &&
        sh("printf 'subjectAltName=IP:127.0.0.1,DNS:backend.example\\n' > " + d + "/ext") &&
        sh("openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -CAcreateserial -extfile " + d + "/ext -out " + d + "/server.pem") &&
        sh("openssl x509 -hash -noout -in " + d + "/ca.pem > " + d + "/ca.hash");
    ok_ = ok_ && (sh("unshare --mount true") || sh("unshare --user --map-root-user --mount true"));
  }
  bool ok() const { return ok_; }
  std::string cert() const { return (dir_.path() / "server.pem").string(); }
  std::string key() const { return (dir_.path() / "server.key").string(); }

  // A copy of /etc/ssl/certs with the CA appended to the bundle file and/or
  // added as a hashed link.
  fs::path TrustingCopy(const std::string& name, bool inBundle, bool hashedLink) const {
    fs::path certs = dir_.path() / name;
    EXPECT_TRUE(sh("cp -a /etc/ssl/certs/. " + certs.string() + "/"));
    const std::string ca = readFile(dir_.path() / "ca.pem");
    if (inBundle) std::ofstream(certs / "ca-certificates.crt", std::ios::app) << ca;
    if (hashedLink) {
      std::ofstream(certs / "vantu-test-ca.pem") << ca;
      std::string hash = readFile(dir_.path() / "ca.hash");
      hash.erase(hash.find_last_not_of('\n') + 1);
      int n = 0;
      while (fs::is_symlink(certs / (hash + "." + std::to_string(n)))) ++n;
      fs::create_symlink("vantu-test-ca.pem", certs / (hash + "." + std::to_string(n)));
    }
    return certs;
  }

 private:
  testsupport::TempDir dir_;
  bool ok_ = false;
};

// The backend over TLS: reports answered 200, polls 204.
class TlsBackend {
 public:
  explicit TlsBackend(const TestPki& pki) : server_(pki.cert().c_str(), pki.key().c_str()) {
    server_.Post("/api/v1/agent/report", [this](const httplib::Request&, httplib::Response& res) {
      reports_.fetch_add(1);
      res.set_content("{}", "application/json");
    });
    server_.Get("/api/v1/agent/tasks/poll",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsBackend() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int reports() const { return reports_.load(); }

 private:
  httplib::SSLServer server_;
  std::atomic<int> reports_{0};
  int port_ = 0;
  std::thread thread_;
};

// A forwarding proxy that only tunnels: it answers CONNECT to any host with a
// tunnel to 127.0.0.1 at the port asked for, and records the request lines.
class ConnectProxy {
 public:
  ConnectProxy() {
    listenFd_ = vantu::testsupport::ListenOnLoopback(&port_, 8);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        tunnels_.emplace_back([this, fd] { tunnel(fd); });
      }
    });
  }
  ~ConnectProxy() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
    for (auto& t : tunnels_) t.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void tunnel(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    int upstream = -1;
    size_t colon = line.rfind(':', line.rfind(' '));
    if (line.starts_with("CONNECT ") && colon != std::string::npos) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1)));
      upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(upstream);
        upstream = -1;
      }
    }
    const std::string answer = upstream >= 0
                                   ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                   : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) &&
        upstream >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      while (!stopping_ && poll(fds, 2, 100) >= 0) {
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (fds[i].revents == 0) continue;
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          done = n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
        }
        if (done) break;
      }
    }
    if (upstream >= 0) close(upstream);
    close(client);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> lines_;
};

TEST(TrustedCaTest, TheHashedCertificateDirectoryIsTheTrust) {
  TestPki pki;
  if (!pki.ok()) GTEST_SKIP() << "needs the openssl tool and mount namespaces";
  TlsBackend backend(pki);
  const std::string server = "https://127.0.0.1:" + std::to_string(backend.port());
  const std::string untrusted =
      "上报请求失败（第1次）: Post \"" + server +
      "/api/v1/agent/report\": SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    std::string name;
    bool inBundle, hashedLink, trusted;
  };
  // The bundle file alone is not read: the directory holds the same trust on
  // Debian (update-ca-certificates keeps both).
  const std::vector<Case> cases = {
      {"bundle and hashed link", true, true, true},
      {"hashed link only", false, true, true},
      {"bundle only", true, false, false},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path certs =
        pki.TrustingCopy("certs-" + std::to_string(&c - cases.data()), c.inBundle, c.hashedLink);
    testsupport::RunningBinary agent(inNamespace(
        certs, {kBinary, "-server", server, "-interval", "1", "-hostname", "tls-host"}));
    auto line = agent.WaitForLine(c.trusted ? "上报成功" : "上报请求失败", 20s);
    agent.Signal(SIGTERM);
    auto r = agent.Wait(20s);
    ASSERT_TRUE(line.has_value()) << r.out << r.err;
    if (!c.trusted) {
      EXPECT_THAT(*line, HasSubstr(untrusted));
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST(TrustedCaTest, HttpsThroughAConnectProxyIsVerifiedEndToEnd) {
  TestPki pki;
  if (!pki.ok()) GTEST_SKIP() << "needs the openssl tool and mount namespaces";
  TlsBackend backend(pki);
  ConnectProxy proxy;
  // A name, not a loopback address, so that the proxy is used; only the proxy
  // resolves it.
  const std::string hostPort = "backend.example:" + std::to_string(backend.port());
  fs::path certs = pki.TrustingCopy("certs", true, true);
  testsupport::RunningBinary agent(
      inNamespace(certs, {kBinary, "-server", "https://" + hostPort, "-interval", "1"}),
      {.env = {"HTTPS_PROXY=" + proxy.Url(), "https_proxy", "NO_PROXY", "no_proxy"}});
  // Two cycles: the second reuses the tunnel.
  ASSERT_TRUE(agent.WaitForLine("上报成功", 20s).has_value()) << agent.Output();
  ASSERT_TRUE(agent.WaitForLine("上报成功", 20s).has_value()) << agent.Output();
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(backend.reports(), 2);
  auto lines = proxy.RequestLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_EQ(l, "CONNECT " + hostPort + " HTTP/1.1");
  // The reporter's and the task client's requests share the pool's tunnels.
  EXPECT_LE(lines.size(), 2u);
}

// OpenSSL starts at the first TLS connection, not with libcurl. With a
// configuration file that OpenSSL refuses to start with (config_diagnostics
// makes its errors fatal), an agent over HTTP never starts it and reports as
// always, while over HTTPS the failed start-up is each request's error,
// logged like any other, and the agent carries on.
TEST(TrustedCaTest, OpenSslStartsAtTheFirstTlsConnection) {
  TestPki pki;
  if (!pki.ok()) GTEST_SKIP() << "needs the openssl tool";
  testsupport::TempDir dir;
  const fs::path conf = dir.path() / "openssl.cnf";
  std::ofstream(conf) << "config_diagnostics = 1\n"
                         "openssl_conf = vantu_init\n"
                         "[vantu_init]\n"
                         "vantu_no_such_module = vantu_section\n"
                         "[vantu_section]\n"
                         "x = y\n";
  const testsupport::RunOptions env{.env = {"OPENSSL_CONF=" + conf.string()}};

  testsupport::TestServer plain;
  plain.http().Post("/api/v1/agent/report", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  plain.http().Get("/api/v1/agent/tasks/poll",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  plain.Start();
  {
    testsupport::RunningBinary agent({kBinary, "-server", plain.BaseUrl(), "-interval", "1"}, env);
    auto line = agent.WaitForLine("上报", 90s);
    agent.Signal(SIGTERM);
    auto r = agent.Wait(20s);
    ASSERT_TRUE(line.has_value()) << r.out << r.err;
    EXPECT_THAT(*line, HasSubstr("上报成功"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  TlsBackend backend(pki);
  const std::string server = "https://127.0.0.1:" + std::to_string(backend.port());
  testsupport::RunningBinary agent({kBinary, "-server", server, "-interval", "1"}, env);
  // Generous: under an emulator on a loaded machine two attempts and a pause
  // have taken over 20 s.
  auto line = agent.WaitForLine("上报请求失败（第2次）", 90s);
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  ASSERT_TRUE(line.has_value()) << r.out << r.err;
  const std::string cause = ": SSL: cannot initialize the TLS library (openssl)";
  EXPECT_EQ(line->substr(line->find("上报请求失败")),
            "上报请求失败（第2次）: Post \"" + server + "/api/v1/agent/report\"" + cause);
  EXPECT_THAT(r.out, HasSubstr("任务轮询失败: 轮询请求失败: Get \"" + server +
                               "/api/v1/agent/tasks/poll?hostname="));
  EXPECT_THAT(r.out, HasSubstr(cause + "\n"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(backend.reports(), 0);
}

}  // namespace
}  // namespace vantu::agent
