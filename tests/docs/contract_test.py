#!/usr/bin/env python3
"""The backend contract of docs/openapi.yaml against the real programs.

Runs vantu-server (with a token) and vantu-agent against it through a
recording proxy on loopback, queues tasks and drives the operator API through
the same proxy, including the error answers, then checks every request and
answer that passed against the document: its path and method are an
operation of it, its status one the operation documents, its required
parameters present and valid, its bodies and media types those of the
schemas. It also checks the document's own examples against their schemas.

  contract_test.py OPENAPI_YAML AGENT SERVER [EMULATOR WORDS...]
"""

import http.client
import http.server
import json
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import jsonschema
import yaml

TOKEN = "contract-token"
HOST = "contract host"  # a space: sent as contract+host
# A signed task's fields, as vantu-task-sign writes them. The agent here has
# no policy file, so it ignores them and runs the task; the server hands
# them on unchanged.
SIGNING = {
    "nonce": "Zq3-7wVbFmJkRz0xYpN_aLcE8dTu",
    "expires": "2099-05-01T09:30:00Z",
    "signature": "-----BEGIN SSH SIGNATURE-----\nU1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAg\n"
                 "-----END SSH SIGNATURE-----\n",
}


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.exchanges = []

    def add(self, exchange):
        with self.lock:
            self.exchanges.append(exchange)

    def snapshot(self):
        with self.lock:
            return list(self.exchanges)


def make_proxy(upstream_port, recorder):
    """An HTTP/1.1 proxy to the server that records each exchange whole."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
            conn.request(self.command, self.path, body=body or None, headers=headers)
            resp = conn.getresponse()
            answer = resp.read()
            recorder.add({
                "method": self.command,
                "target": self.path,
                "request_headers": {k.lower(): v for k, v in self.headers.items()},
                "request_body": body,
                "status": resp.status,
                "response_headers": {k.lower(): v for k, v in resp.getheaders()},
                "response_body": answer,
                "from_agent": self.headers.get("User-Agent", "").startswith("vantu-agent/"),
            })
            conn.close()
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("content-length", "connection", "transfer-encoding",
                                     "keep-alive", "date", "server"):
                    self.send_header(k, v)
            if resp.status not in (204, 304):
                self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            if resp.status not in (204, 304):
                self.wfile.write(answer)

        do_GET = do_POST = do_DELETE = do_PUT = forward

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Contract:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        self.resolver = jsonschema.RefResolver("", self.doc)
        self.operations = []  # (method, regex, path template, operation, path item)
        for template, item in self.doc["paths"].items():
            pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "([^/]+)", re.escape(template)) + "$"
            for method in ("get", "post", "put", "delete", "patch"):
                if method in item:
                    self.operations.append((method.upper(), re.compile(pattern), template,
                                            item[method], item))

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def validate(self, instance, schema, what):
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.path))
        return [f"{what}: {e.message} at {list(e.absolute_path)}" for e in errors]

    def find(self, method, path):
        for m, regex, template, op, item in self.operations:
            match = regex.match(path)
            if m == method and match:
                return template, op, item, match.groups()
        return None

    @staticmethod
    def response_for(op, status):
        responses = op["responses"]
        for key in (str(status), f"{str(status)[0]}XX", "default"):
            if key in responses:
                return key, responses[key]
        return None, None

    def check(self, ex):
        """Every way the exchange departs from the document, as texts."""
        problems = []
        parsed = urllib.parse.urlsplit(ex["target"])
        name = f'{ex["method"]} {ex["target"][:80]} -> {ex["status"]}'
        found = self.find(ex["method"], parsed.path)
        if not found:
            return [f"{name}: no such operation in the document"], None
        template, op, item, path_values = found
        op_id = op["operationId"]

        # Parameters the operation declares.
        params = [self.resolve(p) for p in item.get("parameters", []) + op.get("parameters", [])]
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        path_names = re.findall(r"\{([^}]+)\}", template)
        for p in params:
            if p["in"] == "query":
                value = query.get(p["name"], [None])[0]
            elif p["in"] == "header":
                value = ex["request_headers"].get(p["name"].lower())
            elif p["in"] == "path":
                value = urllib.parse.unquote(path_values[path_names.index(p["name"])])
            else:
                continue
            if value is None:
                if p.get("required"):
                    # The server's own 400 for a missing parameter is documented.
                    if not (400 <= ex["status"] < 500):
                        problems.append(f'{name}: required {p["in"]} parameter {p["name"]} missing')
                continue
            if p["in"] == "query" and self.resolve(p["schema"]).get("type") == "integer" \
                    and re.fullmatch(r"-?[0-9]+", value):
                value = int(value)  # a query's text, as the schema's type reads it
            if ex["from_agent"] or p["in"] != "path" or ex["status"] < 300:
                problems += self.validate(value, p["schema"], f'{name}: {p["in"]} {p["name"]}')

        # The request body.
        if ex["request_body"] and "requestBody" in op and ex["from_agent"]:
            content = self.resolve(op["requestBody"])["content"]
            ctype = ex["request_headers"].get("content-type", "")
            if ctype not in content:
                problems.append(f"{name}: request Content-Type {ctype!r} not documented")
            else:
                try:
                    body = json.loads(ex["request_body"])
                    problems += self.validate(body, content[ctype]["schema"], f"{name}: request")
                except ValueError as e:
                    problems.append(f"{name}: request body is not JSON: {e}")

        # The answer.
        key, response = self.response_for(op, ex["status"])
        if response is None:
            problems.append(f"{name}: status not documented for {op_id}")
            return problems, (op_id, ex["status"])
        response = self.resolve(response)
        content = response.get("content")
        if content:
            ctype = ex["response_headers"].get("content-type", "")
            if ctype not in content:
                problems.append(f"{name}: answer Content-Type {ctype!r} is not one of {list(content)}")
            else:
                schema = content[ctype].get("schema", {})
                if ctype.startswith("application/json"):
                    try:
                        body = json.loads(ex["response_body"])
                        problems += self.validate(body, schema, f"{name}: answer")
                    except ValueError as e:
                        problems.append(f"{name}: answer is not JSON: {e}")
        elif ex["response_body"] and key not in ("default",) and key[1:] != "XX":
            problems.append(f"{name}: answer has a body the document does not describe")
        return problems, (op_id, ex["status"])

    def check_examples(self):
        problems = []
        for m, _, template, op, item in self.operations:
            bodies = []
            if "requestBody" in op:
                bodies += list(self.resolve(op["requestBody"])["content"].values())
            for response in op["responses"].values():
                bodies += list(self.resolve(response).get("content", {}).values())
            for media in bodies:
                examples = [media["example"]] if "example" in media else []
                examples += [e["value"] for e in media.get("examples", {}).values()]
                for example in examples:
                    problems += self.validate(example, media.get("schema", {}),
                                              f"example of {m} {template}")
        return problems


class Client:
    """Requests of the operator (and of a backend's own checks) through the proxy."""

    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, token=TOKEN, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, (json.loads(data) if data and resp.getheader(
            "Content-Type", "").startswith("application/json") else data)


def wait_for(what, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def main():
    contract_path, agent, server = sys.argv[1:4]
    emulator = sys.argv[4:]
    contract = Contract(contract_path)
    failures = contract.check_examples()

    store = tempfile.TemporaryDirectory()
    # A host's own token and an operator's of the read role beside the
    # shared token, for the 403 answers.
    def issue(*args):
        r = subprocess.run(
            emulator + [server, "token", *args, "-db", f"sqlite:{store.name}/vantu.db"],
            capture_output=True, text=True, check=True)
        return r.stdout.strip()
    other_host = issue("add", "contract-other")
    reader = issue("add-operator", "reader", "-role", "read")
    dev = subprocess.Popen(emulator + [server, "-listen", "127.0.0.1:0", "-token", TOKEN,
                                       "-db", f"sqlite:{store.name}/vantu.db"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    agent_proc = None
    try:
        port = None
        for line in dev.stdout:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            raise AssertionError("vantu-server did not start")
        threading.Thread(target=lambda: [None for _ in dev.stdout], daemon=True).start()

        recorder = Recorder()
        proxy = make_proxy(port, recorder)
        client = Client(proxy.server_address[1])
        base = f"http://127.0.0.1:{proxy.server_address[1]}"
        agent_proc = subprocess.Popen(
            emulator + [agent, "-server", base, "-interval", "1", "-hostname", HOST,
                        "-token", TOKEN],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        agent_log = []
        threading.Thread(target=lambda: agent_log.extend(agent_proc.stdout), daemon=True).start()

        # Operator calls, the server's error answers among them.
        status, queued = client.call("POST", "/api/v1/tasks", {
            "hostname": HOST, "type": "command", "command": "echo contract; exit 3",
            "timeout": 30})
        assert status == 201, (status, queued)
        status, script = client.call("POST", "/api/v1/tasks", {
            "hostname": HOST, "type": "script", "command": "printf 'a\\tb\\n'"})
        assert status == 201, (status, script)
        status, signed = client.call("POST", "/api/v1/tasks", {
            "hostname": HOST, "type": "command", "command": "echo signed", "timeout": 30,
            **SIGNING})
        assert status == 201, (status, signed)
        status, other = client.call("POST", "/api/v1/tasks", {
            "hostname": "nobody", "command": "true"})
        assert status == 201, (status, other)
        assert client.call("DELETE", "/api/v1/tasks/" + other["task_id"])[0] == 204
        assert client.call("DELETE", "/api/v1/tasks/" + other["task_id"])[0] == 409
        assert client.call("DELETE", "/api/v1/tasks/t-999999")[0] == 404
        # Only a lost task is queued again.
        assert client.call("POST", "/api/v1/tasks/" + other["task_id"] + "/requeue")[0] == 409
        assert client.call("POST", "/api/v1/tasks/t-999999/requeue")[0] == 404
        assert client.call("GET", "/api/v1/tasks/t-999999")[0] == 404
        assert client.call("POST", "/api/v1/tasks", {"hostname": HOST})[0] == 400
        assert client.call("POST", "/api/v1/tasks", {"hostname": HOST, "command": "true",
                                                     "nonce": 7})[0] == 400
        assert client.call("POST", "/api/v1/tasks", {"hostname": "h" * 254,
                                                     "command": "true"})[0] == 400
        assert client.call("POST", "/api/v1/tasks", '{"hostname":"x","command":"y"}',
                           headers={"Content-Type": "text/plain"})[0] == 415
        assert client.call("GET", "/api/v1/hosts", token=None)[0] == 401
        assert client.call("GET", "/api/v1/agent/tasks/poll?hostname=x", token="wrong")[0] == 401
        assert client.call("GET", "/api/v1/agent/tasks/poll")[0] == 400
        assert client.call("POST", "/api/v1/agent/tasks/t-999999/result",
                           {"task_id": "t-999999", "exit_code": 0, "result": "",
                            "status": "success"})[0] == 404
        assert client.call("POST", "/api/v1/agent/report", {"hostname": ""})[0] == 400
        assert client.call("POST", "/api/v1/agent/report",
                           {"hostname": HOST, "cpu": {"usage_percent": 101}})[0] == 400
        assert client.call("POST", "/api/v1/agent/report", '{"hostname":"x"}',
                           headers={"Content-Type": "text/plain"})[0] == 415
        assert client.call("POST", "/api/v1/agent/tasks/" + other["task_id"] + "/result",
                           {"exit_code": 0, "result": "", "status": "success"})[0] == 409
        assert client.call("GET", "/api/v1/agent/tasks/poll?hostname=x",
                           token=other_host)[0] == 403
        assert client.call("POST", "/api/v1/agent/report", {"hostname": "x"},
                           token=reader)[0] == 403
        assert client.call("POST", "/api/v1/agent/tasks/" + queued["task_id"] + "/result",
                           {"exit_code": 0, "result": "", "status": "success"},
                           token=other_host)[0] == 403
        assert client.call("GET", "/api/v1/tasks", token=other_host)[0] == 403
        assert client.call("POST", "/api/v1/tasks", {"hostname": HOST, "command": "true"},
                           token=reader)[0] == 403
        assert client.call("GET", "/api/v1/tasks/" + queued["task_id"], token=reader)[0] == 200

        def done(task_id):
            status, task = client.call("GET", "/api/v1/tasks/" + task_id)
            return status == 200 and task["state"] == "done" and task
        first = wait_for("the command task's result", lambda: done(queued["task_id"]))
        second = wait_for("the script task's result", lambda: done(script["task_id"]))
        assert (first["exit_code"], first["status"], first["result"]) == (3, "failed",
                                                                          "contract\n"), first
        assert (second["exit_code"], second["status"], second["result"]) == (0, "success",
                                                                             "a\tb\n"), second
        third = wait_for("the signed task's result", lambda: done(signed["task_id"]))
        assert {k: third.get(k) for k in SIGNING} == SIGNING, third
        assert third["result"] == "signed\n", third
        assert not any(k in first for k in SIGNING), first

        # The poll handed the signed task's fields on unchanged, and no such
        # field to the others.
        polled = {}
        for e in recorder.snapshot():
            if e["from_agent"] and e["target"].startswith("/api/v1/agent/tasks/poll") \
                    and e["status"] == 200:
                for task in json.loads(e["response_body"])["data"]:
                    polled[task["task_id"]] = task
        assert {k: polled[signed["task_id"]].get(k) for k in SIGNING} == SIGNING, polled
        for task_id in (queued["task_id"], script["task_id"]):
            assert not any(k in polled[task_id] for k in SIGNING), polled[task_id]

        def agent_calls(op_status):
            return [e for e in recorder.snapshot()
                    if e["from_agent"] and contract.check(e)[1] == op_status]
        wait_for("two reports", lambda: len(agent_calls(("postReport", 200))) >= 2)
        wait_for("a poll without tasks", lambda: agent_calls(("pollTasks", 204)))
        assert client.call("GET", "/api/v1/hosts")[0] == 200
        status, page = client.call("GET", "/api/v1/hosts?offset=0&limit=1")
        assert status == 200 and len(page["hosts"]) == 1 and page["total"] >= 1, page
        assert client.call("GET", "/api/v1/tasks")[0] == 200
        assert client.call("GET", "/metrics")[0] == 200
        assert client.call("GET", "/")[0] == 200

        agent_proc.terminate()
        agent_proc.wait(timeout=30)

        seen = set()
        exchanges = recorder.snapshot()
        for ex in exchanges:
            problems, op_status = contract.check(ex)
            failures += problems
            if op_status:
                seen.add(op_status + (ex["from_agent"],))
        # What the agent itself must have sent and been answered.
        for needed in [("postReport", 200), ("pollTasks", 200), ("pollTasks", 204),
                       ("postResult", 200)]:
            if needed + (True,) not in seen:
                failures.append(f"the agent never made {needed[0]} answered {needed[1]}")
        for op_id in [op["operationId"] for _, _, _, op, _ in contract.operations]:
            if not any(s[0] == op_id for s in seen):
                failures.append(f"{op_id} was never exercised")
        print(f"contract: {len(exchanges)} exchanges checked, "
              f"{sum(1 for e in exchanges if e['from_agent'])} of them the agent's")
    finally:
        if agent_proc and agent_proc.poll() is None:
            agent_proc.kill()
        dev.terminate()
        try:
            dev.wait(timeout=30)
        except subprocess.TimeoutExpired:
            dev.kill()

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
