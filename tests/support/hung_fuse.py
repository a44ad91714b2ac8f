#!/usr/bin/python3
"""A FUSE file system whose statfs never answers, straight over /dev/fuse.

    hung_fuse.py MOUNTPOINT PIDFILE LIFETIME_SECONDS

Mounts at MOUNTPOINT (as root, in the caller's mount namespace), then goes
to the background, writes the server's pid to PIDFILE and returns. The
server answers the kernel's INIT, reads every other request and answers
none of STATFS and INTERRUPT (all others get ENOSYS): a statfs there blocks
until the server ends. It ends when killed or after LIFETIME_SECONDS; its
end aborts the connection, and the calls still waiting fail with ENOTCONN.
"""
import ctypes
import os
import signal
import struct
import sys

FUSE_INIT = 26
FUSE_STATFS = 17
FUSE_INTERRUPT = 36
MS_NOSUID = 2
MS_NODEV = 4
IN_HEADER = struct.Struct("<IIQQIIIHH")  # len opcode unique nodeid uid gid pid extlen pad
OUT_HEADER = struct.Struct("<IiQ")  # len error unique


def main():
    mountpoint, pidfile, lifetime = sys.argv[1], sys.argv[2], int(sys.argv[3])
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if libc.mount(b"hung", mountpoint.encode(), b"fuse.hung", MS_NOSUID | MS_NODEV, opts) != 0:
        err = ctypes.get_errno()
        sys.exit(f"hung_fuse: mount {mountpoint}: {os.strerror(err)}")
    pid = os.fork()
    if pid != 0:
        with open(pidfile, "w") as f:
            f.write(f"{pid}\n")
        os._exit(0)
    os.setsid()
    signal.alarm(lifetime)
    for n in (0, 1, 2):
        os.close(n)
    while True:
        try:
            buf = os.read(fd, 1 << 17)
        except InterruptedError:
            continue
        except OSError:
            os._exit(0)
        _, opcode, unique, *_ = IN_HEADER.unpack_from(buf)
        if opcode == FUSE_INIT:
            _, minor = struct.unpack_from("<II", buf, IN_HEADER.size)
            # major, minor, max_readahead, flags, max_background,
            # congestion_threshold, max_write, then zeros to 64 bytes
            body = struct.pack("<IIIIHHI", 7, min(minor, 31), 4096, 0, 0, 0, 4096).ljust(64, b"\0")
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), 0, unique) + body)
        elif opcode in (FUSE_STATFS, FUSE_INTERRUPT):
            pass  # never answered
        else:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size, -38, unique))  # ENOSYS


if __name__ == "__main__":
    main()
