#include "support/raw_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "support/loopback.h"

namespace vantu::testsupport {
namespace {

// Content-Length of a request head, 0 when absent.
size_t contentLength(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = lower.find("\r\ncontent-length:");
  if (pos == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + pos + 17, nullptr, 10);
}

}  // namespace

RawTcpServer::RawTcpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ListenOnLoopback(&port_, 64);
  if (listenFd_ < 0) throw std::runtime_error("cannot listen on a loopback port");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawTcpServer::~RawTcpServer() { Stop(); }

void RawTcpServer::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    Connection& conn = connections_.emplace_back(this, fd);
    workers_.emplace_back([this, &conn] {
      handler_(conn);
      std::lock_guard l(mu_);
      if (conn.fd_ >= 0) close(conn.fd_);
      conn.fd_ = -1;
      ++finished_;
      cv_.notify_all();
    });
    accepted_.fetch_add(1);
    cv_.notify_all();
  }
}

void RawTcpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    for (Connection& c : connections_) {
      if (c.fd_ >= 0) shutdown(c.fd_, SHUT_RDWR);
    }
    cv_.notify_all();
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  for (std::thread& t : workers_) t.join();
  close(listenFd_);
}

bool RawTcpServer::WaitAccepted(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

bool RawTcpServer::WaitFinished(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
}

std::vector<std::string> RawTcpServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string RawTcpServer::Connection::ReadRequest() {
  auto readMore = [&] {
    char buf[4096];
    ssize_t n;
    do {
      n = recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return {};
  }
  size_t total = headEnd + 4 + contentLength(std::string_view(pending_).substr(0, headEnd + 2));
  while (pending_.size() < total) {
    if (!readMore()) break;
  }
  total = std::min(total, pending_.size());
  std::string request = pending_.substr(0, total);
  pending_.erase(0, total);
  std::lock_guard lock(server_->mu_);
  server_->requests_.push_back(request);
  return request;
}

bool RawTcpServer::Connection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawTcpServer::Connection::Reset() {
  std::lock_guard lock(server_->mu_);
  if (fd_ < 0) return;
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd_);
  fd_ = -1;
}

void RawTcpServer::Connection::WaitClosed() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

bool RawTcpServer::Connection::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  return !server_->cv_.wait_for(lock, d, [&] { return server_->stopping_; });
}

int RawTcpServer::Connection::PeerPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace vantu::testsupport
