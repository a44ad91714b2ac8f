#!/usr/bin/env python3
"""What a host's own token costs a poll, beside the shared token.

Starts vantu-server on a new SQLite store holding 10,000 host tokens (their
SHA-256, as `vantu-server token add` keeps them) and a shared token, then
polls over one kept-alive loopback connection, 3,000 times with the shared
token and 3,000 times with each host's own token (looked up by its hash),
twice over, and prints the mean and p99 time per answer.

  bench/token_lookup.py build/vantu-server

On the development machine (15 shared cores, the native tree's build), in
microseconds, mean / p99: shared token 159 / 326, host tokens 169 / 332
(the first round, still warming up, 213 / 396 and 172 / 351).
"""

import hashlib
import http.client
import re
import secrets
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HOSTS = 10000
POLLS = 3000


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        db = tmp + "/vantu.db"
        # The schema, made by the token command itself.
        subprocess.run([binary, "token", "add", "host-0", "-db", "sqlite:" + db],
                       check=True, capture_output=True)
        tokens = {i: secrets.token_hex(32) for i in range(1, HOSTS)}
        con = sqlite3.connect(db)
        con.executemany(
            "INSERT INTO tokens (kind, name, role, hash, created_at) VALUES ('host', ?, '', ?, 0)",
            [(f"host-{i}", hashlib.sha256(t.encode()).hexdigest()) for i, t in tokens.items()])
        con.commit()
        con.close()
        server = subprocess.Popen([binary, "-listen", "127.0.0.1:0", "-db", "sqlite:" + db,
                                   "-token", "fleet"], stdout=subprocess.PIPE, text=True)
        port = None
        for line in server.stdout:
            m = re.search(r"dashboard: http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        # The log, one line per request, read so that the server never waits on it.
        threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()

        def run(token_of):
            c = http.client.HTTPConnection("127.0.0.1", port)
            times = []
            for k in range(POLLS):
                i = 1 + k % (HOSTS - 1)
                start = time.perf_counter()
                c.request("GET", f"/api/v1/agent/tasks/poll?hostname=host-{i}",
                          headers={"Authorization": "Bearer " + token_of(i)})
                r = c.getresponse()
                r.read()
                assert r.status == 204, r.status
                times.append(time.perf_counter() - start)
            times.sort()
            return sum(times) / len(times) * 1e6, times[int(len(times) * 0.99)] * 1e6

        try:
            for _ in range(2):
                print("shared token: mean %.0f us, p99 %.0f us" % run(lambda i: "fleet"))
                print("host tokens:  mean %.0f us, p99 %.0f us" % run(lambda i: tokens[i]))
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
