// statfs_helper.h: statfs calls where one that never returns holds up
// nothing but itself.
//
// statfs on a mount whose file system does not answer (a FUSE daemon that
// hangs, a hard NFS mount whose server went away) blocks the calling thread
// in the kernel for as long as that lasts. Once a FUSE daemon has taken the
// request not even SIGKILL ends the wait, and a process with such a thread
// cannot finish exiting: its parent never learns its status. So the calls
// run in a helper process, forked at set-up, that serves one call at a time
// over a pair of pipes. The caller waits for each answer until a deadline or
// the end of its context; a helper that has not answered by then is left to
// its call, its mount point counts as asked until that call returns (it is
// not asked again meanwhile), and the next call forks a new helper. So there
// is at most one unanswered call per mount point, and one helper for each
// besides the one in use. A helper exits once its pipes close (the agent's
// exit closes them) and its call, if any, has returned.
//
// Not thread-safe: one caller at a time (the collection cycle).
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/disk/disk_collector.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace vantu::collector {

class StatFSHelper {
 public:
  // What the helper calls for each mount point, ::statfs unless a test gives
  // another. It runs in a process forked from a threaded one, so it may only
  // make async-signal-safe calls (no allocation, no locks).
  using Call = int (*)(const char* path, struct statfs* out);
  // statfs's own answer: the block counts, or "statfs <mountpoint>: <cause>"
  // with the code of the errno, as SystemStatFS words it.
  using Answer = std::expected<FSBlocks, Error>;

  // Forks the first helper. kUnavailable "pipe: <cause>" or "fork: <cause>"
  // (a limit of processes gives "fork: resource temporarily unavailable").
  [[nodiscard]] static std::expected<std::unique_ptr<StatFSHelper>, Error> Start(
      Call call = &::statfs);
  // Closes every pipe and reaps the helpers that can end now; those still in
  // a call end once it returns.
  ~StatFSHelper();
  StatFSHelper(const StatFSHelper&) = delete;
  StatFSHelper& operator=(const StatFSHelper&) = delete;

  // Asks for `mountpoint` and waits until `deadline` or the end of ctx,
  // whichever comes first. Blocks. Returns statfs's answer, or an error when
  // there is none: kDeadlineExceeded "statfs <mountpoint>: no answer" when
  // the deadline passed first (the call goes on in its helper), ctx's error
  // when ctx ended first (likewise), kUnavailable "statfs <mountpoint>: an
  // earlier call has not returned" while one does, and kUnavailable
  // "statfs <mountpoint>: fork: <cause>" or "…: helper process ended" when
  // no helper could take the call ("…: poll: <cause>" when its answer could
  // not be waited for).
  [[nodiscard]] std::expected<Answer, Error> Ask(const Context& ctx, const std::string& mountpoint,
                                                 std::chrono::steady_clock::time_point deadline);

  // The mount points whose calls have not returned, for tests.
  [[nodiscard]] std::vector<std::string> Unanswered();

 private:
  // One helper process and the two ends of its pipes the agent keeps.
  struct Process {
    pid_t pid = -1;
    UniqueFd request;   // the agent writes mount points here
    UniqueFd response;  // and reads answers here
  };

  StatFSHelper(Call call, UniqueFd wake) : call_(call), wake_(std::move(wake)) {}
  [[nodiscard]] std::expected<Process, Error> spawn() const;
  // Lets go of helpers whose stuck call has returned and reaps those that
  // have exited.
  void collect();
  // Closes the helper's pipes, so that it exits once its call returns, and
  // reaps it now or later.
  void retire(Process p);

  Call call_;
  UniqueFd wake_;  // an eventfd: the context's end wakes the wait
  std::optional<Process> idle_;
  std::map<std::string, Process> stuck_;  // by mount point
  std::vector<pid_t> exiting_;            // pipes closed, not reaped yet
};

}  // namespace vantu::collector
