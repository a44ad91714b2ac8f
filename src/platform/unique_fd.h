// unique_fd.h: the owner of one file descriptor.
//
// A UniqueFd closes the descriptor it holds exactly once: when it is
// destroyed, reset or assigned another one. It is movable, not copyable: a
// move hands the descriptor over and leaves the source empty (-1), so two
// owners never close the same number. Release() gives the descriptor up
// without closing it. close() is called once and never retried: on Linux the
// descriptor is gone even when close reports EINTR.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.Valid()) return ...;   // open failed; nothing to close
//   ::read(fd.Get(), buf, size);   // closed when fd goes out of scope
//
// Not thread-safe: one owner uses it at a time.
#pragma once

namespace vantu {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative value makes an empty owner.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when empty; it stays owned.
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who must close it; the owner is empty.
  [[nodiscard]] int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, if any, and takes `fd` over.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace vantu
