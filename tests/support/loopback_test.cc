#include "support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantu::testsupport {
namespace {

// 0, or the errno of binding (with SO_REUSEADDR when `reuse`) a new socket
// to 127.0.0.1:`port`; a socket bound is then listening, and its fd in *fd.
int bindTo(int port, bool reuse, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuse) ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(*fd, 4) != 0) {
    return errno;
  }
  return 0;
}

// 0, or the errno of connecting to 127.0.0.1:`port`.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(ReservedPortTest, RefusesConnectionsAndIsNobodyElses) {
  ReservedPort refusing;
  ASSERT_GT(refusing.port(), 0);
  EXPECT_EQ(refusing.BaseUrl(), "http://127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_EQ(connectTo(refusing.port()), ECONNREFUSED);
  int fd = -1;
  EXPECT_EQ(bindTo(refusing.port(), false, &fd), EADDRINUSE);
  ::close(fd);
  EXPECT_EQ(bindTo(refusing.port(), true, &fd), EADDRINUSE);
  ::close(fd);
}

TEST(ReservedPortTest, AServerBindingWithReuseAddrTakesAPortForServer) {
  ReservedPort reserved(ReservedPort::Use::kForServer);
  ASSERT_GT(reserved.port(), 0);
  EXPECT_EQ(connectTo(reserved.port()), ECONNREFUSED);
  int plain = -1;
  EXPECT_EQ(bindTo(reserved.port(), false, &plain), EADDRINUSE);
  ::close(plain);
  int server = -1;
  ASSERT_EQ(bindTo(reserved.port(), true, &server), 0);
  EXPECT_EQ(connectTo(reserved.port()), 0);
  ::close(server);
}

TEST(ListenOnLoopbackTest, AcceptsConnections) {
  int port = 0;
  int fd = ListenOnLoopback(&port);
  ASSERT_GE(fd, 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(connectTo(port), 0);
  ::close(fd);
}

}  // namespace
}  // namespace vantu::testsupport
