#!/usr/bin/python3
"""Checks the jtsd stand-in with frames built by hand, apart from the project's own encoder, so
that a mistake shared by the client library and the stand-in shows here: logins (probe,
password, challenge), open, write and read back with "none" and "lz4", a request the
emulated version refuses, a path that leaves the root, and the connection close.
    jtsd_srv_check.py PATH_OF_jtsd_stub
Exit status 0 when every check passed."""
import base64
import hashlib
import os
import socket
import struct
import subprocess
import sys
import tempfile

import lz4.block

STR, I32, I64, DATA = 4, 6, 5, 3
FAILED = []


def check(cond, what):
    if not cond:
        FAILED.append(what)
        print("FAIL:", what)


def attr(typ, name, payload):
    n = name.encode()
    hdr = (len(n) + 6) & ~3
    body = struct.pack(">H", len(n)) + n + b"\0" * (hdr - 2 - len(n)) + payload
    out = struct.pack(">I", 0x80000000 | typ << 24 | (4 + len(body))) + body
    return out + b"\0" * (-len(out) % 4)


def field(typ, name, value):
    if typ == STR:
        return attr(STR, name, value.encode() + b"\0")
    if typ == I32:
        return attr(I32, name, struct.pack(">I", value & 0xFFFFFFFF))
    if typ == I64:
        return attr(I64, name, struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF))
    return attr(DATA, name, value)


def parse(body):
    """The attributes of a table body: name -> (type, payload)."""
    out, pos = {}, 0
    while pos + 4 <= len(body):
        word, = struct.unpack(">I", body[pos:pos + 4])
        raw, typ = word & 0xFFFFFF, (word >> 24) & 0x7F
        nlen, = struct.unpack(">H", body[pos + 4:pos + 6])
        name = body[pos + 6:pos + 6 + nlen].decode()
        out.setdefault(name, (typ, body[pos + 4 + ((nlen + 6) & ~3):pos + raw]))
        pos += (raw + 3) & ~3
    return out


def value(fields, name):
    typ, payload = fields[name]
    if typ == I32:
        return struct.unpack(">i", payload)[0]
    if typ == I64:
        return struct.unpack(">q", payload)[0]
    if typ == STR:
        return payload[:-1].decode()
    return payload


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.proto = None

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                break
            buf += chunk
        return buf

    def send(self, cmd, *fields):
        body = b"".join(field(*f) for f in fields)
        self.sock.sendall(b"JT\x01" + bytes([cmd]) + struct.pack(">I", 2 << 24 | (4 + len(body))) +
                          body)

    def request(self, cmd, *fields):
        self.send(cmd, *fields)
        head = self.recv_exact(8)
        check(len(head) == 8 and head[:2] == b"JT", f"reply head of request {cmd}")
        self.proto = head[2]
        raw = struct.unpack(">I", head[4:])[0] & 0xFFFFFF
        fields = parse(self.recv_exact(((raw + 3) & ~3) - 4)[:raw - 4])
        check("errno" in fields and "errno_str" in fields, f"errno fields of request {cmd}")
        return fields

    def close(self):
        self.sock.close()


class Stub:
    def __init__(self, exe, root, *args):
        self.proc = subprocess.Popen([exe, "--root", root, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        check(self.proc.wait(timeout=10) == 0, "the stand-in ends with the end of its input")


def sha_form(pw):
    return "{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()).decode() if pw else ""


def check_logins(exe, root):
    stub = Stub(exe, root)
    c = Client(stub.port)
    r = c.request(1, (STR, "user", ":"), (STR, "passwd", ""))
    check(value(r, "errno") == 0, "open server admits the probe user")
    info = value(c.request(4, (STR, "param", "")), "info")
    check("ver=[1.8.5]\n" in info and "plat=[linux]\n" in info and "log_file=[" in info,
          "server information lines")
    c.close()
    stub.stop()

    stub = Stub(exe, root, "--login", "password", "--user", "alice:s3cret", "--proto", "1")
    c = Client(stub.port)
    r = c.request(1, (STR, "user", ":"), (STR, "passwd", ""))
    check(value(r, "errno") == 1 and value(r, "errno_str") == "Wrong user or password",
          "password server refuses the probe with errno 1")
    check(c.proto == 1, "password server's protocol byte")
    r = c.request(1, (STR, "user", "alice"), (STR, "passwd", sha_form("wrong")))
    check(value(r, "errno") == 1, "wrong password refused")
    r = c.request(10, (STR, "path", "/x"), (I64, "mode", 1))
    check(value(r, "errno") != 0, "nothing is served before the login")
    r = c.request(1, (STR, "user", "alice"), (STR, "passwd", sha_form("s3cret")))
    check(value(r, "errno") == 0 and "os_type" in r, "password login with the {SHA} form")
    c.close()
    stub.stop()

    stub = Stub(exe, root, "--login", "challenge", "--user", "bob:pa%ss", "--proto", "2",
                "--key-word", "WORDX")
    c = Client(stub.port)
    r = c.request(1, (STR, "user", ":"), (STR, "passwd", ""))
    check(value(r, "errno") == 1 and c.proto == 2, "challenge server: probe refused, byte 2")
    r = c.request(90, (STR, "user", "nobody"), (I32, "ver", 1))
    check(value(r, "errno") == 1 and "cert" not in r, "no challenge for an unknown user")
    r = c.request(90, (STR, "user", "bob"), (I32, "ver", 1))
    cert = value(r, "cert")
    check(value(r, "errno") == 0 and len(cert) == 256 and all(ch in "0123456789abcdef"
                                                              for ch in cert),
          "challenge of 256 hexadecimal characters")
    key = hashlib.sha1(("WORDX" + "bob" + "pa%ss" + cert).encode()).hexdigest()
    r = c.request(91, (STR, "lkey", key[:-1] + ("0" if key[-1] != "0" else "1")))
    check(value(r, "errno") == 1, "a wrong key is refused")
    cert = value(c.request(90, (STR, "user", "bob"), (I32, "ver", 1)), "cert")
    key = hashlib.sha1(("WORDX" + "bob" + "pa%ss" + cert).encode()).hexdigest()
    check(value(c.request(91, (STR, "lkey", key)), "errno") == 0, "challenge login")
    c.close()
    stub.stop()


def check_files(exe, root):
    stub = Stub(exe, root)
    c = Client(stub.port)
    data = os.urandom(100000) + b"\0" * 50000
    r = c.request(10, (STR, "path", "/sub/../f.bin"), (I64, "mode", 0x4 | 0x8))
    check(value(r, "errno") != 0, "a path with .. is refused")
    r = c.request(10, (STR, "path", "/f.bin"), (I64, "mode", 0x4 | 0x8))
    check(value(r, "errno") == 0, "open for reading and writing, created")
    fd = value(r, "fd")
    for method in ("none", "lz4"):
        r = c.request(20, (I64, "fd", 0), (I32, "cmd", 10001), (I32, "len", len(method) + 1),
                      (DATA, "data", method.encode() + b"\0"))
        check(value(r, "errno") == 0, f"method {method}")
        packed = data if method == "none" else lz4.block.compress(data, store_size=False)
        if method == "none":
            c.request(15, (I64, "fd", fd), (I64, "offset", 0), (I64, "mode", 0))
            r = c.request(13, (I64, "fd", fd), (I32, "flags", 0), (I32, "len", len(data)),
                          (DATA, "data", packed))
        else:
            r = c.request(30, (I64, "fd", fd), (I32, "flags", 0), (I32, "len", len(data)),
                          (I64, "offset", 4096), (DATA, "data", packed))
        check(value(r, "errno") == 0 and value(r, "len") == len(data), f"write with {method}")
        if method == "none":
            c.request(15, (I64, "fd", fd), (I64, "offset", 0), (I64, "mode", 0))
            r = c.request(12, (I64, "fd", fd), (I32, "len", len(data)))
        else:
            r = c.request(29, (I64, "fd", fd), (I32, "len", len(data)), (I64, "offset", 4096))
        got = value(r, "data")
        if method == "lz4":
            got = lz4.block.decompress(got, uncompressed_size=len(data))
        check(value(r, "len") == len(data) and got == data, f"read back with {method}")
    with open(os.path.join(root, "f.bin"), "rb") as f:
        disk = f.read()
    check(disk == data[:4096] + data, "the file holds both writes")
    r = c.request(19, (I64, "fd", fd))
    check(value(r, "errno") == 0 and value(r, "len") == len(disk), "file information")
    check(value(c.request(11, (I64, "fd", fd)), "errno") == 0, "close")
    c.send(2)
    check(c.recv_exact(1) == b"", "no reply to the connection close, which ends it")
    c.close()
    stub.stop()

    stub = Stub(exe, root, "--ver", "1.6.3")
    c = Client(stub.port)
    fd = value(c.request(10, (STR, "path", "/f.bin"), (I64, "mode", 0x1)), "fd")
    r = c.request(29, (I64, "fd", fd), (I32, "len", 10), (I64, "offset", 0))
    check(value(r, "errno") != 0, "positional reads refused before 1.6.4")
    r = c.request(12, (I64, "fd", fd), (I32, "len", 10))
    check(value(r, "errno") == 0 and value(r, "data") == data[:10], "plain reads served")
    c.close()
    stub.stop()


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        check_logins(exe, root)
        check_files(exe, root)
    print("jtsd stand-in check:", "FAILED" if FAILED else "ok")
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
