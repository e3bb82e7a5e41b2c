#!/usr/bin/python3
"""Answers text-format questions with Python's standard library, for comparison in tests.

Reads lines "mode<TAB>hex<TAB>hex..." on standard input and writes one answer line per
question: the hex of the answer's bytes, "1"/"0" for yes/no, or "ERR" when Python refuses
the input. Fields are hexadecimal so that any byte can travel.
"""
import codecs
import fnmatch
import json
import re
import struct
import subprocess
import sys
import urllib.parse
import warnings

warnings.simplefilter("ignore")


def unhex(field):
    return bytes.fromhex(field)


def answer(mode, fields):
    if mode in ("fnmatch", "fnmatch_icase"):  # pattern, text
        pat = unhex(fields[0]).decode("latin-1")
        text = unhex(fields[1]).decode("latin-1")
        if mode == "fnmatch_icase":
            pat, text = pat.lower(), text.lower()
        return "1" if fnmatch.fnmatchcase(text, pat) else "0"
    if mode == "ctrl_escape":  # text as a console or log line shows it
        # The decoder's own view of well-formed UTF-8; a byte it cannot place comes back as
        # U+DC00 + byte.
        shown = []
        for ch in unhex(fields[0]).decode("utf-8", "surrogateescape"):
            o = ord(ch)
            if o < 0x20 or o == 0x7F:
                shown.append({9: "\\t", 10: "\\n", 13: "\\r"}.get(o, "\\x%02x" % o))
            elif 0xDC80 <= o <= 0xDCFF:
                shown.append("\\x%02x" % (o - 0xDC00))
            elif 0x80 <= o <= 0x9F:
                shown.append("\\u%04x" % o)
            else:
                shown.append(ch)
        return "".join(shown).encode("utf-8", "surrogateescape").hex()
    if mode == "json":  # escaped string content
        return json.loads('"' + unhex(fields[0]).decode("utf-8") + '"').encode("utf-8").hex()
    if mode == "unquote":
        return urllib.parse.unquote_to_bytes(unhex(fields[0])).hex()
    if mode == "escape_decode":
        return codecs.escape_decode(unhex(fields[0]))[0].hex()
    if mode == "list2cmdline":  # one field per argument
        args = [unhex(f).decode("latin-1") for f in fields]
        return subprocess.list2cmdline(args).encode("latin-1").hex()
    if mode == "urlsplit":  # url -> scheme,user,password,hostname,port,path,query,fragment
        u = urllib.parse.urlsplit(unhex(fields[0]).decode("latin-1"))
        port = u.port  # raises ValueError for a port that is no number from 0 to 65535
        parts = [u.scheme, u.username, u.password, u.hostname,
                 "" if port is None else str(port), u.path, u.query, u.fragment]
        return ",".join(("" if p is None else p).encode("latin-1").hex() for p in parts)
    if mode == "fromhex":  # hexadecimal float text -> its IEEE double, big-endian
        return struct.pack(">d", float.fromhex(unhex(fields[0]).decode("latin-1"))).hex()
    if mode == "re_search":  # pattern, text -> "start,end" of the first match, or "none"
        m = re.search(unhex(fields[0]), unhex(fields[1]))
        return "none" if m is None else "%d,%d" % m.span()
    raise ValueError("unknown mode " + mode)


def main():
    for line in sys.stdin:
        parts = line.rstrip("\n").split("\t")
#An empty hex field means the empty text.
        try:
            print(answer(parts[0], parts[1:]))
        except Exception:  # noqa: BLE001 - any refusal is reported as ERR
            print("ERR")


if __name__ == "__main__":
    main()
