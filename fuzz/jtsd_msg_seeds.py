#!/usr/bin/env python3
"""Writes the seed corpus of the jtsd_msg harness: reply frames as a server sends them (one or
several in a row) and bare table payloads, well-formed and hostile. Run it from anywhere:
    fuzz/jtsd_msg_seeds.py [output directory, default fuzz/corpus/jtsd_msg]"""
import os
import struct
import sys


def attr(typ, name, payload, named=True, raw=None):
    body = b""
    if named:
        n = name.encode()
        hdr = (len(n) + 6) & ~3
        body = struct.pack(">H", len(n)) + n + b"\0" * (hdr - 2 - len(n))
    body += payload
    length = 4 + len(body) if raw is None else raw
    word = (0x80000000 if named else 0) | (typ & 0x7F) << 24 | (length & 0xFFFFFF)
    out = struct.pack(">I", word) + body
    return out + b"\0" * (-len(out) % 4)


def i32(name, v):
    return attr(6, name, struct.pack(">I", v))


def i64(name, v):
    return attr(5, name, struct.pack(">Q", v))


def text(name, s):
    return attr(4, name, s.encode() + b"\0")


def data(name, b):
    return attr(3, name, b)


def reply(eno, msg, more=b""):
    return i32("errno", eno) + text("errno_str", msg) + more


def frame(cmd, body, proto=1, raw=None):
    length = 4 + len(body) if raw is None else raw
    return b"JT" + bytes([proto, cmd]) + struct.pack(">I", 2 << 24 | length) + body


SEEDS = {
    "open_reply": frame(10, reply(0, "", i64("fd", 7))),
    "read_reply": frame(12, reply(0, "", i32("len", 5) + i32("flags", 0) + data("data", b"hello"))),
    "two_replies": frame(4, reply(0, "", text("info", "ver=[1.8.5]\nplat=[linux]"))) +
    frame(11, reply(0, "")),
    "server_error": frame(10, reply(2, "%s%n%x no such file")),
    "fd_info": frame(19, reply(0, "", i32("type", 2) + i64("len", 1 << 40) + i64("offset", 0) +
                                 i32("sector_bytes", 512) + text("info", "disk"))),
    "table_payload": reply(0, "", text("info", "x") + attr(2, "t", i32("x", 1)) +
                           attr(1, "a", i32("", 2) + i32("", 3)) + attr(8, "x", b"\1") +
                           attr(7, "y", b"\0\2")),
    "name_to_the_end": reply(0, "") + struct.pack(">IH", 0x86000008, 2) + b"fd",
    "padded_past_the_end": reply(0, "", attr(6, "len", b"\0\0\0\1", raw=300)),
    "root_below_4": frame(11, b"", raw=2) + frame(11, reply(0, "")),
    "cut_body": frame(12, reply(0, "", data("data", b"x" * 40)))[:50],
    "empty_table": frame(2, b""),
    "stat_full": frame(26, reply(0, "", i32("type", 2) + i32("attrib_mode", 0o644) + i32("uid", 0) +
                                 i32("gid", 0) + i64("len", 5) + i64("time_access", 1) +
                                 i64("time_write", 2) + i64("time_create", 3) +
                                 i32("time_access_ns", 4) + i32("time_write_ns", 5) +
                                 i32("time_create_ns", 6) + i64("st_nlink", 1) + i64("st_dev", 2) +
                                 i64("st_rdev", 0) + i64("st_ino", 7) + i64("st_blksize", 4096) +
                                 i64("st_blocks", 8))),
    "stat_short": frame(21, reply(0, "", i32("type", 2) + i32("attrib_mode", 0o644) +
                                  i32("uid", 0) + i32("gid", 0) + i64("len", 5) +
                                  i64("time_access", 1) + i64("time_write", 2) +
                                  i64("time_create", 3))),
    "vol_info": frame(5, reply(0, "", i32("flags", 1) + i32("name_len", 255) +
                               i64("avail_bytes", 1) + i64("free_bytes", 2) +
                               i64("total_bytes", 3) + text("fs_name", "ext4" * 8) +
                               text("vol_name", "data"))),
    "challenge": frame(90, reply(0, "", i32("ver", 1) + text("cert", "ab" * 128))),
    "listing": frame(44, reply(0, "", i32("len", 6) + data("data", b"x\ty\n\n"))),
    "control_data": frame(8, reply(0, "", data("data", bytes(range(40))))),
    "read_long": frame(29, reply(0, "", i32("len", 600) + i32("flags", 0) +
                                  data("data", bytes(range(256)) * 2 + b"x" * 88))) +
    frame(29, reply(0, "", i32("len", 3) + i32("flags", 0) + data("data", b"abc"))),
    "read_data_first_odd": frame(29, reply(0, "", data("data", b"q" * 601) + i32("len", 601) +
                                            i32("flags", 0))),
    "read_data_past_block": frame(29, reply(0, "", i32("len", 1025) + i32("flags", 0) +
                                             data("data", b"z" * 1025))),
    "read_cut_in_data": frame(29, reply(0, "", i32("len", 900) + i32("flags", 0) +
                                         data("data", b"c" * 900)))[:500],
    "odd_root": frame(11, reply(0, "") + b"\x86", raw=4 + len(reply(0, "")) + 1) + b"\0\0\0",
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "jtsd_msg")
    os.makedirs(out, exist_ok=True)
    for name, blob in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
