#!/usr/bin/env python3
"""HTTP and HTTPS answers that a plain file server does not give, for the URL driver's tests.

usage: http_peer.py PORT ROOT [CERT KEY]     (on 127.0.0.1; with CERT and KEY over TLS)

  GET /norange/NAME     the file whole with 200, whatever range was asked for
  GET /nolength/NAME    the file whole with 200, no Content-Length, the connection closed after
  GET /gzip/NAME        the file's bytes as stored, announced as gzip content; ranges honoured
  GET /slow/NAME        the file or the range asked, sent at 100,000 bytes a second
  GET /redirect?to=URL  302 to URL
Every request line goes to the standard error stream with its headers.
"""
import http.server
import os
import re
import ssl
import sys
import time
import urllib.parse

SLOW_RATE = 100000  # bytes a second of /slow/


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (fmt % args, dict(self.headers)))
        sys.stderr.flush()

    def body_of(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def answer(self, code, headers, body=b""):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        kind, _, name = url.path.lstrip("/").partition("/")
        if kind == "redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.answer(302, [("Location", to), ("Content-Length", "0")])
            return
        data = self.body_of(name)
        if data is None:
            self.answer(404, [("Content-Length", "0")])
            return
        if kind == "norange":
            self.answer(200, [("Content-Length", str(len(data)))], data)
        elif kind == "nolength":
            self.close_connection = True
            self.answer(200, [("Connection", "close")], data)
        elif kind == "slow":
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            if m:
                first, last = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
                part = data[first:last + 1]
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
            else:
                part = data
                self.send_response(200)
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            step = SLOW_RATE // 10
            for at in range(0, len(part), step):
                self.wfile.write(part[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)
        elif kind == "gzip":
            headers = [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")]
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            if m:
                first, last = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
                part = data[first:last + 1]
                headers += [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))),
                            ("Content-Length", str(len(part)))]
                self.answer(206, headers, part)
            else:
                self.answer(200, headers + [("Content-Length", str(len(data)))], data)
        else:
            self.answer(404, [("Content-Length", "0")])


if __name__ == "__main__":
    PORT, ROOT = int(sys.argv[1]), sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    if len(sys.argv) > 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
