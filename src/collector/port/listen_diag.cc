#include "collector/port/listen_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace vantu::collector {

namespace {

constexpr int kTcpListenState = 10;  // TCP_LISTEN in the kernel's numbering

// "sock_diag <protocol>: <cause>" for an answer that cannot be used.
[[nodiscard]] Error badAnswer(const char* protocol, const char* cause) {
  return Error(ErrorCode::kInvalidData, std::string("sock_diag ") + protocol + ": " + cause);
}

// NLMSG_OK(h, len): its test compares the header's unsigned length with the
// int count it is given, which clang reports (-Wsign-compare) where the macro
// is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
bool messageOK(const nlmsghdr* h, int len) { return NLMSG_OK(h, len); }
#pragma GCC diagnostic pop

// One dump of `family`'s listening TCP sockets, appended to `out`.
[[nodiscard]] std::expected<void, Error> dumpFamily(int fd, uint8_t family, uint32_t seq,
                                                    const char* protocol,
                                                    std::vector<ListenSocket>& out) {
  const std::string source = std::string("sock_diag ") + protocol;  // names a failed call
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request;
  std::memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.req.sdiag_family = family;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = 1u << kTcpListenState;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(Error::FromErrno("sendto", source, errno));
  if (sent != static_cast<ssize_t>(sizeof request)) {
    return std::unexpected(badAnswer(protocol, "request sent in part"));
  }

  // The kernel sends a dump in parts of at most a few pages each.
  alignas(nlmsghdr) char buf[64 * 1024];
  for (;;) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    sockaddr_nl from{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
      n = ::recvmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(Error::FromErrno("recvmsg", source, errno));
    if (n == 0) return std::unexpected(badAnswer(protocol, "answer ended early"));
    if ((msg.msg_flags & MSG_TRUNC) != 0)
      return std::unexpected(badAnswer(protocol, "answer truncated"));
    if (from.nl_pid != 0) return std::unexpected(badAnswer(protocol, "answer not from the kernel"));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); messageOK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq)
        return std::unexpected(badAnswer(protocol, "answer to another request"));
      // A dump the kernel marks inconsistent is not used.
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
        return std::unexpected(badAnswer(protocol, "dump interrupted"));
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        // A dump the kernel had to cut short ends with a negative status.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int status;
          std::memcpy(&status, NLMSG_DATA(h), sizeof status);
          if (status < 0) return std::unexpected(Error::FromErrno("dump", source, -status));
        }
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR)
        return std::unexpected(badAnswer(protocol, "request refused"));
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return std::unexpected(badAnswer(protocol, "unexpected message type"));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::unexpected(badAnswer(protocol, "message too short"));
      }
      inet_diag_msg diag;
      std::memcpy(&diag, NLMSG_DATA(h), sizeof diag);
      if (diag.idiag_family != family)
        return std::unexpected(badAnswer(protocol, "answer for another family"));
      if (diag.idiag_state != kTcpListenState) continue;
      out.push_back(ListenSocket{static_cast<int64_t>(ntohs(diag.id.idiag_sport)), protocol,
                                 static_cast<uint64_t>(diag.idiag_inode)});
    }
    if (len != 0) return std::unexpected(badAnswer(protocol, "partial message"));
  }
}

}  // namespace

std::expected<std::vector<ListenSocket>, Error> ListenSocketsFromDiag() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return std::unexpected(Error::FromErrno("socket", "sock_diag", errno));
  std::vector<ListenSocket> sockets;
  if (auto ok = dumpFamily(fd.Get(), AF_INET, 1, "tcp", sockets); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = dumpFamily(fd.Get(), AF_INET6, 2, "tcp6", sockets); !ok) {
    return std::unexpected(ok.error());
  }
  return sockets;
}

}  // namespace vantu::collector
