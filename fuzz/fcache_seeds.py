#!/usr/bin/python3
"""Writes the seed corpus of the fcache harness: small JTI cache files.

Run from anywhere: python3 fuzz/fcache_seeds.py. The seeds are caches of a 16 KiB source in
blocks of 4 KiB, little-endian ("JTI0") with two blocks cached and big-endian ("JTI1") with
one, a cache whose last block is short of a whole block, a header with an empty table, and
an empty file (a new cache).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fcache")


def cache(magic, order, raw_size, block_size, cached, sector=512, tail_cut=0):
    count = -(-raw_size // block_size)
    end = 24 + 8 * count
    table = [0] * count
    blocks = bytearray()
    for slot, block in enumerate(cached):
        table[block] = end + slot * block_size
        blocks += bytes([block + 0x41]) * block_size
    if tail_cut:
        blocks = blocks[:-tail_cut]
    head = magic + struct.pack(order + "HHIIQ", 1, 0, sector, block_size, raw_size)
    return head + struct.pack(order + "%dQ" % count, *table) + bytes(blocks)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "le_two_blocks": cache(b"JTI0", "<", 16384, 4096, [2, 0]),
        "be_one_block": cache(b"JTI1", ">", 16384, 4096, [3], sector=4096),
        "short_last": cache(b"JTI0", "<", 10000, 4096, [2], tail_cut=1000),
        "empty_table": cache(b"JTI0", "<", 8192, 8192, []),
        "new": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
