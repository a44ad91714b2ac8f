#!/usr/bin/env python3
"""Holds a host state for the comparison: a process with many open descriptors.

Opens --total descriptors in all, of which --sockets are sockets and
--listeners of those listen on 127.0.0.1 (v4) and ::1 (v6, every other one
when v6 is available). The other sockets are loopback TCP connections, both
ends held here, and UDP sockets for an odd remainder; the rest are files.
Prints "ready <pid> <first-listen-port>" on standard output once everything
is open, then holds it until standard input closes or a signal ends it.
"""
import argparse
import os
import resource
import socket
import sys


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--total", type=int, default=20000)
    ap.add_argument("--sockets", type=int, default=2000)
    ap.add_argument("--listeners", type=int, default=100)
    args = ap.parse_args()
    raise_nofile(args.total + 16)
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if args.total > limit:
        sys.stderr.write("fd_holder: descriptor limit %d, holding %d instead of %d\n"
                         % (limit, limit, args.total))
        args.total = limit

    held = []
    listeners = []
    have_v6 = socket.has_ipv6
    for i in range(args.listeners):
        family, addr = socket.AF_INET, "127.0.0.1"
        if have_v6 and i % 2 == 1:
            family, addr = socket.AF_INET6, "::1"
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((addr, 0))
        except OSError:
            s.close()
            have_v6 = False
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
        s.listen(1024)
        listeners.append(s)
    held.extend(listeners)

    # Connected pairs: each costs two sockets held here.
    others = args.sockets - args.listeners
    pairs = others // 2
    target = listeners[0]
    host = target.getsockname()[0]
    port = target.getsockname()[1]
    for _ in range(pairs):
        c = socket.socket(target.family, socket.SOCK_STREAM)
        c.connect((host, port))
        a, _ = target.accept()
        held.append(c)
        held.append(a)
    for _ in range(others - 2 * pairs):
        held.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))

    files = []
    base = os.open("/dev/null", os.O_RDONLY)
    files.append(base)
    opened = len(os.listdir("/proc/self/fd")) - 1  # without listdir's own
    while opened < args.total:
        files.append(os.dup(base))
        opened += 1

    sys.stdout.write("ready %d %d\n" % (os.getpid(), listeners[0].getsockname()[1]))
    sys.stdout.flush()
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
