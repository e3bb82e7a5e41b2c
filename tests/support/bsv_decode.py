#!/usr/bin/python3
"""Decodes "bsv" log datagrams on its own, for comparison in tests.

Reads lines "key_hex<TAB>datagram_hex" on standard input and writes one line per datagram:
"ERR <reason>" when it is refused, else the fields as "name=value" items separated by tabs:
the head (type, flags, len), the host header (sid, bid, stime, ver_id, app_id, os_id,
arch_id, type_id, hostname) and the wrapped log record (sec, usec, pid, tid, level, tag,
tid_name, file, line, func, msg; texts that the datagram's cut left out are missing).
"""
import struct
import sys
import warnings

warnings.simplefilter("ignore")
try:  # newer releases keep the cipher among the deprecated ones
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher

from crc8 import crc8


def rc4(key, data):
    return Cipher(ARC4(key), mode=None).encryptor().update(data)


def texts(data, names):
    """Splits NUL-terminated texts; a text without its NUL ends the walk."""
    out = []
    for name in names:
        end = data.find(b"\0")
        if end < 0:
            break
        out.append((name, data[:end].decode("latin-1")))
        data = data[end + 1:]
    return out


def decode(key, d):
    if len(d) < 16:
        return "ERR short"
    if d[:3] != b"bsv":
        return "ERR magic"
    flags = d[3]
    if flags >> 4:
        return "ERR version"
    if flags & 0x04:
        d = d[:4] + rc4(key, d[4:])
    if flags & 0x02 and crc8(d[3:-1]) != d[-1]:
        return "ERR crc check failed"
    order = ">" if flags & 0x01 else "<"
    length, rtype = struct.unpack(order + "HH", d[4:8])
    if length != len(d):
        return "ERR length"
    payload = d[8:-1] if flags & 0x02 else d[8:]
    items = [("type", rtype), ("flags", flags), ("len", length)]
    head = struct.unpack(order + "QQQIHBBH", payload[:34])
    items += zip(("sid", "bid", "stime", "ver_id", "app_id", "os_id", "arch_id", "type_id"),
                 head)
    rest = payload[34:]
    end = rest.find(b"\0")
    items.append(("hostname", rest[:end].decode("latin-1")))
    rec = rest[end + 1:]
    if head[-1] == 1 and len(rec) >= 21:
        items += zip(("sec", "usec", "pid", "tid", "level"), struct.unpack("<QIIIB", rec[:21]))
        items += texts(rec[21:], ("tag", "tid_name", "file", "line", "func", "msg"))
    items.append(("record_len", len(rec)))
    return "\t".join("%s=%s" % (k, v) for k, v in items)


for line in sys.stdin:
    key_hex, data_hex = line.rstrip("\n").split("\t")
    print(decode(bytes.fromhex(key_hex), bytes.fromhex(data_hex)))
