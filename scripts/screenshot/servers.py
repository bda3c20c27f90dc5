#!/usr/bin/env python3
# The screenshot's two servers on loopback: a TLS validation endpoint (its
# key and certificate made for this run) that answers VERIFIED, INVALID for a
# notification whose payer_email holds a "+" (an address sent unencoded), and
# fails (500) for an item_name "boom"; and a plain forward target that
# answers 200, 500 for a txn_id ending in "5", and closes without a word for
# one ending in "9".
#   servers.py CERT KEY TLS_PORT HTTP_PORT
import http.server, socketserver, ssl, sys, threading

class Endpoint(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if b'item_name=boom' in body:
            self.send_response(500); self.send_header('Content-Length', '0'); self.end_headers(); return
        answer = b'INVALID' if b'payer_email=' in body and b'+' in body.split(b'payer_email=')[1].split(b'&')[0] else b'VERIFIED'
        self.send_response(200); self.send_header('Content-Length', str(len(answer))); self.end_headers()
        self.wfile.write(answer)

class Forward(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        txn = body.split(b'txn_id=')[1].split(b'&')[0] if b'txn_id=' in body else b''
        if txn.endswith(b'9'):
            self.close_connection = True; self.connection.shutdown(2); return
        code = 500 if txn.endswith(b'5') else 200
        self.send_response(code); self.send_header('Content-Length', '2'); self.end_headers(); self.wfile.write(b'ok')

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

cert, key, tls_port, http_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tls = Server(('127.0.0.1', tls_port), Endpoint)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
plain = Server(('127.0.0.1', http_port), Forward)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print('ready', flush=True)
tls.serve_forever()
