#!/usr/bin/env python3
"""The agent binary's peak resident memory (VmHWM) for one task with a large output.

  task_output_agent.py AGENT [--mib 256]
  task_output_agent.py AGENT --endless [--wait 8]

Serves a loopback backend that hands the agent one `command` task printing
MIB MiB (NUL bytes, then text, one agent run each), reads and drops the
result body, and prints the agent's whole-process VmHWM once the result has
arrived. With --endless the task is `yes` with no time limit and no end,
which the agent's output cap ends; an agent without a cap is stopped after
WAIT seconds, and its VmHWM then is printed instead.
"""
import argparse
import http.server
import json
import subprocess
import threading
import time

COMMANDS = {
    "NUL bytes": "cat /dev/zero",
    "text": "yes 'the quick brown fox jumps over the lazy dog 0123456789'",
}


def run(agent, command, size, wait=300):
    state = {"served": False, "body": 0}
    done = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            body = b"[]"
            if not state["served"]:
                state["served"] = True
                line = command if size is None else f"{command} | head -c {size}"
                body = json.dumps([{"task_id": "big", "type": "command",
                                    "command": line, "timeout": 0}]).encode()
            self.answer(body)

        def do_POST(self):
            left = int(self.headers.get("Content-Length", 0))
            total = left
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 16))
                if not chunk:
                    break
                left -= len(chunk)
            if "/tasks/" in self.path:
                state["body"] = total
                done.set()
            self.answer(b"")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    proc = subprocess.Popen([agent, "-server", f"http://127.0.0.1:{server.server_address[1]}",
                             "-interval", "3600"], stdout=subprocess.DEVNULL)
    start = time.monotonic()
    try:
        if not done.wait(wait) and size is not None:
            raise SystemExit("no result arrived")
        # The result line is logged after the upload; VmHWM no longer moves.
        with open(f"/proc/{proc.pid}/status") as f:
            hwm_kib = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        if size is None:
            state["seconds"] = time.monotonic() - start
            state["arrived"] = done.is_set()
    finally:
        proc.terminate()
        proc.wait()
        server.shutdown()
    if size is None:
        return state, hwm_kib
    return state["body"], hwm_kib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--endless", action="store_true")
    parser.add_argument("--wait", type=float, default=8)
    args = parser.parse_args()
    if args.endless:
        state, hwm = run(args.agent, "yes", None, args.wait)
        if state["arrived"]:
            print(f"yes, no time limit: result after {state['seconds']:.1f} s, "
                  f"body {state['body'] / 2**20:.0f} MiB, agent VmHWM {hwm / 1024:.0f} MiB")
        else:
            print(f"yes, no time limit: no result after {state['seconds']:.1f} s, "
                  f"agent VmHWM {hwm / 1024:.0f} MiB and growing")
        return
    size = args.mib << 20
    for name, command in COMMANDS.items():
        body, hwm = run(args.agent, command, size)
        print(f"{args.mib} MiB of {name}: body {body / 2**20:.0f} MiB, "
              f"agent VmHWM {hwm / 1024:.0f} MiB (target {1.3 * args.mib + 16:.0f} MiB)")


if __name__ == "__main__":
    main()
