#!/usr/bin/env python3
"""Merrowin's benchmarks: each against its anchor, side by side in one run.
Started by bench/run, which installs what is missing first.

    bench/run                 install what is missing, build (Release, build/bench), run, print the table
    bench/run --runs 1        one round instead of three (quicker, noisier)
    bench/run --only listener,window
    bench/run --no-build      use build/bench as it is

Every figure is measured RUNS times, the anchor and Merrowin alternately,
and the median of each is compared; where the two are taken back to back
in each round (end to end, forward, postbacks), the ratio is the median of
the rounds' own ratios. The table goes to standard output and,
as JSON, to bench/results/latest.json. The exit status is 0 when every goal
passes, 1 otherwise.

Everything runs on loopback: nginx (the anchor server) is started as a
child process with a configuration of its own in a temporary directory and
stopped at the end. Servers run on the first half of the cores this process
may use, load generators and clients on the other half.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
RESULTS = os.path.join(ROOT, "bench", "results", "latest.json")
SECTIONS = ["listener", "validation", "e2e", "records", "forward", "postback", "postbacks", "check", "window", "notifications", "memory"]

NOTIFICATION = ("mc_gross=19.95&protection_eligibility=Eligible&address_status=confirmed"
                "&payer_id=LPLWNMTBWMFAY&tax=0.00&payment_status=Completed&first_name=Test"
                "&mc_fee=0.88&notify_version=2.6&payer_status=verified&business=seller%40example.com"
                "&quantity=1&txn_id=61E67681CH3238416")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- processes ----------------------------------------------------------------

class Children:
    """Every child started here, stopped (and reaped) at the end whatever happens."""

    def __init__(self):
        self.procs = []

    def start(self, argv, cpus=None, **kw):
        if cpus:
            argv = ["taskset", "-c", ",".join(map(str, cpus))] + argv
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=10):
        """Closes its standard input (our bench programs end on that), else sends sig."""
        if p.poll() is None:
            try:
                if p.stdin:
                    p.stdin.close()
                    p.wait(timeout=2)
            except (OSError, subprocess.TimeoutExpired):
                pass
            if p.poll() is None:
                p.send_signal(sig)
                try:
                    p.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)


def run_json(argv, cpus=None, timeout=120, env=None):
    """Runs a bench program to its end and returns the JSON object it printed last."""
    if cpus:
        argv = ["taskset", "-c", ",".join(map(str, cpus))] + argv
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=timeout, env=env, check=False)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if out.returncode != 0 or not lines:
        raise RuntimeError("%s failed (%d): %s %s" % (" ".join(argv), out.returncode, out.stdout[-500:],
                                                      out.stderr[-500:]))
    return json.loads(lines[-1])


def write_records(path, n):
    """n records as the program writes them, half of them resends, for loading at start.
    Private (0600) as the program wants a record file, so that it starts without a warning."""
    from urllib.parse import parse_qsl
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        for i in range(n):
            body = NOTIFICATION.replace("txn_id=61E67681CH3238416", "txn_id=%dCH%d" % (i, i % (n // 2 + 1)))
            body += "&ipn_track_id=%db1f2" % (i % (n // 2 + 1))
            rec = {"received": "2026-12-24T09:15:02.123Z", "peer": "127.0.0.1:53422", "method": "POST",
                   "target": "/ipn", "version": "HTTP/1.1",
                   "headers": [["Host", "127.0.0.1:82"], ["Content-Type", "application/x-www-form-urlencoded"],
                               ["Content-Length", str(len(body))]],
                   "body": body, "charset": None, "params": parse_qsl(body, keep_blank_values=True),
                   "validation": {"sent": body + "&cmd=_notify-validate", "answer": "VERIFIED", "error": None,
                                  "ms": 400},
                   "resend_of": None, "hints": []}
            f.write(json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def read_port(p):
    """The port from a bench server's "port N" line on its standard output."""
    line = p.stdout.readline().strip()
    if not line.startswith("port "):
        raise RuntimeError("no port from %s: %r" % (p.args, line))
    return int(line.split()[1])


def console_port(p):
    """The port from merrowin's "Listening on port N" line on its standard error."""
    line = p.stderr.readline()
    if not line.startswith("Listening on port "):
        raise RuntimeError("merrowin did not start: %r" % line)
    return int(line.split()[-1])


def cpu_seconds(pid):
    """User and system CPU a process has used, from /proc (taskset execs the program: the same pid)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


# ---- nginx ---------------------------------------------------------------------

class Nginx:
    """One nginx on 127.0.0.1:port, a child of ours, with its own prefix."""

    def __init__(self, children, tmp, name, workers, cpus, server_block):
        self.prefix = os.path.join(tmp, "nginx-" + name)
        os.makedirs(os.path.join(self.prefix, "temp"), exist_ok=True)
        conf = os.path.join(self.prefix, "nginx.conf")
        user = "user root root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(user + """worker_processes %d;
daemon off;
master_process on;
pid %s/nginx.pid;
error_log %s/error.log crit;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path %s/temp/body;
  proxy_temp_path %s/temp/proxy;
  fastcgi_temp_path %s/temp/fastcgi;
  uwsgi_temp_path %s/temp/uwsgi;
  scgi_temp_path %s/temp/scgi;
  %s
}
""" % ((workers,) + (self.prefix,) * 7 + (server_block,)))
        self.proc = children.start(["nginx", "-p", self.prefix, "-c", conf, "-e", self.prefix + "/error.log"],
                                   cpus=cpus, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.children = children

    def stop(self):
        self.children.stop(self.proc, sig=signal.SIGQUIT)


def nginx_plain(children, tmp, name, workers, cpus):
    port = free_port()
    n = Nginx(children, tmp, name, workers, cpus,
              "keepalive_timeout 0;\n  server { listen 127.0.0.1:%d; location / { return 200; } }" % port)
    wait_port(port)
    return n, port


def nginx_tls(children, tmp, pki, workers, cpus):
    port = free_port()
    n = Nginx(children, tmp, "tls", workers, cpus, """server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s;
    ssl_certificate_key %s;
    ssl_session_cache off;
    ssl_session_tickets off;
    location = /cgi-bin/webscr { default_type text/html; return 200 "VERIFIED"; }
  }""" % (port, pki["cert"], pki["key"]))
    wait_port(port)
    return n, port


def make_pki(tmp):
    """A CA and a certificate for localhost (and 127.0.0.1) signed by it, made now."""
    d = os.path.join(tmp, "pki")
    os.makedirs(d)
    p = {k: os.path.join(d, v) for k, v in
         dict(ca="ca.pem", cakey="ca.key", cert="leaf.pem", key="leaf.key", csr="leaf.csr", ext="ext.cnf").items()}
    with open(p["ext"], "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    q = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p["cakey"]], **q)
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", p["cakey"], "-sha256", "-days", "2",
                    "-subj", "/CN=Merrowin Bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", p["ca"]], **q)
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p["key"]], **q)
    subprocess.run(["openssl", "req", "-new", "-key", p["key"], "-subj", "/CN=localhost", "-out", p["csr"]], **q)
    subprocess.run(["openssl", "x509", "-req", "-in", p["csr"], "-CA", p["ca"], "-CAkey", p["cakey"],
                    "-CAcreateserial", "-days", "2", "-sha256", "-extfile", p["ext"], "-out", p["cert"]], **q)
    return p


# ---- the table -------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, section, figure, unit, anchor_name, anchor_runs, merrowin_runs, goal=None, ratio=None,
            note=None, paired=False):
        """goal: (">=", x) on the ratio Merrowin/anchor, ("<=", x) on the ratio, ("<=abs", x) on
        Merrowin's own figure, or None for a figure shown for information.
        paired: the k-th runs of the two were taken back to back (alternated), and the ratio is
        the median of the rounds' own ratios: a core that is slower for a while (a shared host)
        then slows both sides of a round instead of one side of the medians."""
        a = statistics.median(anchor_runs) if anchor_runs else None
        m = statistics.median(merrowin_runs)
        if ratio is None and paired and anchor_runs and len(anchor_runs) == len(merrowin_runs) \
                and all(anchor_runs):
            ratio = statistics.median(x / y for x, y in zip(merrowin_runs, anchor_runs))
        if ratio is None and a:
            ratio = m / a
        ok = None
        if goal:
            op, x = goal
            if op == ">=":
                ok = ratio is not None and ratio >= x
            elif op == "<=":
                ok = ratio is not None and ratio <= x
            elif op == "<=abs":
                ok = m <= x
        row = dict(section=section, figure=figure, unit=unit, anchor_name=anchor_name, anchor=a,
                   merrowin=m, ratio=ratio, goal=goal_text(goal, unit), pass_=ok,
                   anchor_runs=anchor_runs, merrowin_runs=merrowin_runs, note=note)
        self.rows.append(row)
        status = "info" if ok is None else ("PASS" if ok else "FAIL")
        log("  %-58s %s" % (figure, status))
        return row

    def failed(self):
        return [r for r in self.rows if r["pass_"] is False]

    def text(self):
        head = ["figure", "anchor", "Merrowin", "ratio", "goal", ""]
        body = []
        for r in self.rows:
            status = "info" if r["pass_"] is None else ("PASS" if r["pass_"] else "FAIL")
            anchor = "—" if r["anchor"] is None else "%s %s" % (num(r["anchor"]), r["unit"])
            body.append([r["figure"], (r["anchor_name"] + ": " if r["anchor_name"] else "") + anchor,
                         "%s %s" % (num(r["merrowin"]), r["unit"]),
                         "—" if r["ratio"] is None else "%.2f" % r["ratio"], r["goal"], status])
        widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
        lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        section = None
        for r, b in zip(self.rows, body):
            if r["section"] != section:
                section = r["section"]
                lines.append("| " + ("**%s**" % section).ljust(widths[0]) + " | " +
                             " | ".join("".ljust(w) for w in widths[1:]) + " |")
            lines.append("| " + " | ".join(x.ljust(w) for x, w in zip(b, widths)) + " |")
        return "\n".join(lines)


def num(x):
    if x is None:
        return "—"
    if abs(x) >= 1000:
        return "{:,.0f}".format(x)
    if abs(x) >= 100:
        return "%.0f" % x
    if abs(x) >= 10:
        return "%.1f" % x
    return "%.2f" % x


def goal_text(goal, unit):
    if not goal:
        return "—"
    op, x = goal
    if op == ">=":
        return "≥ %g ×" % x
    if op == "<=":
        return "≤ %g ×" % x
    return "≤ %g %s" % (x, unit)


# ---- the benchmarks --------------------------------------------------------------

class Bench:
    def __init__(self, args, cores, tmp, children):
        self.args = args
        self.runs = args.runs
        self.cores = cores
        half = max(1, len(cores) // 2)
        self.server_cpus = cores[:half]
        self.client_cpus = cores[half:] or cores
        self.tmp = tmp
        self.children = children
        self.table = Table()
        self.bin = lambda name: os.path.join(BUILD, "bench", name)
        self.merrowin = os.path.join(BUILD, "src", "merrowin")
        self.pki = None

    def loadgen(self, port, threads, conns, seconds, body=None):
        argv = [self.bin("merrowin_loadgen"), "--port", str(port), "--threads", str(threads),
                "--conns", str(conns), "--seconds", str(seconds), "--warmup", "0.5"]
        if body is not None:
            argv += ["--body", body]
        return run_json(argv, cpus=self.client_cpus, timeout=seconds + 30)

    # 1. the listener
    def listener(self):
        secs = self.args.seconds
        n_all = len(self.server_cpus)
        log("listener: servers on cores %s, load generator on cores %s" % (self.server_cpus, self.client_cpus))
        servers = {}
        one, servers["nginx-1"] = nginx_plain(self.children, self.tmp, "one", 1, self.server_cpus)
        every, servers["nginx-all"] = nginx_plain(self.children, self.tmp, "all", n_all, self.server_cpus)
        procs = []
        for name, extra in (("merrowin", []), ("bare", ["--bare"])):
            p = self.children.start([self.bin("merrowin_bench_listener")] + extra, cpus=self.server_cpus,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            servers[name] = read_port(p)
            procs.append(p)
        loads = [(4, 64), (8, 128)]
        res = {(s, l): [] for s in servers for l in loads}
        for r in range(self.runs):
            for load in loads:
                for s in ("nginx-1", "nginx-all", "merrowin", "bare"):
                    out = self.loadgen(servers[s], load[0], load[1], secs)
                    res[(s, load)].append(out)
            log("  round %d of %d done" % (r + 1, self.runs))
        for p in procs:
            self.children.stop(p)
        one.stop()
        every.stop()

        def f(s, load, key):
            return [o[key] for o in res[(s, load)]]
        t = self.table
        sec = "Listener (standard reply, one request per connection)"
        nall = "nginx %d workers" % n_all
        for load in loads:
            ld = "%d×%d" % load
            t.add(sec, "replies/s, %s, against nginx 1 worker" % ld, "/s", "nginx 1 worker",
                  f("nginx-1", load, "rps"), f("merrowin", load, "rps"), (">=", 1.5))
            t.add(sec, "replies/s, %s, against nginx all workers" % ld, "/s", nall,
                  f("nginx-all", load, "rps"), f("merrowin", load, "rps"),
                  (">=", 0.85) if load == (4, 64) else None)
            t.add(sec, "p50 latency, %s (connect to close)" % ld, "ms", nall,
                  [x / 1000 for x in f("nginx-all", load, "p50_us")],
                  [x / 1000 for x in f("merrowin", load, "p50_us")])
            t.add(sec, "p99 latency, %s" % ld, "ms", nall,
                  [x / 1000 for x in f("nginx-all", load, "p99_us")],
                  [x / 1000 for x in f("merrowin", load, "p99_us")])
        for load in loads:
            t.add(sec, "bare thread-per-connection server, %d×%d (for scale)" % load, "/s", nall,
                  f("nginx-all", load, "rps"), f("bare", load, "rps"))
        errors = sum(o["errors"] for k, v in res.items() if k[0] == "merrowin" for o in v)
        if errors:
            log("  merrowin: %d failed connections in the measured windows" % errors)

    def ensure_tls(self):
        if self.pki is None:
            self.pki = make_pki(self.tmp)
            self.tls, self.tls_port = nginx_tls(self.children, self.tmp, self.pki, len(self.server_cpus),
                                                self.server_cpus)

    def validation_run(self, mode, threads, seconds):
        return run_json([self.bin("merrowin_bench_validation"), "--mode", mode, "--port", str(self.tls_port),
                         "--ca-file", self.pki["ca"], "--threads", str(threads), "--seconds", str(seconds),
                         "--warmup", "0.3"], cpus=self.client_cpus, timeout=seconds + 60)

    # 2. validation
    def validation(self):
        self.ensure_tls()
        secs = self.args.seconds * 2 / 3
        log("validation: nginx (TLS, %d workers) on cores %s, clients on cores %s"
            % (len(self.server_cpus), self.server_cpus, self.client_cpus))
        res = {}
        for r in range(self.runs):
            for threads in (1, 8):
                for mode in ("ceiling", "merrowin"):
                    out = self.validation_run(mode, threads, secs)
                    if out["errors"]:
                        log("  %s: %d errors, first: %s" % (mode, out["errors"], out["first_error"]))
                    res.setdefault((mode, threads), []).append(out)
            res.setdefault(("per-connection-store", 1), []).append(
                self.validation_run("per-connection-store", 1, 1.0))
            log("  round %d of %d done" % (r + 1, self.runs))
        self.ceiling = res
        t = self.table
        sec = "Validation (fresh TLS connection per request, local TLS endpoint)"
        for threads in (1, 8):
            t.add(sec, "validations/s, %d thread%s, against the OpenSSL loop" % (threads, "s" if threads > 1 else ""),
                  "/s", "OpenSSL loop", [o["rps"] for o in res[("ceiling", threads)]],
                  [o["rps"] for o in res[("merrowin", threads)]], (">=", 0.85))
            t.add(sec, "CPU per validation, %d thread%s" % (threads, "s" if threads > 1 else ""), "ms",
                  "OpenSSL loop", [o["cpu_ms_per_request"] for o in res[("ceiling", threads)]],
                  [o["cpu_ms_per_request"] for o in res[("merrowin", threads)]])
        t.add(sec, "validations/s, trusted roots loaded per connection (for scale)", "/s", "OpenSSL loop",
              [o["rps"] for o in res[("ceiling", 1)]],
              [o["rps"] for o in res[("per-connection-store", 1)]])
        t.add(sec, "CPU per validation, trusted roots loaded per connection (for scale)", "ms", "OpenSSL loop",
              [o["cpu_ms_per_request"] for o in res[("ceiling", 1)]],
              [o["cpu_ms_per_request"] for o in res[("per-connection-store", 1)]])

    # 3. end to end
    def start_console(self, extra=()):
        """merrowin --console validating with the local nginx (TLS); its port."""
        p = self.children.start([self.merrowin, "--console", "--port", "0", "--endpoint",
                                 "https://localhost:%d/cgi-bin/webscr" % self.tls_port, "--ca-file", self.pki["ca"]]
                                + list(extra), cpus=self.client_cpus, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return p, console_port(p)

    def e2e(self):
        self.ensure_tls()
        secs = self.args.seconds * 2 / 3
        log("end to end: merrowin --console and the sender on cores %s, nginx (TLS) on cores %s"
            % (self.client_cpus, self.server_cpus))
        record_file = os.path.join(self.tmp, "e2e-records.jsonl")
        plain, plain_port = self.start_console()
        recording, recording_port = self.start_console(["--record", record_file])
        res = {}
        for r in range(self.runs):
            for conc in (1, 8):
                res.setdefault(("ceiling", conc), []).append(self.validation_run("ceiling", conc, secs))
                # The two programs take turns going first.
                variants = [("merrowin", plain_port), ("record", recording_port)]
                for name, port in variants if r % 2 == 0 else reversed(variants):
                    o = self.loadgen(port, 1, conc, secs, body=NOTIFICATION)
                    if o["errors"]:
                        log("  %s: %d failed notifications" % (name, o["errors"]))
                    res.setdefault((name, conc), []).append(o)
            log("  round %d of %d done" % (r + 1, self.runs))
        self.children.stop(plain, sig=signal.SIGTERM)
        self.children.stop(recording, sig=signal.SIGTERM)
        t = self.table
        sec = "End to end (sender → listener → handler → validation → reply, console mode)"
        for conc in (1, 8):
            t.add(sec, "notifications/s, %d at a time, against the validation ceiling" % conc, "/s",
                  "OpenSSL loop, %d thread%s" % (conc, "s" if conc > 1 else ""),
                  [o["rps"] for o in res[("ceiling", conc)]], [o["rps"] for o in res[("merrowin", conc)]],
                  (">=", 0.8), paired=True)
        for conc in (1, 8):
            t.add(sec, "notifications/s, %d at a time, with --record, against without" % conc, "/s",
                  "without --record", [o["rps"] for o in res[("merrowin", conc)]],
                  [o["rps"] for o in res[("record", conc)]], (">=", 0.95), paired=True)

    # 3b. records: loading a record file at start
    def records(self):
        n = 100000
        log("records: seeding from %d records, in process and at the real program's start" % n)
        loads = [run_json([self.bin("merrowin_bench_records_load"), str(n), "5"], cpus=self.client_cpus,
                          timeout=300)["load_ms_median"] for _ in range(self.runs)]
        # The real program: from its start to "Listening on port", with and without the file.
        path = os.path.join(self.tmp, "start-records.jsonl")
        write_records(path, n)
        starts = {"without": [], "with": []}
        for r in range(self.runs):
            for name in ("without", "with") if r % 2 == 0 else ("with", "without"):
                extra = ["--record", path] if name == "with" else []
                t0 = time.monotonic()
                p = self.children.start([self.merrowin, "--console", "--port", "0"] + extra, cpus=self.client_cpus,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                console_port(p)
                took = (time.monotonic() - t0) * 1000
                self.children.stop(p, sig=signal.SIGTERM)
                starts[name].append(took)
        t = self.table
        sec = "Records (a file of %s records at start)" % "{:,}".format(n)
        t.add(sec, "seeding the resend index from the file (in process)", "ms", None, [], loads, ("<=abs", 1000))
        t.add(sec, "start to listening, with --record FILE, against without", "ms", "without --record",
              starts["without"], starts["with"])

    # 3d. the postback check's pure parts: the difference finder on a 1 MiB
    # body and the matching table at its bound
    def postback(self):
        log("postback: differences in a 1 MiB body, the matching table at its bound")
        res = [run_json([self.bin("merrowin_bench_postback"), "21"], cpus=self.client_cpus, timeout=300)
               for _ in range(self.runs)]
        t = self.table
        sec = "Postback check (1 MiB bodies, in process)"
        t.add(sec, "differences of a 1 MiB body re-encoded by a form encoder (%s differences)"
              % "{:,}".format(res[0]["reencoded_differences"]), "ms", "the bare byte comparison",
              [o["bare_compare_ms"] for o in res], [o["reencoded_ms"] for o in res], ("<=abs", 10))
        t.add(sec, "differences of a 1 MiB value changed at its end", "ms", None, [],
              [o["one_value_ms"] for o in res], ("<=abs", 10))
        t.add(sec, "an exact 1 MiB postback", "ms", "the bare byte comparison",
              [o["bare_compare_ms"] for o in res], [o["exact_ms"] for o in res])
        t.add(sec, "RSS of the matching table at its bound (10,000 notifications, 64 MiB)", "MiB", "bodies held",
              [o["table_body_bytes"] / 1048576 for o in res], [o["table_rss_kib"] / 1024 for o in res])

    # 3e. the listener check: the whole default check against a local
    # listener that answers and posts back at once, against a bare
    # send-and-wait loop of the same requests
    def check(self):
        log("check: the whole default check against a local listener, against a bare send-and-wait loop")
        res = [run_json([self.bin("merrowin_bench_check"), "21"], cpus=self.client_cpus, timeout=300)
               for _ in range(self.runs)]
        t = self.table
        sec = "Listener check (the samples and the probes, %d sends, in process)" % res[0]["sends"]
        t.add(sec, "the whole default check", "ms", "a bare send-and-wait loop",
              [o["bare_ms"] for o in res], [o["check_ms"] for o in res], ("<=abs", 5000))
        t.add(sec, "per notification", "ms", "a bare send-and-wait loop",
              [o["bare_per_send_ms"] for o in res], [o["check_per_send_ms"] for o in res])

    # 3c. end to end with --forward-to
    def forward(self):
        self.ensure_tls()
        secs = self.args.seconds * 2 / 3
        handler, handler_port = nginx_plain(self.children, self.tmp, "handler", 1, self.server_cpus)
        log("forward: end to end with --forward-to a local nginx (1 worker, plain) against without, "
            "the two alternating")
        plain, plain_port = self.start_console()
        fwd, fwd_port = self.start_console(["--forward-to", "http://127.0.0.1:%d/ipn" % handler_port])
        res = {}
        for r in range(self.runs):
            for conc in (1, 8):
                for name, port in (("without", plain_port), ("forward", fwd_port)):
                    o = self.loadgen(port, 1, conc, secs, body=NOTIFICATION)
                    if o["errors"]:
                        log("  %s: %d failed notifications" % (name, o["errors"]))
                    res.setdefault((name, conc), []).append(o)
            log("  round %d of %d done" % (r + 1, self.runs))
        for p in (plain, fwd):
            self.children.stop(p, sig=signal.SIGTERM)
        handler.stop()
        t = self.table
        sec = "End to end with --forward-to a local nginx (plain HTTP, 1 worker)"
        for conc in (1, 8):
            t.add(sec, "notifications/s, %d at a time, against without the forward" % conc, "/s",
                  "without --forward-to", [o["rps"] for o in res[("without", conc)]],
                  [o["rps"] for o in res[("forward", conc)]], (">=", 0.8), paired=True)

    # 3e. end to end with --forward-to and --postback: a merchant's listener
    # that posts each notification back at once, exact, before it answers
    def postbacks(self):
        self.ensure_tls()
        secs = self.args.seconds * 2 / 3
        pb_port = free_port()
        lst = self.bin("merrowin_bench_postback_listener")
        kw = dict(cpus=self.server_cpus, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                  text=True)
        quiet = self.children.start([lst], **kw)
        quiet_port = read_port(quiet)
        loud = self.children.start([lst, "--postback-port", str(pb_port)], **kw)
        loud_port = read_port(loud)
        log("postbacks: end to end with --forward-to a listener that posts back at once to --postback, against "
            "--forward-to the same listener answering at once without --postback, the two alternating")
        plain, plain_port = self.start_console(["--forward-to", "http://127.0.0.1:%d/ipn" % quiet_port])
        check, check_port = self.start_console(["--forward-to", "http://127.0.0.1:%d/ipn" % loud_port,
                                                "--postback", "http://127.0.0.1:%d/cgi-bin/webscr" % pb_port])
        line = check.stderr.readline()
        if not line.startswith("Postback endpoint: "):
            raise RuntimeError("merrowin --postback did not say its endpoint: %r" % line)
        res = {}
        for r in range(self.runs):
            for conc in (1, 8):
                variants = [("without", plain, plain_port), ("postback", check, check_port)]
                for name, proc, port in variants if r % 2 == 0 else reversed(variants):
                    c0 = cpu_seconds(proc.pid)
                    o = self.loadgen(port, 1, conc, secs, body=NOTIFICATION)
                    # The program's CPU over the load (its warm-up included) per notification answered.
                    o["cpu_ms"] = (cpu_seconds(proc.pid) - c0) * 1e3 / max(1, o["requests"])
                    if o["errors"]:
                        log("  %s: %d failed notifications" % (name, o["errors"]))
                    res.setdefault((name, conc), []).append(o)
            log("  round %d of %d done" % (r + 1, self.runs))
        for p in (plain, check):
            self.children.stop(p, sig=signal.SIGTERM)
        for p in (quiet, loud):
            self.children.stop(p, sig=signal.SIGTERM)
        counts = loud.stderr.read().strip()
        log("  the posting listener: %s" % counts)
        t = self.table
        sec = "End to end with --forward-to and --postback (a listener that posts back at once)"
        for conc in (1, 8):
            t.add(sec, "notifications/s, %d at a time, against without --postback" % conc, "/s",
                  "without --postback", [o["rps"] for o in res[("without", conc)]],
                  [o["rps"] for o in res[("postback", conc)]], (">=", 0.8), paired=True)
        for conc in (1, 8):
            t.add(sec, "Merrowin's CPU per notification, %d at a time (its postback included)" % conc, "ms",
                  "without --postback", [o["cpu_ms"] for o in res[("without", conc)]],
                  [o["cpu_ms"] for o in res[("postback", conc)]])

    # 4. the window
    def window(self):
        w = self.bin("merrowin_bench_window")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        log("window: offscreen platform, on cores %s" % self.client_cpus)
        res = {}
        for r in range(self.runs):
            for mode in ("rate-bare", "rate-memo"):
                res.setdefault(mode, []).append(run_json([w, "--mode", mode, "--lines", "200000"],
                                                         cpus=self.client_cpus, env=env))
            res.setdefault("drain", []).append(run_json([w, "--mode", "drain", "--rate", "10000", "--seconds", "3"],
                                                        cpus=self.client_cpus, env=env))
            for mode in ("growth-bare", "growth"):
                res.setdefault(mode, []).append(run_json([w, "--mode", mode, "--lines", "1000000"],
                                                         cpus=self.client_cpus, env=env, timeout=300))
            for mode in ("rss-bare", "rss-memo"):
                res.setdefault(mode, []).append(run_json([w, "--mode", mode, "--lines", "100000"],
                                                         cpus=self.client_cpus, env=env))
            log("  round %d of %d done" % (r + 1, self.runs))
        self.window_res = res
        t = self.table
        sec = "Window (hand-over queue and Memo1, offscreen)"
        t.add(sec, "lines/s absorbed (200,000 lines)", "/s", "one insertion, bare QPlainTextEdit",
              [o["lines_per_s"] for o in res["rate-bare"]], [o["lines_per_s"] for o in res["rate-memo"]],
              (">=", 0.5))
        t.add(sec, "longest drain while 10,000 lines/s arrive (3 s)", "ms", "", [],
              [o["longest_drain_ms"] for o in res["drain"]], ("<=abs", 50))
        ratios = [o["ratio"] for o in res["growth"]]
        t.add(sec, "last 10,000 of 1,000,000 lines against the first 10,000", "ms", "first 10,000",
              [o["first_ms"] for o in res["growth"]], [o["last_ms"] for o in res["growth"]], ("<=", 1.5),
              ratio=statistics.median(ratios))
        t.add(sec, "the same for a bare QPlainTextEdit fed the same runs (for scale)", "ms", "first 10,000",
              [o["first_ms"] for o in res["growth-bare"]], [o["last_ms"] for o in res["growth-bare"]],
              ratio=statistics.median(o["ratio"] for o in res["growth-bare"]))

    # 4b. the notifications window
    def notifications(self):
        w = self.bin("merrowin_bench_notifications")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        log("notifications window: 100,000 rows, offscreen platform, on cores %s" % self.client_cpus)
        res = {}
        for r in range(self.runs):
            for mode in ("rate-bare", "rate", "ops", "rss-bare", "rss"):
                res.setdefault(mode, []).append(run_json([w, mode, "--rows", "100000"], cpus=self.client_cpus,
                                                         env=env, timeout=300))
            log("  round %d of %d done" % (r + 1, self.runs))
        t = self.table
        sec = "Notifications window (100,000 rows, offscreen)"
        t.add(sec, "rows/s absorbed, in runs of 64", "/s", "bare QTableView over a plain model",
              [o["rows_per_s"] for o in res["rate-bare"]], [o["rows_per_s"] for o in res["rate"]], (">=", 0.5))
        ops = res["ops"]
        rows = [("opening the window (show to first paint)", lambda o: o["open_ms"]),
                ("scrolling a page (longest of 20, with its paint)", lambda o: o["scroll_page_max_ms"]),
                ("scrolling to the middle", lambda o: o["scroll_jump_ms"]),
                ("sorting by txn_id", lambda o: min(o["sort_txn_id_ms"])),
                ("sorting by amount", lambda o: min(o["sort_amount_ms"])),
                ("sorting by validation", lambda o: min(o["sort_validation_ms"])),
                ("sorting by time, descending", lambda o: min(o["sort_received_desc_ms"])),
                ("filtering by a text (2,000 rows pass)", lambda o: o["filter_text_ms"]),
                ("adding a quick filter", lambda o: o["filter_quick_ms"]),
                ("clearing the filters", lambda o: o["filter_clear_ms"])]
        for name, get in rows:
            t.add(sec, name, "ms", "", [], [get(o) for o in ops], ("<=abs", 100))
        t.add(sec, "RSS per row", "B", "plain model holding the ten column texts",
              [o["bytes_per_row"] for o in res["rss-bare"]], [o["bytes_per_row"] for o in res["rss"]])

    # 5. memory
    def memory(self):
        log("memory: 400 idle connections; the log's resident size per 1,000 lines; big bodies")
        n = 400
        res = {"merrowin": [], "bare": []}
        for r in range(self.runs):
            for name in ("bare", "merrowin"):
                if name == "merrowin":
                    p = self.children.start([self.merrowin, "--console", "--port", "0"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    port = console_port(p)
                else:
                    p = self.children.start([self.bin("merrowin_bench_listener"), "--bare"], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True)
                    port = read_port(p)
                time.sleep(0.3)
                before = rss_kib(p.pid)
                idle = self.children.start([self.bin("merrowin_loadgen"), "--port", str(port), "--idle", str(n),
                                            "--hold", "30"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                got = int(idle.stdout.readline().split()[1])
                time.sleep(0.5)
                after = rss_kib(p.pid)
                self.children.stop(idle)
                self.children.stop(p, sig=signal.SIGTERM)
                if got != n:
                    raise RuntimeError("only %d of %d idle connections" % (got, n))
                res[name].append((after - before) / n)
        t = self.table
        sec = "Memory"
        t.add(sec, "RSS per idle open connection (400 open)", "KiB", "bare thread-per-connection server",
              res["bare"], res["merrowin"], ("<=abs", 20))
        wr = getattr(self, "window_res", None)
        if wr is None:
            w = self.bin("merrowin_bench_window")
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            wr = {m: [run_json([w, "--mode", m, "--lines", "100000"], cpus=self.client_cpus, env=env)
                      for _ in range(self.runs)] for m in ("rss-bare", "rss-memo")}
        t.add(sec, "RSS per 1,000 log lines (100,000 lines)", "KiB", "bare QPlainTextEdit, undo off",
              [o["bytes_per_line"] * 1000 / 1024 for o in wr["rss-bare"]],
              [o["bytes_per_line"] * 1000 / 1024 for o in wr["rss-memo"]], ("<=", 1.1))

        # Big bodies: 128 senders × 1 MiB at once, twice, against a TLS
        # endpoint that answers each a second after it has the request
        # (bench/bodies.py); the worse of the two rounds of each run.
        log("memory: 128 senders × 1 MiB against a slow endpoint, console mode")
        runs = [run_json([sys.executable, os.path.join(ROOT, "bench", "bodies.py"), "--merrowin", self.merrowin,
                          "--senders", "128", "--rounds", "2"], cpus=self.server_cpus, timeout=300)
                for _ in range(self.runs)]
        mib = 1024.0
        t.add(sec, "peak RSS growth, 128 × 1 MiB bodies at once (slow endpoint)", "MiB", "bodies in flight",
              [o["in_flight_bytes"] / (1 << 20) for o in runs],
              [max(r["peak_kib"] for r in o["rounds"]) / mib - o["before_kib"] / mib for o in runs], ("<=", 1.5))
        t.add(sec, "RSS once the burst has been answered, against before it", "MiB", "before the burst",
              [o["before_kib"] / mib for o in runs],
              [max(r["after_kib"] for r in o["rounds"]) / mib for o in runs], ("<=", 1.1))


# ---- main --------------------------------------------------------------------------

def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return dict(cores_online=os.cpu_count(), cores_used=len(os.sched_getaffinity(0)), cpu=model,
                kernel=platform.release(), nginx=nginx_version())


def nginx_version():
    try:
        out = subprocess.run(["nginx", "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return out.stdout.strip().split("/")[-1]
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3, help="rounds per figure (default 3)")
    ap.add_argument("--seconds", type=float, default=3.0, help="measured seconds per listener load (default 3)")
    ap.add_argument("--only", default=",".join(SECTIONS), help="comma-separated sections: " + ",".join(SECTIONS))
    ap.add_argument("--no-build", action="store_true", help="use build/bench as it is")
    args = ap.parse_args()
    args.runs = max(1, min(args.runs, 9))
    args.seconds = max(0.5, min(args.seconds, 20.0))
    only = [s for s in args.only.split(",") if s]
    for s in only:
        if s not in SECTIONS:
            ap.error("unknown section " + s)

    if not args.no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DMERROWIN_BUILD_BENCH=ON", "-DMERROWIN_BUILD_TESTS=OFF",
                        "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD], check=True)

    cores = sorted(os.sched_getaffinity(0))
    started = datetime.datetime.now().astimezone()
    tmp = tempfile.mkdtemp(prefix="merrowin-bench-")
    os.chmod(tmp, 0o755)
    children = Children()
    bench = Bench(args, cores, tmp, children)
    try:
        for s in SECTIONS:
            if s in only:
                getattr(bench, s)()
    finally:
        children.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    info = machine()
    info.update(date=started.strftime("%Y-%m-%d %H:%M %Z"), runs=args.runs,
                server_cores=bench.server_cpus, client_cores=bench.client_cpus)
    title = ("Merrowin benchmarks, %s, %d cores (%s), kernel %s, nginx %s; servers on cores %s, "
             "load on cores %s; median of %d runs"
             % (info["date"], info["cores_used"], info["cpu"], info["kernel"], info["nginx"],
                span(bench.server_cpus), span(bench.client_cpus), args.runs))
    print()
    print(title)
    print()
    print(bench.table.text())
    failed = bench.table.failed()
    print()
    print("%d goals, %d PASS, %d FAIL" % (sum(1 for r in bench.table.rows if r["pass_"] is not None),
                                          sum(1 for r in bench.table.rows if r["pass_"]), len(failed)))
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    rows = []
    for r in bench.table.rows:
        row = {k: v for k, v in r.items() if k != "pass_"}
        row["pass"] = r["pass_"]
        rows.append(row)
    with open(RESULTS, "w") as f:
        json.dump(dict(machine=info, title=title, rows=rows), f, indent=1)
        f.write("\n")
    print("written to %s" % os.path.relpath(RESULTS, ROOT))
    return 1 if failed else 0


def span(cpus):
    return "%d-%d" % (cpus[0], cpus[-1]) if len(cpus) > 1 else str(cpus[0])


if __name__ == "__main__":
    sys.exit(main())
