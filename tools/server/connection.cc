#include "connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace vantu::server {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks whether the server is stopping.
constexpr milliseconds kStopCheck{100};

// True when `fd` has `events` within `wait`.
bool waitFor(int fd, short events, milliseconds wait) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (getnameinfo(sa, len, host.data(), host.size(), serv.data(), serv.size(),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(serv.data());
  }
}

// One connection's socket as httplib's request processing reads and writes
// it: buffered reads, each bounded by the read timeout and, while a request's
// head is being read, by the head's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, milliseconds readTimeout, milliseconds writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // The next request's head must be read by `deadline`.
  void StartHead(SteadyClock::time_point deadline) { headDeadline_ = deadline; }
  void HeadRead() { headDeadline_.reset(); }
  bool HeadPending() const { return headDeadline_.has_value(); }
  bool Buffered() const { return offset_ < size_; }

  bool is_readable() const override { return Buffered() || waitFor(fd_, POLLIN, readWait()); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!waitFor(fd_, POLLIN, readWait())) return -1;
      ssize_t n;
      do {
        n = recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      offset_ = 0;
      size_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, size_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  milliseconds readWait() const {
    if (!headDeadline_) return readTimeout_;
    auto left = std::chrono::duration_cast<milliseconds>(*headDeadline_ - SteadyClock::now());
    return std::clamp(left, milliseconds(0), readTimeout_);
  }

  int fd_;
  milliseconds readTimeout_;
  milliseconds writeTimeout_;
  std::optional<SteadyClock::time_point> headDeadline_;
  std::array<char, 16 * 1024> buffer_{};
  size_t offset_ = 0;
  size_t size_ = 0;
};

milliseconds toMilliseconds(time_t sec, time_t usec) {
  return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

}  // namespace

bool ConnectionServer::awaitRequest(socket_t sock) const {
  auto deadline = SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    if (waitFor(sock, POLLIN, std::min(left, kStopCheck))) return true;
  }
  return false;
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  DeadlineStream stream(sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                        toMilliseconds(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  bool headRead = false;  // of the last request
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.Buffered() && !awaitRequest(sock)) break;
    stream.StartHead(SteadyClock::now() + limits_.HeadTimeout);
    bool connectionClosed = false;
    // httplib calls this once the head is parsed, before the body is read.
    ok = process_request(stream, left == 1, connectionClosed,
                         [&stream](httplib::Request&) { stream.HeadRead(); });
    headRead = !stream.HeadPending();
    // A request whose head never parsed (too slow, too long, malformed) was
    // answered, if at all, with an error: the connection is not trusted with
    // another.
    if (!ok || connectionClosed || !headRead) break;
  }
  // What the client may still be sending after a request whose answer ended
  // the connection (a refused body) is drained before the close. A client
  // whose head was too slow or malformed gets no such grace: it is the client
  // that would hold a thread with it.
  int unread = 0;
  if (headRead &&
      (!ok || stream.Buffered() || (ioctl(sock, FIONREAD, &unread) == 0 && unread > 0))) {
    lingeringClose(sock);
  } else {
    shutdown(sock, SHUT_WR);
  }
  close(sock);
  return ok;
}

void ConnectionServer::lingeringClose(socket_t sock) const {
  shutdown(sock, SHUT_WR);
  auto deadline = SteadyClock::now() + limits_.LingerTime;
  auto quietSince = SteadyClock::now();
  std::array<char, 64 * 1024> discard{};
  while (svr_sock_ != INVALID_SOCKET) {
    auto now = SteadyClock::now();
    if (now >= deadline || now - quietSince >= limits_.LingerGap) return;
    auto wait = std::chrono::duration_cast<milliseconds>(
        std::min({deadline - now, quietSince + limits_.LingerGap - now,
                  std::chrono::duration_cast<SteadyClock::duration>(kStopCheck)}));
    if (!waitFor(sock, POLLIN, std::max(wait, milliseconds(1)))) continue;
    ssize_t n = recv(sock, discard.data(), discard.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;  // the client ended its side
    quietSince = SteadyClock::now();
  }
}

}  // namespace vantu::server
