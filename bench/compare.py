#!/usr/bin/env python3
"""Side-by-side comparison on one host state, and the agent's own footprint.

  compare.py BUILD_DIR [--runs N] [--cycles N]

1. Starts fd_holder.py (20,000 descriptors, 2,000 sockets, 100 listeners) and,
   on that state, alternates runs of
     vantu-collect -section ports   vs  ss -Hltnp
     vantu-collect -section disk    vs  df -P
   printing the median CPU time (user + sys, from wait4) of each and the ratio.
2. Runs vantu-agent -interval 1 against a loopback backend served here for
   --cycles cycles, printing its peak resident memory (VmHWM) after cycle 10
   and after the last one, and the CPU its threads used in the idle stretches
   between cycles (from /proc/<pid>/task/*/schedstat, nanoseconds), leaving
   out stretches that held a task poll.
"""
import argparse
import http.server
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_ms(cmd):
    """Runs cmd with output to /dev/null; its user + sys CPU in ms, exit status."""
    pid = os.posix_spawnp(cmd[0], cmd, os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    _, status, ru = os.wait4(pid, 0)
    return (ru.ru_utime + ru.ru_stime) * 1000.0, os.waitstatus_to_exitcode(status)


def alternate(name, ours, theirs, runs):
    a, b = [], []
    for cmd in (ours, theirs):  # one warm-up each, and a check that they run
        _, rc = cpu_ms(cmd)
        if rc != 0:
            sys.exit("compare: %s exited with status %d" % (" ".join(cmd), rc))
    for _ in range(runs):
        a.append(cpu_ms(ours)[0])
        b.append(cpu_ms(theirs)[0])
    ma, mb = statistics.median(a), statistics.median(b)
    print("%-8s %-34s %8.2f ms   %-14s %8.2f ms   ratio %.2f" % (
        name, " ".join(os.path.basename(ours[0]).split() + ours[1:]), ma,
        " ".join(theirs), mb, ma / mb))
    return ma / mb


def count_lines(cmd):
    return len(subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines())


def start_holder(total, sockets, listeners):
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "fd_holder.py"), "--total", str(total),
         "--sockets", str(sockets), "--listeners", str(listeners)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != "ready":
        sys.exit("compare: fd_holder did not start")
    return proc


class Backend(http.server.ThreadingHTTPServer):
    """Loopback backend: 200 for reports, 204 (no tasks) for polls; it keeps
    the monotonic time of every request."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), BackendHandler)
        self.reports = []
        self.polls = []
        self.cond = threading.Condition()


class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_POST(self):
        self._body()
        now = time.monotonic()
        if self.path.startswith("/api/v1/agent/report"):
            with self.server.cond:
                self.server.reports.append(now)
                self.server.cond.notify_all()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def do_GET(self):
        with self.server.cond:
            self.server.polls.append(time.monotonic())
        self.send_response(204)
        self.end_headers()


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def cpu_ns(pid):
    """CPU time of all threads of pid, in nanoseconds."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def agent_footprint(build, cycles):
    backend = Backend()
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % backend.server_address[1]
    agent = subprocess.Popen([os.path.join(build, "vantu-agent"), "-server", url,
                              "-interval", "1", "-hostname", "bench-host"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hwm = {}
    idle_ns, idle_windows, idle_busy = 0, 0, 0
    try:
        def wait_reports(n, timeout):
            with backend.cond:
                return backend.cond.wait_for(lambda: len(backend.reports) >= n, timeout)

        for k in range(1, cycles + 1):
            if not wait_reports(k, 10):
                sys.exit("compare: the agent sent %d reports, wanted %d" % (len(backend.reports), k))
            # The idle stretch: from 200 ms after a report until 100 ms before
            # the next cycle is due.
            t0 = backend.reports[k - 1]
            time.sleep(max(0, t0 + 0.2 - time.monotonic()))
            a = cpu_ns(agent.pid)
            ta = time.monotonic()
            time.sleep(max(0, t0 + 0.9 - time.monotonic()))
            b = cpu_ns(agent.pid)
            tb = time.monotonic()
            with backend.cond:
                polled = any(ta - 0.1 <= p <= tb for p in backend.polls)
                more = len(backend.reports) > k
            if polled or more:
                idle_busy += 1  # a task poll (or a late cycle) fell into it
            else:
                idle_ns += b - a
                idle_windows += 1
            if k in (10, cycles):
                hwm[k] = tuple(status_kib(agent.pid, key)
                               for key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"))
        total_ns = cpu_ns(agent.pid)
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(10)
        except subprocess.TimeoutExpired:
            agent.kill()
        backend.shutdown()
    return hwm, idle_ns, idle_windows, idle_busy, total_ns, len(backend.polls)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "30")))
    ap.add_argument("--cycles", type=int, default=int(os.environ.get("CYCLES", "100")))
    args = ap.parse_args()
    collect = os.path.join(args.build, "vantu-collect")

    holder = start_holder(20000, 2000, 100)
    try:
        print("host state: fd_holder pid %d holds %d descriptors; %d listening TCP sockets (ss), "
              "%d rows from vantu-collect -section ports" % (
                  holder.pid, len(os.listdir("/proc/%d/fd" % holder.pid)),
                  count_lines(["ss", "-Hltn"]),
                  subprocess.run([collect, "-section", "ports"], capture_output=True,
                                 text=True).stdout.count('"port":')))
        print("median CPU time (user+sys) of %d alternating runs each:" % args.runs)
        ports = alternate("ports", [collect, "-section", "ports"], ["ss", "-Hltnp"], args.runs)
        disks = alternate("disks", [collect, "-section", "disk"], ["df", "-P"], args.runs)
    finally:
        holder.stdin.close()
        holder.wait()

    print("agent: -interval 1 against a loopback backend for %d cycles ..." % args.cycles)
    hwm, idle_ns, windows, busy, total_ns, polls = agent_footprint(args.build, args.cycles)
    for k in sorted(hwm):
        print("agent after cycle %3d: VmHWM %6d KiB (%.2f MiB), VmRSS %6d KiB "
              "(anonymous %d KiB, file-backed %d KiB)" % (
                  k, hwm[k][0], hwm[k][0] / 1024.0, hwm[k][1], hwm[k][2], hwm[k][3]))
    print("agent CPU: %.1f ms in all over %d cycles and %d task polls (%.2f ms a cycle)" % (
        total_ns / 1e6, args.cycles, polls, total_ns / 1e6 / args.cycles))
    print("agent CPU between cycles: %d ns over %d idle stretches of 0.7 s (%d stretches with a "
          "task poll left out)" % (idle_ns, windows, busy))
    last = hwm.get(args.cycles, (0, 0))[0]
    first = hwm.get(10, (0, 0))[0]
    print("targets: ports ratio %.2f (<= 0.80) %s; disks ratio %.2f (<= 1.00) %s; "
          "peak RSS %.2f MiB (< 8) %s, growth 10->%d %+d KiB; idle CPU %s" % (
              ports, "met" if ports <= 0.8 else "MISSED",
              disks, "met" if disks <= 1.0 else "MISSED",
              last / 1024.0, "met" if 0 < last < 8 * 1024 else "MISSED",
              args.cycles, last - first, "none" if idle_ns == 0 else "%d ns" % idle_ns))


if __name__ == "__main__":
    main()
