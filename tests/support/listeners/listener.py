#!/usr/bin/env python3
"""A merchant's notification listener for the postback tests, standard library only.

It takes notifications on 127.0.0.1 (at --port, or a port the system picks;
printed as "port N"), answers each with 200 and an empty body, then posts
the body back for validation, as a merchant's listener does, making the
mistake its mode names. What came back is printed as one line:
"postback STATUS REPLY-BODY-HEX POSTED-BODY-HEX", or "error TEXT".

  listener.py MODE [--port N] [--postback URL] [--ca-file FILE] [--cmd-after]

The postback URL (and the CA certificate to trust for https) may also come
later on standard input, as a line "postback URL [CA-FILE]", so that a test
can start the listener before the program that prints the URL. It exits when
standard input closes, or on SIGTERM.

Modes (each one mistake, on the notification's bytes unless it says decode):
  correct     the exact bytes
  reencode    decoded with urllib.parse.parse_qsl and encoded again with
              urlencode(quote_via=quote), the defaults otherwise (UTF-8)
  linebreaks  CR LF (%0D%0A) in values sent back as LF (%0A)
  sort        parameters sorted by name
  drop        parameters with an empty value left out
  charset     windows-1252 bytes (%80-%FF) sent back as their UTF-8 bytes
  nocmd       no cmd=_notify-validate
  plusdecode  %2B sent back as "+"
  hexcase     hex digits of every %XX in lower case
  add         one more parameter, extra=1, at the end
  double      the "%" of the first escape encoded again as %25
"""

import argparse
import re
import signal
import socket
import ssl
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CMD = b"cmd=_notify-validate"


def name_of(field):
    return field.split(b"=", 1)[0]


def reencode(body):
    pairs = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True)
    return urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote).encode("ascii")


def charset(body):
    def utf8(m):
        value = int(m.group(1), 16)
        if value < 0x80:
            return m.group(0)
        text = bytes([value]).decode("cp1252", errors="replace")
        return b"".join(b"%%%02X" % b for b in text.encode("utf-8"))

    return re.sub(rb"%([0-9A-Fa-f]{2})", utf8, body)


def double(body):
    at = body.find(b"%")
    return body if at < 0 else body[:at] + b"%25" + body[at + 1:]


MODES = {
    "correct": lambda b: b,
    "reencode": reencode,
    "linebreaks": lambda b: re.sub(rb"%0[Dd]%0([Aa])", rb"%0\1", b),
    "sort": lambda b: b"&".join(sorted(b.split(b"&"), key=name_of)),
    "drop": lambda b: b"&".join(f for f in b.split(b"&") if not f.endswith(b"=")),
    "charset": charset,
    "nocmd": lambda b: b,
    "plusdecode": lambda b: re.sub(rb"%2[Bb]", b"+", b),
    "hexcase": lambda b: re.sub(rb"%[0-9A-Fa-f]{2}", lambda m: m.group(0).lower(), b),
    "add": lambda b: b + b"&extra=1",
    "double": double,
}


class Listener:
    def __init__(self, mode, url, ca_file, cmd_after):
        self.mode = mode
        self.url = url
        self.ca_file = ca_file
        self.cmd_after = cmd_after
        self.lock = threading.Lock()

    def say(self, line):
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def postback_body(self, body):
        changed = MODES[self.mode](body)
        if self.mode == "nocmd":
            return changed
        return changed + b"&" + CMD if self.cmd_after else CMD + b"&" + changed

    def post_back(self, body):
        with self.lock:
            url, ca_file = self.url, self.ca_file
        if not url:
            self.say("error no postback URL given")
            return
        data = self.postback_body(body)
        request = urllib.request.Request(
            url, data=data, method="POST", headers={"Content-Type": "application/x-www-form-urlencoded"})
        context = ssl.create_default_context(cafile=ca_file) if url.startswith("https:") else None
        try:
            with urllib.request.urlopen(request, context=context, timeout=30) as reply:
                status, answer = reply.status, reply.read()
        except urllib.error.HTTPError as e:
            status, answer = e.code, e.read()
        except (OSError, urllib.error.URLError) as e:
            self.say("error " + str(e).replace("\n", " "))
            return
        self.say("postback %d %s %s" % (status, answer.hex(), data.hex()))


def make_handler(listener):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            # The notification's sender has its whole reply before the postback starts.
            self.connection.shutdown(socket.SHUT_WR)
            listener.post_back(body)

        def log_message(self, format, *args):  # quiet: standard output is the test's
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=sorted(MODES))
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--postback")
    parser.add_argument("--ca-file")
    parser.add_argument("--cmd-after", action="store_true")
    args = parser.parse_args()
    listener = Listener(args.mode, args.postback, args.ca_file, args.cmd_after)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(listener))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # A short poll: shutdown() waits for it.
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    listener.say("port %d" % server.server_address[1])
    for line in sys.stdin:
        words = line.split()
        if len(words) in (2, 3) and words[0] == "postback":
            with listener.lock:
                listener.url = words[1]
                listener.ca_file = words[2] if len(words) == 3 else None
            listener.say("ready")
    server.shutdown()


if __name__ == "__main__":
    main()
