#include "collector/disk/statfs_helper.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vantu::collector {

namespace {

// A request is the path's length (uint32_t) and its bytes; an answer is one
// of these, written whole (well under PIPE_BUF, so never split).
struct Reply {
  int32_t err;  // 0, or statfs's errno
  int32_t pad;
  uint64_t blocks;
  uint64_t freeBlocks;
  uint64_t blockSize;
};

// Paths the kernel takes are shorter than PATH_MAX; a longer one is answered
// here, as statfs would answer it.
constexpr size_t kMaxPath = PATH_MAX - 1;

bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Closes every descriptor but `keepA` and `keepB`, which hold on to nothing
// of the agent's (sockets, the signal descriptor, other helpers' pipes).
void closeAllBut(int keepA, int keepB) {
  const int lo = std::min(keepA, keepB);
  const int hi = std::max(keepA, keepB);
  auto closeRange = [](int first, int last) {
    if (first > last) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    rlimit lim{};
    int end = last;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(end) >= lim.rlim_cur) {
      end = static_cast<int>(lim.rlim_cur) - 1;
    }
    for (int fd = first; fd <= end; ++fd) ::close(fd);
  };
  closeRange(0, lo - 1);
  closeRange(lo + 1, hi - 1);
  closeRange(hi + 1, INT_MAX);
}

// The helper process: answers one request after another until its request
// pipe ends. Only async-signal-safe calls: it was forked from a threaded
// process. SIGINT and SIGTERM stay blocked as the agent has them; the
// helper ends with the agent's pipes, not with a signal meant for the agent.
[[noreturn]] void serve(int request, int response, StatFSHelper::Call call) {
  closeAllBut(request, response);
  char path[kMaxPath + 1];
  for (;;) {
    uint32_t len = 0;
    if (!readFull(request, &len, sizeof len) || len > kMaxPath || !readFull(request, path, len)) {
      ::_exit(0);
    }
    path[len] = '\0';
    struct statfs st {};
    int rc;
    do {
      rc = call(path, &st);
    } while (rc != 0 && errno == EINTR);
    Reply reply{};
    if (rc != 0) {
      reply.err = errno != 0 ? errno : EIO;
    } else {
      reply.blocks = static_cast<uint64_t>(st.f_blocks);
      reply.freeBlocks = static_cast<uint64_t>(st.f_bfree);
      reply.blockSize = static_cast<uint64_t>(st.f_bsize);
    }
    if (!writeFull(response, &reply, sizeof reply)) ::_exit(0);
  }
}

[[nodiscard]] Error helperError(const std::string& mountpoint, std::string_view cause) {
  return Error(ErrorCode::kUnavailable, "statfs " + mountpoint + ": " + std::string(cause));
}

}  // namespace

std::expected<std::unique_ptr<StatFSHelper>, Error> StatFSHelper::Start(Call call) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return std::unexpected(Error::FromErrno("eventfd", errno));
  std::unique_ptr<StatFSHelper> h(new StatFSHelper(call, std::move(wake)));
  auto first = h->spawn();
  if (!first) return std::unexpected(first.error());
  h->idle_ = std::move(*first);
  return h;
}

StatFSHelper::~StatFSHelper() {
  if (idle_) retire(std::move(*idle_));
  for (auto& [mountpoint, p] : stuck_) {
    p.request.Reset();
    p.response.Reset();
  }
  // Those left have no call and no pipes, so they end at once; those still
  // in a call are left to it (and to whoever reaps them then).
  for (pid_t pid : exiting_) ::waitpid(pid, nullptr, 0);
}

std::expected<StatFSHelper::Process, Error> StatFSHelper::spawn() const {
  int req[2];
  int resp[2];
  if (::pipe2(req, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  UniqueFd reqRead(req[0]), reqWrite(req[1]);
  if (::pipe2(resp, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  UniqueFd respRead(resp[0]), respWrite(resp[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::FromErrno("fork", errno));
  if (pid == 0) serve(reqRead.Get(), respWrite.Get(), call_);
  return Process{pid, std::move(reqWrite), std::move(respRead)};
}

void StatFSHelper::retire(Process p) {
  p.request.Reset();
  p.response.Reset();
  if (::waitpid(p.pid, nullptr, WNOHANG) == 0) exiting_.push_back(p.pid);
}

void StatFSHelper::collect() {
  for (auto it = stuck_.begin(); it != stuck_.end();) {
    pollfd pfd{it->second.response.Get(), POLLIN, 0};
    // An answer at last, or the helper's end: either way the call is over.
    if (::poll(&pfd, 1, 0) == 1) {
      retire(std::move(it->second));
      it = stuck_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(exiting_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

std::vector<std::string> StatFSHelper::Unanswered() {
  collect();
  std::vector<std::string> out;
  for (const auto& [mountpoint, p] : stuck_) out.push_back(mountpoint);
  return out;
}

std::expected<StatFSHelper::Answer, Error> StatFSHelper::Ask(
    const Context& ctx, const std::string& mountpoint,
    std::chrono::steady_clock::time_point deadline) {
  collect();
  if (stuck_.contains(mountpoint)) {
    return std::unexpected(helperError(mountpoint, "an earlier call has not returned"));
  }
  if (mountpoint.size() > kMaxPath)
    return Answer(std::unexpected(Error::FromErrno("statfs", mountpoint, ENAMETOOLONG)));
  if (auto e = ctx.Err()) return std::unexpected(*e);
  if (!idle_) {
    auto p = spawn();
    if (!p) return std::unexpected(Error::Wrap("statfs " + mountpoint, p.error()));
    idle_ = std::move(*p);
  }

  // The context's end wakes the wait below; a wake-up left from an earlier
  // context is drained first.
  uint64_t count = 0;
  while (::read(wake_.Get(), &count, sizeof count) > 0) {
  }
  Context::Registration woken = ctx.OnDone([fd = wake_.Get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  const auto len = static_cast<uint32_t>(mountpoint.size());
  std::string request(reinterpret_cast<const char*>(&len), sizeof len);
  request += mountpoint;
  if (!writeFull(idle_->request.Get(), request.data(), request.size())) {
    retire(std::move(*idle_));
    idle_.reset();
    return std::unexpected(helperError(mountpoint, "helper process ended"));
  }

  for (;;) {
    pollfd fds[2] = {{idle_->response.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const auto left = deadline - std::chrono::steady_clock::now();
    // Rounded up, so that the wait never ends before the deadline.
    const auto ms =
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing can be waited for: the helper is left as if it had not answered.
      Error e = Error::Wrap("statfs " + mountpoint, Error::FromErrno("poll", errno));
      stuck_.emplace(mountpoint, std::move(*idle_));
      idle_.reset();
      return std::unexpected(e);
    }
    if (n > 0 && fds[0].revents != 0) {
      Reply reply{};
      if (!readFull(idle_->response.Get(), &reply, sizeof reply)) {
        retire(std::move(*idle_));
        idle_.reset();
        return std::unexpected(helperError(mountpoint, "helper process ended"));
      }
      if (reply.err != 0)
        return Answer(std::unexpected(Error::FromErrno("statfs", mountpoint, reply.err)));
      return Answer(FSBlocks{reply.blocks, reply.freeBlocks, reply.blockSize});
    }
    const bool ended = ctx.Done();
    if (!ended && std::chrono::steady_clock::now() < deadline) continue;
    // No answer: the helper stays with its call; the next one gets a new helper.
    stuck_.emplace(mountpoint, std::move(*idle_));
    idle_.reset();
    if (ended) return std::unexpected(*ctx.Err());
    return std::unexpected(
        Error(ErrorCode::kDeadlineExceeded, "statfs " + mountpoint + ": no answer"));
  }
}

}  // namespace vantu::collector
