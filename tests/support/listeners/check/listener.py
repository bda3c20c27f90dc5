#!/usr/bin/env python3
"""A merchant's notification listener, written for Merrowin's check tests
with the standard library only. It does everything right, or makes one
fault (--fault):

  unknown-500   answers 500 to a txn_type it does not know
  resend-500    stores each txn_id and answers 500 when one comes again
  no-postback   never posts back
  plus          posts back a re-encoded body ("+" decoded to a blank, then %20)
  late          answers after MS milliseconds (--late MS)
  close         closes the connection without a reply

It learns where to post back from the file --postback-file names, waiting
for it to be written (the check prints the URL before it sends anything):
its first line the URL, its second, if any, the authority file to trust
for an https one.
It says "Listening on port N" on standard error once it listens.
"""
import argparse
import http.client
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

KNOWN = {"web_accept", "cart", "subscr_signup", "subscr_payment", "subscr_cancel", "subscr_eot", "new_case",
         "express_checkout", "send_money", "recurring_payment", "recurring_payment_skipped", "adjustment", "masspay"}


def postback_url(path, wait_s=30.0):
    end = time.monotonic() + wait_s
    while time.monotonic() < end:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            if lines[0].strip():
                return lines[0].strip(), (lines[1].strip() if len(lines) > 1 and lines[1].strip() else None)
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise RuntimeError("no postback URL in " + path)


def post_back(url, body, ca_file):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        ctx = ssl.create_default_context(cafile=ca_file)
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx, timeout=30)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    conn.request("POST", u.path or "/", body=body,
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    answer = conn.getresponse().read()
    conn.close()
    return answer


def reencoded(body):
    # The classic mistake: decode the form, then encode it again with the
    # language's own encoder, which writes a blank as %20.
    pairs = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True, encoding="latin-1")
    return urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote, encoding="latin-1").encode("latin-1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fault", default="")
    ap.add_argument("--late", type=int, default=0)
    ap.add_argument("--postback-file", required=True)
    # Serve TLS with this certificate and key (PEM files made by the test).
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    seen = set()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            fields = dict(urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True))
            if args.fault != "no-postback":
                sent = b"cmd=_notify-validate&" + (reencoded(body) if args.fault == "plus" else body)
                url, ca_file = postback_url(args.postback_file)
                post_back(url, sent, ca_file)
            status = 200
            if args.fault == "unknown-500" and fields.get("txn_type", "web_accept") not in KNOWN:
                status = 500
            if args.fault == "resend-500":
                with lock:
                    txn = fields.get("txn_id")
                    if txn in seen:
                        status = 500
                    seen.add(txn)
            if args.fault == "late":
                time.sleep(args.late / 1000.0)
            if args.fault == "close":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stderr.write("Listening on port %d\n" % server.server_address[1])
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
