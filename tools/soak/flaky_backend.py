#!/usr/bin/env python3
"""A flaky backend for the agent's soak run, on 127.0.0.1 only.

Reports, polls and result uploads are answered at random: mostly well, but
with 5xx and 429 answers, connections reset mid-answer, truncated bodies and
requests that hang past the agent's 10 s limit. Polls hand out a task now and
then (quick commands, failures, time-outs, an unknown type, a script printing
a megabyte). Prints the port on its first line, then one line per minute with
what it saw; stops by itself after --lifetime seconds.
"""
import argparse
import http.server
import json
import random
import socket
import socketserver
import struct
import sys
import threading
import time

TASKS = [
    {"type": "command", "command": "echo hi", "timeout": 10},
    {"type": "command", "command": "echo out; echo err >&2; exit 3", "timeout": 10},
    {"type": "command", "command": "exec sleep 30", "timeout": 1},
    {"type": "script", "command": "head -c 1048576 /dev/zero | tr '\\0' x\n", "timeout": 10},
    {"type": "script", "command": "for i in 1 2 3; do echo line $i; done\n", "timeout": 0},
    {"type": "Shell", "command": "true", "timeout": 0},
]

stats = {}
stats_lock = threading.Lock()
task_seq = 0


def count(key):
    with stats_lock:
        stats[key] = stats.get(key, 0) + 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body=b"", ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reset(self, partial=b""):
        if partial:
            self.wfile.write(partial)
            self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def hang(self):
        time.sleep(12)  # past the agent's 10 s limit
        self.close_connection = True

    def truncated(self):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"co")
        self.wfile.flush()
        self.close_connection = True

    def fault(self, kind, weights):
        """Plays one of the faults by weight; returns False for a healthy answer."""
        choice = random.choices(list(weights) + ["ok"], list(weights.values()) + [1.0 - sum(weights.values())])[0]
        count(f"{kind}:{choice}")
        if choice == "5xx":
            self.answer(random.choice([500, 502, 503]), b"<html>busy</html>", "text/html")
        elif choice == "429":
            self.answer(429)
        elif choice == "reset":
            self.reset(b"HTTP/1.1 200 OK\r\nContent-")
        elif choice == "truncated":
            self.truncated()
        elif choice == "hang":
            self.hang()
        else:
            return False
        return True

    def do_POST(self):
        self.read_body()
        if self.path.startswith("/api/v1/agent/report"):
            if not self.fault("report", {"5xx": 0.08, "429": 0.03, "reset": 0.05, "truncated": 0.03, "hang": 0.01}):
                self.answer(200, b'{"code":0}')
        elif self.path.startswith("/api/v1/agent/tasks/") and self.path.endswith("/result"):
            if not self.fault("result", {"5xx": 0.08, "reset": 0.05, "hang": 0.03}):
                self.answer(200, b'{"code":0}')
        else:
            self.answer(404)

    def do_GET(self):
        global task_seq
        if not self.path.startswith("/api/v1/agent/tasks/poll"):
            self.answer(404)
            return
        if self.fault("poll", {"5xx": 0.08, "reset": 0.05, "truncated": 0.04, "hang": 0.02}):
            return
        if random.random() < 0.3:
            self.answer(204)
            return
        tasks = []
        for _ in range(random.choice([1, 1, 2])):
            with stats_lock:
                task_seq += 1
                seq = task_seq
            tasks.append(dict(random.choice(TASKS), task_id=f"soak-{seq}"))
        count("poll:tasks")
        self.answer(200, json.dumps({"code": 0, "message": "ok", "data": tasks}).encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lifetime", type=float, default=720)
    p.add_argument("--seed", type=int, default=None)
    args = p.parse_args()
    random.seed(args.seed)
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    start = time.monotonic()
    while time.monotonic() - start < args.lifetime:
        time.sleep(min(60, args.lifetime))
        with stats_lock:
            print("backend:", json.dumps(stats, sort_keys=True), flush=True)
    server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
