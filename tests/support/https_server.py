#!/usr/bin/env python3
"""A loopback HTTPS server for the launcher's tests.

    https_server.py CERT KEY ROOT SECONDS

Listens on 127.0.0.1 at a free port, prints the port on its first line and
serves over TLS (HTTP/1.1) until SECONDS have passed. Routes:
  /files/NAME            ROOT/NAME with a Content-Length; 404 when missing
  /slow/BYTES/MS         BYTES of 'k' in 1 KiB pieces, MS milliseconds apart
  /redirect?to=ADDRESS   302 to ADDRESS
  /log                   the requests so far as a JSON list of
                         {"method", "path", "user_agent"}
anything else            404
"""
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROOT, SECONDS = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
log = []
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, kind="application/octet-stream", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/log":
            with log_lock:
                log.append({"method": "GET", "path": self.path,
                            "user_agent": self.headers.get("User-Agent", "")})
        parts = url.path.split("/")
        if url.path == "/log":
            with log_lock:
                body = json.dumps(log).encode()
            self.send_body(200, body, "application/json")
        elif len(parts) == 3 and parts[1] == "files" and parts[2] not in ("", ".", ".."):
            path = os.path.join(ROOT, parts[2])
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.send_body(200, f.read())
            else:
                self.send_body(404, b"not here\n", "text/plain")
        elif len(parts) == 4 and parts[1] == "slow":
            total, gap = int(parts[2]), int(parts[3]) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            try:
                while sent < total:
                    n = min(1024, total - sent)
                    self.wfile.write(b"k" * n)
                    self.wfile.flush()
                    sent += n
                    time.sleep(gap)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
        elif url.path == "/redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.send_body(302, b"", extra={"Location": to})
        else:
            self.send_body(404, b"not here\n", "text/plain")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # The time limit: a test that never stops its server leaves nothing behind.
    threading.Timer(SECONDS, server.shutdown).start()
    server.serve_forever()


main()
