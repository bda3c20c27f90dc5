#!/usr/bin/env python3
"""Big bodies against a slow endpoint: what the real binary holds in memory.

    python3 bench/bodies.py --merrowin build/bench/src/merrowin [--senders 128] [--bytes 1048576]
                            [--delay 1.0] [--rounds 2]

Starts a TLS endpoint of its own on loopback (a CA made now, a thread per
connection, answering VERIFIED `--delay` seconds after the whole request has
come), starts `merrowin --console` against it with standard output to
/dev/null, warms it with `--senders` small notifications at once (twice),
reads its resident size, then, per round,
`--senders` senders at once each posting a body of `--bytes` bytes, reading
every reply. Resident size is sampled every 5 ms. Prints one JSON object:
resident size at start (cold) and once warmed (before), the peak and the
size 2 s after the last reply of each round (KiB), and the bytes in flight.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite import console_port, make_pki, rss_kib  # noqa: E402


class SlowEndpoint:
    """Reads each request to its end, waits, answers VERIFIED and closes."""

    def __init__(self, pki, delay):
        self.delay = delay
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki["cert"], pki["key"])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, raw):
        try:
            raw.settimeout(30)
            c = self.ctx.wrap_socket(raw, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                more = c.recv(65536)
                if not more:
                    return
                data += more
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            got = len(body)
            while got < length:
                more = c.recv(65536)
                if not more:
                    return
                got += len(more)
            time.sleep(self.delay)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nVERIFIED")
            try:
                c.unwrap()
            except (OSError, ssl.SSLError):
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            raw.close()

    def stop(self):
        self.stopping = True
        self.sock.close()


def post(port, body):
    """One notification; True when a reply came."""
    head = ("POST /ipn HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall(head + body)
            reply = b""
            while True:
                more = s.recv(65536)
                if not more:
                    break
                reply += more
            return reply.startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--merrowin", required=True)
    ap.add_argument("--senders", type=int, default=128)
    ap.add_argument("--bytes", type=int, default=1 << 20)
    ap.add_argument("--delay", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds after the last reply before the size is read")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="merrowin-bodies-")
    endpoint = None
    p = None
    try:
        pki = make_pki(tmp)
        endpoint = SlowEndpoint(pki, args.delay)
        p = subprocess.Popen([args.merrowin, "--console", "--port", "0", "--endpoint",
                              "https://localhost:%d/cgi-bin/webscr" % endpoint.port, "--ca-file", pki["ca"]],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = console_port(p)
        cold = rss_kib(p.pid)
        # Warmed by as many small notifications at once as there will be big
        # ones: threads, their stacks and the allocator's pools exist before
        # the level is read, so what is compared is what the bodies hold.
        small = b"mc_gross=19.95&txn_id=61E67681CH3238416"
        for _ in range(2):
            warm = [threading.Thread(target=post, args=(port, small)) for _ in range(args.senders)]
            for s in warm:
                s.start()
            for s in warm:
                s.join()
        time.sleep(args.settle)
        before = rss_kib(p.pid)

        body = b"payment=" + b"a" * (args.bytes - len(b"payment="))
        rounds = []
        for _ in range(args.rounds):
            peak = [before]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    try:
                        peak[0] = max(peak[0], rss_kib(p.pid))
                    except (OSError, RuntimeError):
                        return
                    time.sleep(0.005)
            sampler = threading.Thread(target=sample)
            sampler.start()
            answered = [0]
            lock = threading.Lock()

            def send():
                if post(port, body):
                    with lock:
                        answered[0] += 1
            start = time.monotonic()
            senders = [threading.Thread(target=send) for _ in range(args.senders)]
            for s in senders:
                s.start()
            for s in senders:
                s.join()
            elapsed = time.monotonic() - start
            time.sleep(args.settle)
            done.set()
            sampler.join()
            rounds.append(dict(peak_kib=peak[0], after_kib=rss_kib(p.pid), answered=answered[0],
                               seconds=round(elapsed, 2)))
        print(json.dumps(dict(cold_kib=cold, before_kib=before, in_flight_bytes=args.senders * args.bytes,
                              senders=args.senders, body_bytes=args.bytes, rounds=rounds)))
        return 0
    finally:
        if p is not None and p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if endpoint is not None:
            endpoint.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
