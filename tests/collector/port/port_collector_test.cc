#include "collector/port/port_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

using std::string_literals::operator""s;

const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcpRow(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(NetTCPParseTest, ListeningRowsOnly) {
  std::string text = kTcpHeader;
  text += tcpRow("0100007F:1F90", "0A", "101");  // 127.0.0.1:8080
  text += tcpRow("0100007F:1F91", "01", "102");  // established
  text += tcpRow("0100007F:1F92", "0a", "103");  // state is upper-case hex only
  text += tcpRow("00000000:0016", "0A", "18446744073709551615");
  text += tcpRow("00000000:100000000", "0A", "104");  // port over 32 bits
  text += tcpRow("00000000:FFFFFFFF", "0A", "105");   // 32 bits is still a port
  text += tcpRow("00000000:zz", "0A", "106");
  text += tcpRow("000000000016", "0A", "107");                    // no colon
  text += tcpRow("00000000:0017", "0A", "18446744073709551616");  // inode overflows
  text += tcpRow("00000000:0018", "0A", "-1");
  text += "   0: 00000000:0019 00000000:0000 0A 0 0 0 0 0 108\r\n";  // exactly 10 fields, CRLF
  text += "   0: 00000000:001A 00000000:0000 0A 0 0 0 0 109\n";      // 9 fields
  text += "\n\xff\xfe garbage \x01\n";
  text += "   0: 00000000:001B 00000000:0000 0A 0 0 0 0 0 110";  // no final newline
  const std::vector<ListenSocket> want = {{8080, "tcp", 101},
                                          {22, "tcp", UINT64_MAX},
                                          {0xFFFFFFFF, "tcp", 105},
                                          {25, "tcp", 108},
                                          {27, "tcp", 110}};
  EXPECT_EQ(ParseNetTCPText(text, "tcp"), want);
}

TEST(NetTCPParseTest, HeaderAndIPv6) {
  // The first line is a header whatever it holds.
  EXPECT_TRUE(ParseNetTCPText(tcpRow("00000000:0016", "0A", "1"), "tcp").empty());
  EXPECT_TRUE(ParseNetTCPText("", "tcp").empty());
  std::string text = kTcp6Header + tcpRow("00000000000000000000000000000000:0016", "0A", "200") +
                     tcpRow("0000000000000000FFFF00000100007F:1F90", "0A", "201");
  const std::vector<ListenSocket> want = {{22, "tcp6", 200}, {8080, "tcp6", 201}};
  EXPECT_EQ(ParseNetTCPText(text, "tcp6"), want);
}

TEST(SocketLinkParseTest, Targets) {
  struct Row {
    std::string target;
    std::optional<uint64_t> inode;
  };
  const Row rows[] = {
      {"socket:[12345]", 12345},
      {"socket:[18446744073709551615]", UINT64_MAX},
      {"socket:[0000000000000000000000000000042]", 42},
      {"socket:[18446744073709551616]", std::nullopt},
      {"socket:[]", std::nullopt},
      {"socket:[", std::nullopt},
      {"socket:[-1]", std::nullopt},
      {"socket:[1 ]", std::nullopt},
      {"pipe:[12345]", std::nullopt},
      {"anon_inode:[eventpoll]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(ParseSocketLink(row.target), row.inode);
  }
}

TEST(ProcessNameTest, CommThenCmdline) {
  struct Row {
    const char* name;
    std::string comm;
    std::string cmdline;
    std::string want;
  };
  const Row rows[] = {
      {"comm trimmed", "  sshd \n", "/usr/sbin/other\0"s, "sshd"},
      {"empty comm, cmdline path", "", "/usr/sbin/nginx\0-g\0daemon off;\0"s, "nginx"},
      {"blank comm", " \t\n", "nginx: master process\0"s, "nginx: master process"},
      {"trailing slashes", "", "/usr/bin//\0"s, "bin"},
      {"only slashes", "", "///\0x"s, "/"},
      {"empty first argument", "", "\0/usr/bin/x\0"s, ""},
      {"nothing", "", "", ""},
      {"no NUL", "", "relative/name", "name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ProcessNameFrom(row.comm, row.cmdline), row.want);
  }
}

// A fixture /proc with TCP tables and processes holding sockets.
class PortFixture {
 public:
  void tcp(const std::string& rows) { dir.WriteFile("net/tcp", kTcpHeader + rows); }
  void tcp6(const std::string& rows) { dir.WriteFile("net/tcp6", kTcp6Header + rows); }
  void process(const std::string& pid, const std::string& comm,
               const std::vector<std::string>& links, const std::string& cmdline = "") {
    dir.WriteFile(pid + "/comm", comm);
    dir.WriteFile(pid + "/cmdline", cmdline);
    dir.MakeDir(pid + "/fd");
    for (size_t i = 0; i < links.size(); ++i)
      dir.Symlink(pid + "/fd/" + std::to_string(i + 3), links[i]);
  }
  std::vector<model::PortStat> collect() const { return PortCollector(dir.path()).Collect(); }

  testsupport::TempDir dir;
};

struct Row {
  int64_t port;
  std::string protocol;
  std::string process;
  int64_t pid;
};

std::vector<Row> rowsOf(const std::vector<model::PortStat>& ports) {
  std::vector<Row> out;
  for (const auto& p : ports) out.push_back({p.port, p.protocol, p.process, p.pid});
  return out;
}

bool operator==(const Row& a, const Row& b) {
  return a.port == b.port && a.protocol == b.protocol && a.process == b.process && a.pid == b.pid;
}

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.port << " " << r.protocol << " " << r.process << " " << r.pid << "}";
}

TEST(PortCollectorTest, AttributesListeningSockets) {
  PortFixture f;
  f.tcp(tcpRow("00000000:0016", "0A", "100") +  // sshd on 22
        tcpRow("0100007F:1F90", "0A", "101") +  // shared by 999 and 1000
        tcpRow("0100007F:1F90", "01", "102") +  // established, ignored
        tcpRow("0100007F:1538", "0A", "103") +  // nginx on 5432, two addresses
        tcpRow("0200007F:1538", "0A", "104") +
        tcpRow("00000000:2328", "0A", "105") +  // 9000, nobody found
        tcpRow("0100007F:2328", "0A", "106") +
        tcpRow("00000000:1B58", "0A", "107"));  // 7000, zero-padded link
  f.tcp6(tcpRow("00000000000000000000000000000000:0016", "0A", "200"));
  f.process("1", "sshd\n",
            {"socket:[100]", "socket:[200]", "/dev/null", "socket:[102]", "pipe:[100]"});
  f.process("2", "late\n", {"socket:[100]"});
  f.process("999", "parent\n", {"socket:[101]"});
  f.process("1000", "child\n", {"socket:[101]"});
  f.process("300", "\n", {"socket:[103]", "socket:[104]"}, "/usr/sbin/nginx\0-g\0daemon off;\0"s);
  f.process("700", "padded\n", {"socket:[" + std::string(80, '0') + "107]"});
  // Entries that are not processes, and processes without readable fds.
  f.process("abc", "notapid\n", {"socket:[105]"});
  f.dir.WriteFile("400", "a file, not a process");
  f.dir.WriteFile("500/comm", "nofd\n");
  f.dir.Symlink("self", "1");
  f.dir.WriteFile("800/fd/3", "a regular file, not a link");  // readlink fails
  f.dir.WriteFile("800/comm", "junk\n");

  const std::vector<Row> want = {
      {22, "tcp", "sshd", 1}, {8080, "tcp", "child", 1000}, {5432, "tcp", "nginx", 300},
      {9000, "tcp", "", 0},   {7000, "tcp", "padded", 700}, {22, "tcp6", "sshd", 1},
  };
  EXPECT_EQ(rowsOf(f.collect()), want);
}

TEST(PortCollectorTest, TablesThatCannotBeRead) {
  PortFixture f;
  f.process("1", "sshd\n", {"socket:[100]", "socket:[200]"});
  EXPECT_TRUE(f.collect().empty());

  f.tcp6(tcpRow("00000000000000000000000000000000:0016", "0A", "200"));
  EXPECT_EQ(rowsOf(f.collect()), (std::vector<Row>{{22, "tcp6", "sshd", 1}}));

  f.dir.MakeDir("net/tcp");  // opens, fails to read: contributes nothing
  EXPECT_EQ(rowsOf(f.collect()), (std::vector<Row>{{22, "tcp6", "sshd", 1}}));

  PortCollector c(f.dir.path());
  auto err = c.ParseNetTCP((f.dir.path() / "net/tcp").string(), "tcp");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "read " + (f.dir.path() / "net/tcp").string() + ": is a directory");
  auto missing = c.ParseNetTCP((f.dir.path() / "net/udp").string(), "tcp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + (f.dir.path() / "net/udp").string() + ": no such file or directory");
}

TEST(PortCollectorTest, OwnersWithoutProcDirectoryListing) {
  PortFixture f;
  f.tcp(tcpRow("00000000:0016", "0A", "100"));
  PortCollector missingRoot(f.dir.path() / "nonexistent");
  EXPECT_TRUE(missingRoot.Collect().empty());  // no tables there either

  // Tables readable but no process directories at all.
  EXPECT_EQ(rowsOf(f.collect()), (std::vector<Row>{{22, "tcp", "", 0}}));
}

// A socket source is asked first and its rows are used as they stand, owners
// still found under the root; when it fails the tables are read instead.
TEST(PortCollectorTest, SocketSourceBeforeTheTables) {
  PortFixture f;
  f.tcp(tcpRow("00000000:0016", "0A", "100"));
  f.process("1", "sshd\n", {"socket:[100]", "socket:[300]"});
  int asked = 0;
  auto source = [&asked]() -> std::expected<std::vector<ListenSocket>, Error> {
    ++asked;
    return std::vector<ListenSocket>{{8080, "tcp6", 300}, {9000, "tcp", 301}};
  };
  EXPECT_EQ(rowsOf(PortCollector(f.dir.path(), source).Collect()),
            (std::vector<Row>{{8080, "tcp6", "sshd", 1}, {9000, "tcp", "", 0}}));
  EXPECT_EQ(asked, 1);

  auto failing = [&asked]() -> std::expected<std::vector<ListenSocket>, Error> {
    ++asked;
    return std::unexpected(Error(ErrorCode::kUnavailable, "socket sock_diag: refused"));
  };
  EXPECT_EQ(rowsOf(PortCollector(f.dir.path(), failing).Collect()),
            (std::vector<Row>{{22, "tcp", "sshd", 1}}));
  EXPECT_EQ(asked, 2);
}

TEST(PortCollectorTest, ReadProcessName) {
  PortFixture f;
  f.process("10", "", {}, "/usr/sbin/nginx\0"s);
  f.process("11", "cron\n", {});
  PortCollector c(f.dir.path());
  EXPECT_EQ(c.ReadProcessName("10"), "nginx");
  EXPECT_EQ(c.ReadProcessName("11"), "cron");
  EXPECT_EQ(c.ReadProcessName("12"), "");
}

// Counts opens and reads inside watched directories.
class AccessWatch {
 public:
  AccessWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~AccessWatch() { close(fd_); }
  void watch(const std::filesystem::path& p) {
    ASSERT_GE(inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS), 0) << p;
  }
  int events() {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return count;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        ++count;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

TEST(PortCollectorTest, NothingListeningTouchesNoProcess) {
  PortFixture f;
  f.tcp(tcpRow("0100007F:1F90", "01", "101"));
  f.tcp6("");
  f.process("1", "sshd\n", {"socket:[101]"});

  AccessWatch w;
  w.watch(f.dir.path());
  w.watch(f.dir.path() / "1");
  w.watch(f.dir.path() / "1/fd");
  w.events();
  EXPECT_TRUE(f.collect().empty());
  EXPECT_EQ(w.events(), 0);

  // The same watch sees the scan once something listens.
  f.tcp(tcpRow("0100007F:1F90", "0A", "101"));
  EXPECT_EQ(rowsOf(f.collect()), (std::vector<Row>{{8080, "tcp", "sshd", 1}}));
  EXPECT_GT(w.events(), 0);
}

TEST(PortCollectorLiveTest, FindsOwnListener) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int64_t port = ntohs(addr.sin_port);

  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);

  auto ports = PortCollector().Collect();
  close(s);
  bool found = false;
  for (const auto& p : ports) {
    if (p.port == port && p.protocol == "tcp") {
      found = true;
      EXPECT_EQ(p.pid, getpid());
      EXPECT_EQ(p.process, comm);
    }
  }
  EXPECT_TRUE(found) << "port " << port;
}

}  // namespace
}  // namespace vantu::collector
