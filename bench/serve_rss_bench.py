#!/usr/bin/env python3
"""Resident memory of one real `kavio-core serve` on a scratch profile under
two loopback attacks, each with an absolute bound printed beside its figure.

  ingest: IDLE (default 3,000) idle connections to the sensor ingest socket,
          each sending a byte of a request head every 20 s. Goal: serve's RSS
          stays under 300 MB and window requests keep answering 200.
  discovery: one owner "discover" of a local MCP server whose every
          `tools/list` page is PAGE_MB (default 26) MB of tools (each with a
          DESCRIPTION-character description, default 80) with a fresh
          `nextCursor`. Goal: serve's peak RSS (VmHWM) under 300 MB and the
          refusal that names the bound; nothing stored.

Usage: serve_rss_bench.py [ingest|discovery ...]   (default: both)
Environment: KAVIO_CORE_BIN (the launcher the build writes sets it);
KAVIO_BENCH_IDLE, KAVIO_BENCH_PAGE_MB, KAVIO_BENCH_DESCRIPTION; KAVIO_BENCH_SERVE_NOFILE: serve's
descriptor limit (soft and hard), default 1024, the usual desktop limit.
Exits 1 when a goal is missed.
"""
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CORE = os.environ.get("KAVIO_CORE_BIN", "kavio-core")
RSS_GOAL_MB = 300
TOKEN = "bench-ingest-token"
DISCOVERY_TOO_LARGE = "The server lists more than Kavio reads (at most 10,000 items and 8 MiB); nothing was stored"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def until(what, probe, seconds=60.0):
    deadline = time.monotonic() + seconds
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Serve:
    """serve on a fresh profile; its window base URL and session cookie."""

    def __init__(self, config, env_extra=None):
        self.scratch = tempfile.mkdtemp(prefix="kavio-serve-rss-")
        profile = os.path.join(self.scratch, "profile")
        os.mkdir(profile, 0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("KAVIO_CORE_TOKEN", "KAVIO_WEBUI_DIR")}
        self.env.update(HOME=self.scratch, QUENDO_DB=os.path.join(profile, "quendo.db"),
                        QUENDO_CONFIG=os.path.join(profile, "config.yaml"))
        self.env.update(env_extra or {})
        fd = os.open(self.env["QUENDO_CONFIG"], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f)
        nofile = int(os.environ.get("KAVIO_BENCH_SERVE_NOFILE", "1024"))
        self.nofile = nofile
        self.log = open(os.path.join(self.scratch, "serve.log"), "w+")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([CORE, "serve", "--port", "0"], env=self.env, stdout=subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL, preexec_fn=limit, text=True)
        self.out = ""

        def read_out():
            for line in self.proc.stdout:
                self.out += line

        threading.Thread(target=read_out, daemon=True).start()
        m = self.wait_for(r"http://127\.0\.0\.1:(\d+)/auth\?token=([0-9a-f]+)", "the sign-in link of serve")
        self.port, self.token = int(m.group(1)), m.group(2)
        self.cookie = "kavio_session=" + self.token

    def wait_for(self, pattern, what):
        """The first match of pattern in serve's standard output."""

        def probe():
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise RuntimeError(f"serve exited {self.proc.returncode}: {self.log.read()}")
            return re.search(pattern, self.out)

        return until(what, probe)

    def request(self, method, path, body=None, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Cookie": self.cookie}
            if body is not None:
                headers["Content-Type"] = "application/json"
                headers["Origin"] = f"http://127.0.0.1:{self.port}"
            c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        except OSError as e:
            return 0, str(e).encode()
        finally:
            c.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.scratch, ignore_errors=True)


def raise_own_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard if hard == resource.RLIM_INFINITY else max(soft, min(hard, wanted))
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def bench_ingest():
    idle = int(os.environ.get("KAVIO_BENCH_IDLE", "3000"))
    own = raise_own_limit(idle + 256)
    if own < idle + 64:
        print(f"ingest: skip: this side may open only {own} descriptors")
        return True
    ingest_port = free_port()
    serve = Serve({"timezone": "UTC", "ingest": {"bind_ip": "127.0.0.1", "port": ingest_port}},
                  {"QUENDO_INGEST_TOKEN": TOKEN})
    ok = True
    socks = []
    try:
        serve.wait_for("quendo ingest: listening", "the ingest socket")
        base_rss = status_kb(serve.proc.pid, "VmRSS")
        opened = refused = 0
        for i in range(idle):
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", ingest_port))
                s.sendall(b"P")   # the first byte of a head that never ends
                socks.append(s)
                opened += 1
            except OSError:
                refused += 1
                s.close()
        # Every idle peer a byte each 20 s, for 45 s: past serve's head
        # deadline, so the figure is what serve keeps, not what it accepted.
        statuses = {}
        rss_peak = threads_peak = fds_peak = 0
        started = time.monotonic()
        next_trickle = started
        while time.monotonic() - started < 45:
            if time.monotonic() >= next_trickle:
                for s in socks:
                    try:
                        s.send(b"O")
                    except OSError:
                        pass
                next_trickle += 20
            for path in ("/api/product", "/api/connections"):
                st, _ = serve.request("GET", path, timeout=10)
                statuses[st] = statuses.get(st, 0) + 1
            rss_peak = max(rss_peak, status_kb(serve.proc.pid, "VmRSS"))
            threads_peak = max(threads_peak, threads(serve.proc.pid))
            fds_peak = max(fds_peak, descriptors(serve.proc.pid))
            time.sleep(0.5)
        alive = 0
        for s in socks:
            try:
                s.setblocking(False)
                alive += 0 if s.recv(1) == b"" else 1
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        rss = status_kb(serve.proc.pid, "VmRSS")
        hwm = status_kb(serve.proc.pid, "VmHWM")
        window_ok = set(statuses) == {200}
        mem_ok = hwm < RSS_GOAL_MB * 1024
        ok = window_ok and mem_ok
        print(f"ingest: {opened} idle connections opened ({refused} refused); still open after 45 s: {alive}")
        print(f"ingest: serve descriptor limit {serve.nofile}, this side {own}; serve threads at most {threads_peak}"
              f" ({threads(serve.proc.pid)} after), descriptors at most {fds_peak}"
              f" ({descriptors(serve.proc.pid)} after)")
        print(f"ingest: serve RSS {base_rss // 1024} MB before, {rss_peak // 1024} MB peak while held,"
              f" {rss // 1024} MB after; VmHWM {hwm // 1024} MB (goal < {RSS_GOAL_MB} MB)"
              f"{'' if mem_ok else ' goal missed'}")
        print(f"ingest: window answers {json.dumps(statuses)} (goal: all 200){'' if window_ok else ' goal missed'}")
    finally:
        for s in socks:
            s.close()
        serve.stop()
    return ok


# The attacking server: JSON-RPC lines on standard input and output; each
# tools/list page is PAGE bytes of tools and names a fresh cursor.
ATTACKER = r'''
import json, sys
sys.stderr = open(sys.argv[2], "a")
page_bytes = int(sys.argv[1])
description = "d" * int(sys.argv[3])
pages = 0
per = len('{"name":"t1-100000","description":"","inputSchema":{"type":"object"}},') + len(description)
count = page_bytes // per
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}},
             "serverInfo": {"name": "pages", "version": "1"}}
        out = json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r})
    elif m["method"] == "tools/list":
        pages += 1
        head = '{"jsonrpc":"2.0","id":' + json.dumps(m["id"]) + ',"result":{"tools":['
        body = ",".join('{"name":"t%d-%d","description":"%s","inputSchema":{"type":"object"}}' % (pages, i, description)
                        for i in range(count))
        out = head + body + '],"nextCursor":"c' + str(pages) + '"}}'
    else:
        out = json.dumps({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32601, "message": "no"}})
    sys.stdout.write(out + "\n")
    sys.stdout.flush()
'''


def bench_discovery():
    page_mb = int(os.environ.get("KAVIO_BENCH_PAGE_MB", "26"))
    description = int(os.environ.get("KAVIO_BENCH_DESCRIPTION", "80"))
    serve = Serve({"timezone": "UTC"})
    ok = True
    try:
        script = os.path.join(serve.scratch, "pages_server.py")
        with open(script, "w") as f:
            f.write(ATTACKER)
        manifest = {"transport": "stdio", "location": "local", "command": os.path.realpath(sys.executable),
                    "args": [script, str(page_mb * 1000 * 1000), os.path.join(serve.scratch, "pages_server.log"),
                             str(description)]}
        st, body = serve.request("POST", "/api/connections",
                                 {"operation": "register", "id": "pages", "manifest": manifest})
        if st != 200:
            print(f"discovery: register answered {st}: {body[:200]!r} goal missed")
            return False
        before_rss = status_kb(serve.proc.pid, "VmRSS")
        before_hwm = status_kb(serve.proc.pid, "VmHWM")
        t0 = time.monotonic()
        st, body = serve.request("POST", "/api/connections", {"operation": "discover", "id": "pages"}, timeout=300)
        took = time.monotonic() - t0
        hwm = status_kb(serve.proc.pid, "VmHWM")
        after = status_kb(serve.proc.pid, "VmRSS")
        try:
            error = json.loads(body).get("error")
        except ValueError:
            error = None
        st2, listing = serve.request("GET", "/api/connections")
        rows = json.loads(listing).get("connections", []) if st2 == 200 else []
        stored = any(r.get("id") == "pages" and r.get("inventory") for r in rows)
        refused_ok = st == 400 and error == DISCOVERY_TOO_LARGE and not stored
        mem_ok = hwm < RSS_GOAL_MB * 1024
        ok = refused_ok and mem_ok
        print(f"discovery: {page_mb} MB pages of tools with {description}-character descriptions; answered {st} {json.dumps(error)} in {took:.1f} s;"
              f" inventory stored: {stored}{'' if refused_ok else ' goal missed'}")
        if not refused_ok:
            serve.log.seek(0)
            print("discovery: serve's log ends: " + serve.log.read()[-600:].replace("\n", " | "))
            try:
                with open(os.path.join(serve.scratch, "pages_server.log")) as f:
                    print("discovery: the server's log ends: " + f.read()[-600:].replace("\n", " | "))
            except OSError as e:
                print(f"discovery: the server left no log ({e})")
        print(f"discovery: serve RSS {before_rss // 1024} MB before (VmHWM {before_hwm // 1024} MB),"
              f" {after // 1024} MB after; VmHWM {hwm // 1024} MB (goal < {RSS_GOAL_MB} MB)"
              f"{'' if mem_ok else ' goal missed'}")
    finally:
        serve.stop()
    return ok


def main():
    chosen = sys.argv[1:] or ["ingest", "discovery"]
    runs = {"ingest": bench_ingest, "discovery": bench_discovery}
    status = 0
    for name in chosen:
        if name not in runs:
            print(f"unknown check {name!r}; choose from {', '.join(runs)}", file=sys.stderr)
            return 2
        if not runs[name]():
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
