#include "collector/port/listen_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "collector/port/port_collector.h"

namespace vantu::collector {
namespace {

// A listening TCP socket on a loopback address and an ephemeral port.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0) return;
    len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    struct stat st;
    if (fstat(fd_, &st) == 0) inode_ = st.st_ino;
    ok_ = true;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  ListenSocket row(const char* protocol) const {
    return ListenSocket{port_, protocol, static_cast<uint64_t>(inode_)};
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int64_t port_ = 0;
  ino_t inode_ = 0;
};

std::vector<ListenSocket> fromTables(const PortCollector& files) {
  std::vector<ListenSocket> rows;
  if (auto v4 = files.ParseNetTCP("/proc/net/tcp", "tcp")) rows = *v4;
  if (auto v6 = files.ParseNetTCP("/proc/net/tcp6", "tcp6"))
    rows.insert(rows.end(), v6->begin(), v6->end());
  return rows;
}

bool contains(const std::vector<ListenSocket>& rows, const ListenSocket& want) {
  for (const auto& r : rows) {
    if (r == want) return true;
  }
  return false;
}

// The diagnostics dump must give exactly the tables' listening rows, in the
// same order. Other processes may open or close listeners meanwhile, so a
// comparison counts only when two table reads around the dump agree.
TEST(ListenDiagLiveTest, SameRowsAndOrderAsTheTables) {
  const Listener listeners[] = {Listener(AF_INET),  Listener(AF_INET),  Listener(AF_INET),
                                Listener(AF_INET6), Listener(AF_INET6), Listener(AF_INET6)};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(listeners[i].ok());
  bool haveV6 = listeners[3].ok();

  const PortCollector files("/proc");
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    std::vector<ListenSocket> before = fromTables(files);
    auto diag = ListenSocketsFromDiag();
    std::vector<ListenSocket> after = fromTables(files);
    ASSERT_TRUE(diag.has_value()) << diag.error().Message();
    if (before != after) continue;  // the host changed in between
    compared = true;
    EXPECT_EQ(*diag, before);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(contains(*diag, listeners[i].row("tcp")));
    for (int i = 3; i < 6 && haveV6; ++i) EXPECT_TRUE(contains(*diag, listeners[i].row("tcp6")));
  }
  EXPECT_TRUE(compared) << "the host's listeners kept changing";
}

// The live collector, given the dump as its source, lists the tables' rows.
TEST(ListenDiagLiveTest, LiveCollectorMatchesTables) {
  Listener v4(AF_INET);
  Listener v6(AF_INET6);
  ASSERT_TRUE(v4.ok());
  const PortCollector live("/proc", ListenSocketsFromDiag);
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    std::vector<ListenSocket> before = fromTables(live);
    std::vector<ListenSocket> rows = live.ScanListenSockets();
    std::vector<ListenSocket> after = fromTables(live);
    if (before != after) continue;
    compared = true;
    EXPECT_EQ(rows, before);
    EXPECT_TRUE(contains(rows, v4.row("tcp")));
    if (v6.ok()) {
      EXPECT_TRUE(contains(rows, v6.row("tcp6")));
    }
  }
  EXPECT_TRUE(compared) << "the host's listeners kept changing";
}

}  // namespace
}  // namespace vantu::collector
