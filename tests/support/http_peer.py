#!/usr/bin/env python3
"""HTTP and HTTPS answers that a plain file server does not give, for the URL driver's tests.

usage: http_peer.py PORT ROOT [CERT KEY]     (on 127.0.0.1; with CERT and KEY over TLS)

  GET /norange/NAME     the file whole with 200, whatever range was asked for
  GET /nolength/NAME    the file whole with 200, no Content-Length, the connection closed after
  GET /chunked/NAME     the file whole with 200 in chunked encoding, no Content-Length
  GET /gzip/NAME        the file's bytes as stored, announced as gzip content, whole with 200
  GET /gzparts/NAME     the same, ranges honoured: each range of the stored bytes with 206
  GET /gzrange/NAME     each range compressed with gzip on the way, its Content-Length that of
                        the compressed bytes under the Content-Range of the range
  GET /capped/NAME      ranges honoured, but no answer longer than 65536 bytes
  GET /slow/NAME        the file or the range asked, sent at 100,000 bytes a second
  GET /first/FAULT/NAME the first request for this path and query meets FAULT, the later ones
                        the file or the range asked (as /ranged/), with the query grow=N
                        the file and N zero bytes after it:
                          503    "503 Service Unavailable"
                          reset  the head and 100,000 bytes of the body, then a reset
                          short  the head and 100,000 bytes of the body, then the end
                          stall  the head, then nothing until the client goes away
  GET /ranged/NAME      the file or the range asked
  GET /drops/N/NAME     the file or the range asked, every answer reset after N bytes of its
                        body (a link that drops each connection after a while)
  GET /drop/NAME        the file or the range asked, each answer cut off by a reset after a
                        random 10-500 KiB of its body (a flaky link)
  GET /tagged/NAME      the file or the range asked, with an ETag and a Last-Modified made of
                        the file's time and size; a range under an If-Range that names neither
                        gets the whole file with 200; with the query drop=1 every answer is cut
                        off as those of /drop/
  GET /redirect?to=URL  302 to URL
  GET /setcookie/NAME   the file or the range asked, with the header "Set-Cookie: sess=" and
                        SET_COOKIE (a session secret a trace must not show)

Answers that are no file, or not the same bytes twice (the misbehaving servers):
  GET /gzvary/NAME      every range ignored: the file compressed with gzip on the way, chunked,
                        no Content-Length; the first request for this path and query gets it at
                        level 1 and a reset after 1 MiB of its body, the later ones at level 9
  GET /plaingz/NAME     the same, but the first answer is the file as it is (identity)
  GET /status/CODE/NAME the status CODE with the body "<html>moved somewhere</html>" and no
                        Location (a 416 names the file's length in Content-Range)
  GET /drip/NAME        the file or the range asked: its head and 1 KiB of its body, then nothing
                        until the client goes away
  GET /ranged/empty.bin an empty file: "bytes=0-" answered 416 with "bytes */0"
  GET /missing/NAME     404
A header sent in a request shows in the log line of that request, so an injected one is seen.
Only /tagged/ answers carry validators (ETag, Last-Modified). Every request line goes to the
standard error stream with its headers.
"""
import fcntl
import gzip
import http.server
import email.utils
import os
import random
import re
import socket
import ssl
import struct
import sys
import threading
import termios
import time
import urllib.parse

SLOW_RATE = 100000  # bytes a second of /slow/
CAP = 65536  # the longest answer of /capped/
FAULT_BYTES = 100000  # body bytes before a reset or an early end of /first/
DROP_LEAST, DROP_MOST = 10 << 10, 500 << 10  # body bytes of an answer of /drop/
VARY_CUT = 1 << 20  # body bytes of the first answer of /gzvary/ and /plaingz/
DRIP = 1024  # body bytes of each answer of /drip/
MOVED = b"<html>moved somewhere</html>"
SET_COOKIE = "SESSIONSECRET42"

seen = set()  # paths (with their query) asked before: /first/, /gzvary/ and /plaingz/
seen_lock = threading.Lock()
# The bytes of each file served, with the inode, times and size they were read at: a file
# replaced or changed since is read again.
files = {}
files_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (fmt % args, dict(self.headers)))
        sys.stderr.flush()

    def body_of(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        try:
            st = os.stat(path)
            key = (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size)
            with files_lock:
                kept = files.get(path)
            if kept is not None and kept[0] == key:
                return kept[1]
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        with files_lock:
            files[path] = (key, data)
        return data

    def answer(self, code, headers, body=b""):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def range_of(self, size):
        """The bytes asked (first, last) within size, or None for none asked."""
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if not m:
            return None
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else size - 1
        return first, min(last, size - 1)

    def ranged_head(self, data, cap=None, extra=()):
        """Sends the head of the file's answer to the range asked (all of it without one, and
        no more than cap bytes with one), with the extra headers; returns the body."""
        asked = self.range_of(len(data))
        if asked is None:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            return data
        first, last = asked
        if first >= len(data):
            self.answer(416, [("Content-Range", "bytes */%d" % len(data)),
                              ("Content-Length", "0")])
            return b""
        if cap is not None:
            last = min(last, first + cap - 1)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(last - first + 1))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        # A view: a copy of a range of a large file would cost the server more than sending it.
        return memoryview(data)[first:last + 1]

    def reset(self):
        self.wfile.flush()
        # A reset throws away what the sender still holds, the answer's head too on a busy
        # machine: the cut comes after the bytes written have reached the client (for a second
        # at most, as a client that stopped reading takes no more).
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            held = struct.unpack("i", fcntl.ioctl(self.connection.fileno(), termios.TIOCOUTQ,
                                                  b"\0\0\0\0"))[0]
            if held == 0 or self.connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                break
            time.sleep(0.001)
        # A linger of 0 makes the close a reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def first_fault(self, fault, data):
        if not self.first_request():
            grow = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("grow")
            self.wfile.write(self.ranged_head(data + bytes(int(grow[0])) if grow else data))
            return
        if fault == "503":
            self.answer(503, [("Content-Length", "0")])
        elif fault in ("reset", "short"):
            body = self.ranged_head(data)
            self.wfile.write(body[:FAULT_BYTES])
            if fault == "reset":
                self.reset()
            else:
                self.close_connection = True
        elif fault == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            # Until the client goes away.
            while self.connection.recv(4096):
                pass
            self.close_connection = True
        else:
            self.answer(404, [("Content-Length", "0")])

    def send_dropped(self, body, cut=None):
        if cut is None:
            cut = random.randint(DROP_LEAST, DROP_MOST)
        self.wfile.write(body[:cut])
        if cut < len(body):
            self.reset()

    def tagged(self, name, data, drop):
        st = os.stat(os.path.join(ROOT, os.path.basename(name)))
        etag = '"%x-%x"' % (st.st_mtime_ns, st.st_size)
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in (etag, modified):
            self.answer(200, [("ETag", etag), ("Last-Modified", modified),
                              ("Content-Length", str(len(data)))], data)
            return
        asked = self.range_of(len(data))
        if asked is None or asked[0] >= len(data):
            self.wfile.write(self.ranged_head(data))
            return
        first, last = asked
        self.answer(206, [("ETag", etag), ("Last-Modified", modified),
                          ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))),
                          ("Content-Length", str(last - first + 1))])
        body = memoryview(data)[first:last + 1]
        if drop:
            self.send_dropped(body)
        else:
            self.wfile.write(body)

    def first_request(self):
        """Whether this is the first request for its path and query."""
        with seen_lock:
            met = self.path in seen
            seen.add(self.path)
        return not met

    def varying(self, data, first_plain):
        """The whole file, chunked, in another encoding from one answer to the next."""
        first = self.first_request()
        self.send_response(200)
        if first and first_plain:
            body = data
        else:
            body = gzip.compress(data, compresslevel=1 if first else 9, mtime=0)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        end = VARY_CUT if first else len(body)
        step = 65536
        for at in range(0, min(end, len(body)), step):
            part = body[at:min(at + step, end)]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
        if first:
            self.reset()
        else:
            self.wfile.write(b"0\r\n\r\n")

    def dripped(self, data):
        body = self.ranged_head(data)
        self.wfile.write(body[:DRIP])
        self.wfile.flush()
        # Until the client goes away.
        while self.connection.recv(4096):
            pass
        self.close_connection = True

    def status_only(self, code, data):
        headers = [("Content-Length", str(len(MOVED)))]
        if code == 416:
            headers.append(("Content-Range", "bytes */%d" % len(data)))
        self.answer(code, headers, MOVED)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        kind, _, name = url.path.lstrip("/").partition("/")
        if kind == "redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.answer(302, [("Location", to), ("Content-Length", "0")])
            return
        fault = None
        if kind in ("first", "drops", "status"):
            fault, _, name = name.partition("/")
        data = self.body_of(name)
        if data is None:
            self.answer(404, [("Content-Length", "0")])
            return
        if kind == "norange":
            self.answer(200, [("Content-Length", str(len(data)))], data)
        elif kind == "nolength":
            self.close_connection = True
            self.answer(200, [("Connection", "close")], data)
        elif kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 100000
            for at in range(0, len(data), step):
                part = data[at:at + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "ranged":
            self.wfile.write(self.ranged_head(data))
        elif kind == "drop":
            self.send_dropped(self.ranged_head(data))
        elif kind == "tagged":
            self.tagged(name, data, "drop=1" in url.query)
        elif kind == "capped":
            self.wfile.write(self.ranged_head(data, CAP))
        elif kind == "first":
            self.first_fault(fault, data)
        elif kind == "drops":
            self.send_dropped(self.ranged_head(data), int(fault))
        elif kind in ("gzvary", "plaingz"):
            self.varying(data, kind == "plaingz")
        elif kind == "setcookie":
            self.wfile.write(self.ranged_head(data, extra=[("Set-Cookie", "sess=" + SET_COOKIE)]))
        elif kind == "drip":
            self.dripped(data)
        elif kind == "status":
            self.status_only(int(fault), data)
        elif kind == "slow":
            part = self.ranged_head(data)
            step = SLOW_RATE // 10
            for at in range(0, len(part), step):
                self.wfile.write(part[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)
        elif kind in ("gzip", "gzparts"):
            headers = [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")]
            asked = self.range_of(len(data)) if kind == "gzparts" else None
            if asked:
                first, last = asked
                part = data[first:last + 1]
                headers += [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))),
                            ("Content-Length", str(len(part)))]
                self.answer(206, headers, part)
            else:
                self.answer(200, headers + [("Content-Length", str(len(data)))], data)
        elif kind == "gzrange":
            asked = self.range_of(len(data))
            if asked:
                first, last = asked
                packed = gzip.compress(data[first:last + 1])
                self.answer(206, [("Content-Encoding", "gzip"),
                                  ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))),
                                  ("Content-Length", str(len(packed)))], packed)
            else:
                packed = gzip.compress(data)
                self.answer(200, [("Content-Encoding", "gzip"),
                                  ("Content-Length", str(len(packed)))], packed)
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
