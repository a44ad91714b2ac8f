// listen_diag.h: the host's listening TCP sockets from the kernel's socket
// diagnostics (netlink sock_diag), asked for the listening state only.
//
// This is the fast source for the live host: reading /proc/net/tcp and tcp6
// makes the kernel walk its whole established-connection hash on every
// read() of a page, while a diagnostics dump filtered to the listening state
// walks the listening hash alone. Both walk the same listening buckets in the
// same order, so the rows match the tables' listening rows one for one: IPv4
// then IPv6, each in the kernel's order.
//
// Blocking, thread-safe (one netlink socket per call).
#pragma once

#include <expected>
#include <vector>

#include "collector/port/port_collector.h"
#include "platform/error.h"

namespace vantu::collector {

// The listening sockets of the caller's network namespace, labelled "tcp"
// (AF_INET) then "tcp6" (AF_INET6). Fails on any netlink failure: a socket
// call the kernel refuses ("socket sock_diag: <cause>", "recvmsg sock_diag
// tcp: <cause>", the errno's code) or a malformed, truncated or interrupted
// answer ("sock_diag tcp6: answer truncated", kInvalidData). The caller then
// reads the /proc tables instead.
[[nodiscard]] std::expected<std::vector<ListenSocket>, Error> ListenSocketsFromDiag();

}  // namespace vantu::collector
