#!/usr/bin/env python3
"""How long the agent's token stays readable in /proc/PID/cmdline.

  token_exposure.py AGENT [--runs 200]

Starts AGENT with `-token` and a 32-byte token (against a closed loopback
port, so it only logs failed deliveries) and reads its /proc/PID/cmdline in a
tight loop, as any local user could, until the token is gone; then stops it.
posix_spawn returns once the child has executed AGENT (glibc waits for the
exec), so the time is counted from the exec to the first read that no longer
shows the token; the read before it still did. One read takes a few
microseconds, which bounds the resolution. Prints the spread over all runs in
milliseconds: from the spawn, and from the first read that showed the token
(in the runs where one did; in the others every read of that time returned
an empty cmdline), both to the first read without it.
"""
import argparse
import os
import signal
import statistics
import time

TOKEN = b"s3cr3t-token-0123456789abcdefghij"


def one_run(agent):
    devnull = os.open(os.devnull, os.O_WRONLY)
    argv = [agent, "-server", "http://127.0.0.1:9", "-interval", "60", "-token", TOKEN.decode()]
    file_actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    pid = os.posix_spawn(agent, argv, os.environ, file_actions=file_actions)
    start = time.perf_counter_ns()
    fd = os.open(f"/proc/{pid}/cmdline", os.O_RDONLY)
    seen = False
    seen_ns = None
    gone_ns = None
    try:
        while True:
            data = os.pread(fd, 4096, 0)
            now = time.perf_counter_ns()
            if TOKEN in data:
                if not seen:
                    seen_ns = now - start
                seen = True
            elif data:  # the token's bytes have been overwritten
                gone_ns = now - start
                break
            if now - start > 5_000_000_000:
                break
    finally:
        os.close(fd)
        os.close(devnull)
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    return seen_ns, gone_ns


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    since_spawn = []  # spawn to the first read without the token
    window = []  # the first read with it to the first without it
    for _ in range(args.runs):
        seen_ns, gone_ns = one_run(args.agent)
        if gone_ns is None:
            raise SystemExit("the token was still readable after 5 s")
        since_spawn.append(gone_ns / 1e6)
        if seen_ns is not None:
            window.append((gone_ns - seen_ns) / 1e6)

    def spread(times):
        times = sorted(times)
        q = statistics.quantiles(times, n=20)
        return (f"min {times[0]:.2f}  p5 {q[0]:.2f}  median {statistics.median(times):.2f}"
                f"  p95 {q[-1]:.2f}  max {times[-1]:.2f}")

    print(f"{args.runs} runs, in milliseconds:")
    print(f"  spawn to the token gone:               {spread(since_spawn)}")
    if len(window) >= 2:
        print(f"  token seen to gone ({len(window)} runs that saw it): {spread(window)}")
    print(f"  runs where no read saw the token: {args.runs - len(window)}"
          " (their reads returned an empty cmdline until it was overwritten)")

if __name__ == "__main__":
    main()
