#!/usr/bin/env python3
"""Side-by-side comparison on one host state, and the agent's own footprint.

  compare.py BUILD_DIR [--runs N] [--cycles N] [--tasks N] [--pss-cycles N] [--footprint-only]

1. Starts fd_holder.py (20,000 descriptors, 2,000 sockets, 100 listeners) and,
   on that state, alternates runs of
     vantu-collect -section ports   vs  ss -Hltnp
     vantu-collect -section disk    vs  df -P
   printing the median CPU time (user + sys, from wait4) of each and the ratio.
2. Runs vantu-agent -interval 1 for --cycles cycles against a loopback backend
   served here that hands out --tasks tasks, one a poll, from the second poll
   on: once over HTTP and once over HTTPS (a certificate from a test CA, which
   the agent trusts through a copy of /etc/ssl/certs bound over the real one
   in a mount namespace of its own). Beside them Debian's node_exporter runs,
   scraped once a second. Prints, after cycle 10 and after the last one, the
   peak resident memory (VmHWM) and, after the last, the anonymous and
   file-backed resident memory and the proportional share (Pss), and the CPU
   the agent's threads used in the idle stretches between cycles (from
   /proc/<pid>/task/*/schedstat, nanoseconds), leaving out stretches that held
   a task poll. AGENTS="label=path ..." adds further agent binaries to the
   same run (one pair of backends each), for comparing builds side by side.
3. Then runs each agent alone, one run at a time, over HTTP and over HTTPS
   for --pss-cycles cycles (PSS_CYCLES, default 10; 0 skips it) with one
   task, and prints its Pss: the Pss of step 2 charges each of two copies of
   one binary half of its shared text.
"""
import argparse
import http.server
import os
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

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
    """Loopback backend, plain or TLS: 200 for reports; for polls one task
    each from the second poll on until `tasks` were handed out, 204 after;
    200 for results. It keeps the monotonic time of every request."""
    daemon_threads = True

    def __init__(self, tasks=0, tls=None):
        super().__init__(("127.0.0.1", 0), BackendHandler)
        if tls is not None:
            self.socket = tls.wrap_socket(self.socket, server_side=True)
        self.reports = []
        self.polls = []
        self.results = []
        self.tasks_left = tasks
        self.cond = threading.Condition()

    def url(self, scheme):
        return "%s://127.0.0.1:%d" % (scheme, self.server_address[1])


class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body=b""):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self._body()
        now = time.monotonic()
        with self.server.cond:
            if self.path.startswith("/api/v1/agent/report"):
                self.server.reports.append(now)
            elif self.path.endswith("/result"):
                self.server.results.append(now)
            self.server.cond.notify_all()
        self._send(200, b"{}")

    def do_GET(self):
        with self.server.cond:
            self.server.polls.append(time.monotonic())
            n = len(self.server.polls)
            task = n > 1 and self.server.tasks_left > 0
            if task:
                self.server.tasks_left -= 1
        if not task:
            self._send(204)
            return
        # Commands and scripts in turn, each with some output.
        body = ('[{"task_id":"bench-%d","type":"%s","command":"%s","timeout":10}]' % (
            n, "command" if n % 2 else "script",
            "echo task %d; uname -a" % n if n % 2 else "for i in 1 2 3; do echo $i; done\\nls /\\n"))
        self._send(200, body.encode())


def status_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
                out[key] = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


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


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


class TestCA:
    """A test CA, a certificate for 127.0.0.1 signed by it, and a copy of
    /etc/ssl/certs that also trusts the CA (in the bundle file and as a hashed
    link), to be bound over /etc/ssl/certs in a mount namespace."""

    def __init__(self, workdir):
        self.dir = workdir
        ca_key, ca = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
        self.key, self.cert = os.path.join(workdir, "server.key"), os.path.join(workdir, "server.pem")
        csr = os.path.join(workdir, "server.csr")
        ext = os.path.join(workdir, "server.ext")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
             "-subj", "/CN=vantu bench CA", "-keyout", ca_key, "-out", ca])
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", self.key, "-out", csr])
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", self.cert])
        self.certs = os.path.join(workdir, "certs")
        run(["cp", "-a", "/etc/ssl/certs/.", self.certs + "/"])
        with open(ca) as src, open(os.path.join(self.certs, "ca-certificates.crt"), "a") as dst:
            dst.write(src.read())
        run(["cp", ca, os.path.join(self.certs, "vantu-bench-ca.pem")])
        h = run(["openssl", "x509", "-hash", "-noout", "-in", ca]).stdout.strip()
        n = 0
        while os.path.lexists(os.path.join(self.certs, "%s.%d" % (h, n))):
            n += 1
        os.symlink("vantu-bench-ca.pem", os.path.join(self.certs, "%s.%d" % (h, n)))

    def context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def wrap(self, cmd):
        """cmd run in a mount namespace in which /etc/ssl/certs is the copy;
        the process keeps the pid of the one started."""
        inner = ["sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"', self.certs] + cmd
        if os.geteuid() == 0:
            return ["unshare", "--mount", "--propagation", "private"] + inner
        return ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"] + inner


class AgentRun:
    """One agent at -interval 1 against a backend of its own, watched for
    `cycles` cycles on a thread of its own."""

    def __init__(self, label, binary, scheme, cycles, tasks, ca, wrapper=(), timeout=10):
        self.label, self.scheme, self.cycles, self.tasks = label, scheme, cycles, tasks
        self.timeout = timeout
        self.backend = Backend(tasks, ca.context() if scheme == "https" else None)
        threading.Thread(target=self.backend.serve_forever, daemon=True).start()
        cmd = list(wrapper) + [binary, "-server", self.backend.url(scheme), "-interval", "1",
                               "-hostname", "bench-host"]
        if scheme == "https":
            cmd = ca.wrap(cmd)
        self.agent = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mem = {}
        self.idle_ns, self.idle_windows, self.idle_busy, self.total_ns = 0, 0, 0, 0
        self.error = None
        self.thread = threading.Thread(target=self._watch)
        self.thread.start()

    def _watch(self):
        backend = self.backend
        try:
            for k in range(1, self.cycles + 1):
                with backend.cond:
                    if not backend.cond.wait_for(lambda: len(backend.reports) >= k, self.timeout):
                        raise RuntimeError("the agent sent %d reports, wanted %d" % (
                            len(backend.reports), k))
                # The idle stretch: from 200 ms after a report until 100 ms
                # before the next cycle is due.
                t0 = backend.reports[k - 1]
                time.sleep(max(0, t0 + 0.2 - time.monotonic()))
                a = cpu_ns(self.agent.pid)
                ta = time.monotonic()
                time.sleep(max(0, t0 + 0.9 - time.monotonic()))
                b = cpu_ns(self.agent.pid)
                tb = time.monotonic()
                with backend.cond:
                    polled = any(ta - 0.1 <= p <= tb for p in backend.polls + backend.results)
                    more = len(backend.reports) > k
                if polled or more:
                    self.idle_busy += 1  # a task poll (or a late cycle) fell into it
                else:
                    self.idle_ns += b - a
                    self.idle_windows += 1
                if k in (10, self.cycles):
                    self.mem[k] = status_kib(self.agent.pid)
            self.total_ns = cpu_ns(self.agent.pid)
            if len(backend.results) < self.tasks:
                raise RuntimeError("%d task results arrived, wanted %d" % (
                    len(backend.results), self.tasks))
        except Exception as e:  # reported by finish()
            self.error = e
        finally:
            self.agent.send_signal(signal.SIGTERM)
            try:
                self.agent.wait(self.timeout)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
            backend.shutdown()

    def finish(self):
        self.thread.join()
        if self.error:
            sys.exit("compare: %s over %s: %s" % (self.label, self.scheme, self.error))


class NodeExporterRun:
    """Debian's node_exporter on a loopback port, scraped once a second (as a
    Prometheus server would at that interval), its memory read when the
    agents' are."""

    BINARY = "/usr/bin/prometheus-node-exporter"

    def __init__(self, seconds):
        self.mem = {}
        self.proc = None
        if not os.access(self.BINARY, os.X_OK):
            return
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.proc = subprocess.Popen([self.BINARY, "--web.listen-address=127.0.0.1:%d" % port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = "http://127.0.0.1:%d/metrics" % port
        self.seconds = seconds
        self.thread = threading.Thread(target=self._scrape)
        self.thread.start()

    def _scrape(self):
        start = time.monotonic()
        k = 0
        while k < self.seconds:
            k += 1
            try:
                with urllib.request.urlopen(self.url, timeout=5) as r:
                    r.read()
            except OSError:
                pass
            if k in (10, self.seconds) and self.proc.poll() is None:
                self.mem[k] = status_kib(self.proc.pid)
            time.sleep(max(0, start + k - time.monotonic()))

    def finish(self):
        if self.proc is None:
            return
        self.thread.join()
        self.proc.terminate()
        self.proc.wait()


def footprint(agents, cycles, tasks):
    """Every agent over HTTP and over HTTPS, and node_exporter, side by side."""
    with tempfile.TemporaryDirectory(prefix="vantu-bench-") as workdir:
        ca = TestCA(workdir)
        runs = [AgentRun(label, binary, scheme, cycles, tasks, ca)
                for label, binary in agents for scheme in ("http", "https")]
        node = NodeExporterRun(cycles)
        for r in runs:
            r.finish()
        node.finish()
    return runs, node


def pss_alone(agents, cycles, tasks):
    """Pss of each agent over HTTP and over HTTPS with no other copy of its
    binary running: side by side, two copies share their text and each is
    charged half of it. One run at a time, `cycles` cycles each."""
    out = {}
    with tempfile.TemporaryDirectory(prefix="vantu-bench-") as workdir:
        ca = TestCA(workdir)
        for label, binary in agents:
            for scheme in ("http", "https"):
                r = AgentRun(label, binary, scheme, cycles, tasks, ca)
                r.finish()
                out[(label, scheme)] = r.mem[cycles]["Pss"]
    return out


def mem_line(name, mem, first, last):
    a, b = mem.get(first, {}), mem.get(last, {})
    def f(m, key):
        return "%6d" % m[key] if key in m else "     -"
    return "%-26s %s  %s  %s %s %s %s  %+5d" % (
        name, f(a, "VmHWM"), f(b, "VmHWM"), f(b, "RssAnon"), f(b, "RssFile"), f(b, "Pss"),
        "%6.2f" % (b["VmHWM"] / 1024.0) if "VmHWM" in b else "     -",
        b.get("VmHWM", 0) - a.get("VmHWM", 0))


def collectors(collect, runs):
    """The collectors against the standard tools: (ports ratio, disks ratio)."""
    holder = start_holder(20000, 2000, 100)
    try:
        print("host state: fd_holder pid %d holds %d descriptors; %d listening TCP sockets (ss), "
              "%d rows from vantu-collect -section ports" % (
                  holder.pid, len(os.listdir("/proc/%d/fd" % holder.pid)),
                  count_lines(["ss", "-Hltn"]),
                  subprocess.run([collect, "-section", "ports"], capture_output=True,
                                 text=True).stdout.count('"port":')))
        print("median CPU time (user+sys) of %d alternating runs each:" % runs)
        ports = alternate("ports", [collect, "-section", "ports"], ["ss", "-Hltnp"], runs)
        disks = alternate("disks", [collect, "-section", "disk"], ["df", "-P"], runs)
    finally:
        holder.stdin.close()
        holder.wait()
    return ports, disks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "30")))
    ap.add_argument("--cycles", type=int, default=int(os.environ.get("CYCLES", "100")))
    ap.add_argument("--tasks", type=int, default=int(os.environ.get("TASKS", "10")))
    ap.add_argument("--pss-cycles", type=int, default=int(os.environ.get("PSS_CYCLES", "10")))
    ap.add_argument("--pss-tasks", type=int, default=1)
    ap.add_argument("--footprint-only", action="store_true",
                    default=os.environ.get("FOOTPRINT_ONLY") == "1")
    args = ap.parse_args()
    collect = os.path.join(args.build, "vantu-collect")

    ports = disks = None
    if not args.footprint_only:
        ports, disks = collectors(collect, args.runs)

    agents = [("vantu-agent", os.path.join(args.build, "vantu-agent"))]
    for item in filter(None, os.environ.get("AGENTS", "").split()):
        label, _, path = item.partition("=")
        agents.append((label, path))
    print("agent: -interval 1 against a loopback backend (HTTP, and HTTPS with a test CA trusted "
          "in a mount namespace) for %d cycles, %d tasks run in between; node_exporter scraped "
          "once a second beside it ..." % (args.cycles, args.tasks))
    runs, node = footprint(agents, args.cycles, args.tasks)
    first, last = 10, args.cycles
    print("memory in KiB: VmHWM after cycle %d and %d, then RssAnon, RssFile, Pss and VmHWM "
          "in MiB after cycle %d, and the VmHWM growth" % (first, last, last))
    for r in runs:
        print(mem_line("%s %s" % (r.label, r.scheme), r.mem, first, last))
    if node.proc is None:
        print("node_exporter: not installed (bash scripts/setup.sh bench)")
    else:
        print(mem_line("node_exporter (scraped)", node.mem, first, last))
    if args.pss_cycles > 0:
        print("Pss in KiB after cycle %d with the agent running alone (one run at a time, "
              "%d task):" % (args.pss_cycles, args.pss_tasks))
        alone = pss_alone(agents, args.pss_cycles, args.pss_tasks)
        for (label, scheme), pss in alone.items():
            print("%-26s %6d" % ("%s %s" % (label, scheme), pss))
    for r in runs:
        print("%s %s CPU: %.1f ms in all over %d cycles and %d task polls (%.2f ms a cycle); "
              "%d ns between cycles over %d idle stretches of 0.7 s (%d with a poll left out)" % (
                  r.label, r.scheme, r.total_ns / 1e6, args.cycles, len(r.backend.polls),
                  r.total_ns / 1e6 / args.cycles, r.idle_ns, r.idle_windows, r.idle_busy))
    summary = []
    for r in runs[:2]:
        hwm = r.mem[last]["VmHWM"]
        limit = 5120 if r.scheme == "http" else 8000  # KiB
        growth = hwm - r.mem[first]["VmHWM"]
        summary.append("peak RSS over %s %d KiB (<= %d) %s, growth %d->%d %+d KiB %s" % (
            r.scheme.upper(), hwm, limit, "met" if hwm <= limit else "MISSED",
            first, last, growth, "flat" if growth <= 64 else "GROWING"))
    idle = sum(r.idle_ns for r in runs[:2])
    if ports is not None:
        summary.insert(0, "ports ratio %.2f (<= 0.80) %s; disks ratio %.2f (<= 1.00) %s" % (
            ports, "met" if ports <= 0.8 else "MISSED", disks, "met" if disks <= 1.0 else "MISSED"))
    print("targets: %s; idle CPU %s" % ("; ".join(summary), "none" if idle == 0 else "%d ns" % idle))


if __name__ == "__main__":
    main()
