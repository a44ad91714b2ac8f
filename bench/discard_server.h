// A loopback backend for the benchmarks that upload large bodies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace vantu::bench {

// A backend on 127.0.0.1 that answers every request 200 after reading its
// body into a fixed buffer, counting the body bytes. One connection at a time.
class DiscardServer {
 public:
  DiscardServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("discard server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~DiscardServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // The client keeps its connection open for reuse; end it too.
    if (int fd = connFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t LastBodyBytes() const { return lastBody_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connFd_ = fd;
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
      serve(fd);
      connFd_ = -1;
      ::close(fd);
    }
  }

  void serve(int fd) {
    static char buf[1 << 16];
    std::string head;
    for (;;) {
      size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
      }
      uint64_t length = 0;
      for (std::string_view key : {"Content-Length:", "content-length:"}) {
        if (size_t at = head.find(key); at != std::string::npos && at < end) {
          length = std::strtoull(head.c_str() + at + key.size(), nullptr, 10);
        }
      }
      uint64_t have = head.size() - (end + 4);
      std::string rest = have > length ? head.substr(end + 4 + length) : std::string();
      uint64_t got = std::min(have, length);
      while (got < length) {
        ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, length - got));
        if (n <= 0) return;
        got += static_cast<uint64_t>(n);
      }
      lastBody_ = got;
      static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (::write(fd, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size()))
        return;
      head = std::move(rest);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connFd_{-1};
  std::atomic<uint64_t> lastBody_{0};
  std::thread thread_;
};

}  // namespace vantu::bench
