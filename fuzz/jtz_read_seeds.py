#!/usr/bin/python3
"""Writes the seed corpus of the jtz_read harness with the independent JTZ writer of the tests.

Run from anywhere: python3 fuzz/jtz_read_seeds.py. The seeds are small images of every shape
the reader meets: both byte orders, both methods, complete and growable, a bad-block record,
an index trailer, a torn last record and a stale header length.
"""
import os
import random
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import jtz_oracle  # noqa: E402

OUT = os.path.join(HERE, "corpus", "jtz_read")


def data(n, seed):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        kind, run = rng.randrange(3), rng.randrange(1, 200)
        out += bytes(run) if kind == 0 else b"jtz " * (run // 4) if kind == 1 else rng.randbytes(run)
    return bytes(out[:n])


def image(name, payload, block_len, order="le", method=1, head_len=None):
    with tempfile.NamedTemporaryFile() as src:
        src.write(payload)
        src.flush()
        jtz_oracle.write(os.path.join(OUT, name), src.name, block_len, order, method, head_len)
    with open(os.path.join(OUT, name), "rb") as f:
        return bytearray(f.read())


def put(name, raw):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(raw)


def main():
    os.makedirs(OUT, exist_ok=True)
    image("le_lz4_complete", data(700, 1), 256)
    image("be_lz4_complete", data(700, 2), 256, "be")
    image("le_none_growable", data(512, 3), 128, "le", 0)
    image("be_none_complete", data(333, 4), 100, "be", 0)
    image("header_only", b"", 64)
    image("stale_length", data(1024, 5), 256, "le", 1, 0)
    torn = image("torn_tail", data(768, 6), 256, "le", 1, 0)
    put("torn_tail", torn[:-5])
    # A bad-block record (two zero length words) between two records of a complete image.
    bad = image("bad_block", data(600, 7), 256)
    first = 64 + 8 + ((struct.unpack_from("<I", bad, 64)[0] + 3) & ~3)
    put("bad_block", bad[:first] + bytes(8) + bad[first:])
    # An index trailer after the records, named by off_cache: an index point on every block
    # (off_blksize below block_len), and the same trailer with an entry that is no record.
    tr = image("trailer", data(512, 8), 128)
    struct.pack_into("<I", tr, 32, 100)
    starts, pos = [], 64
    while pos < len(tr):
        starts.append(pos)
        pos += 8 + ((struct.unpack_from("<I", tr, pos)[0] + 3) & ~3)
    struct.pack_into("<q", tr, 40, len(tr))
    for name, entries in (("trailer", starts[1:]), ("trailer_bad_entry", starts[1:2] + [66])):
        tag = struct.pack("<I", 0x80000000 + 8 * len(entries))
        put(name, tr + tag + struct.pack("<%dQ" % len(entries), *entries) + tag)


if __name__ == "__main__":
    main()
