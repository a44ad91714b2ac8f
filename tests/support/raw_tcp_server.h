// raw_tcp_server.h: a loopback TCP server that misbehaves on purpose.
//
// Each accepted connection runs the given handler on a thread of its own with
// a Connection to read and write raw bytes, so a test can play a backend that
// never answers, resets mid-body, dribbles bytes or speaks garbage. The
// server listens from construction on (127.0.0.1, ephemeral port). Stopping
// it (or destroying it) shuts every connection down, which wakes handlers
// blocked in a read or a Pause, and joins their threads.
//
//   RawTcpServer server([](RawTcpServer::Connection& c) {
//     c.ReadRequest();
//     c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
//     c.Reset();
//   });
//   client.Get(server.BaseUrl() + "/x");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantu::testsupport {

class RawTcpServer {
 public:
  class Connection {
   public:
    Connection(RawTcpServer* server, int fd) : server_(server), fd_(fd) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads one HTTP request: the head up to the blank line and as many body
    // bytes as its Content-Length names. Empty when the peer closed first.
    std::string ReadRequest();
    // Sends all of `bytes`; false once the peer is gone.
    bool Write(std::string_view bytes);
    // Closes with a TCP reset (SO_LINGER 0) instead of an orderly close.
    void Reset();
    // Blocks until the peer closes the connection or the server stops.
    void WaitClosed();
    // Sleeps `d`; false (at once) when the server stops meanwhile.
    bool Pause(std::chrono::milliseconds d);
    // The peer's port, to tell connections apart.
    int PeerPort() const;

   private:
    friend class RawTcpServer;
    RawTcpServer* server_;
    int fd_;
    std::string pending_;  // read but not yet consumed
  };
  using Handler = std::function<void(Connection&)>;

  explicit RawTcpServer(Handler handler);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Blocks until `n` connections were accepted or `timeout` passed; true on the former.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout);
  // Blocks until `n` handlers have returned and their connections were
  // closed, or `timeout` passed; true on the former.
  bool WaitFinished(int n, std::chrono::milliseconds timeout);
  // The raw requests read by ReadRequest so far, in order.
  std::vector<std::string> Requests();

 private:
  void acceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  int finished_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
  std::thread acceptThread_;
};

}  // namespace vantu::testsupport
