#!/usr/bin/python3
"""Unpacks LZ4 blocks with python3-lz4, for comparison in tests.

Reads lines "<plain length><TAB><hex of the packed block>" on standard input and writes the hex
of each unpacked block, or "ERR" when the block does not unpack to that length.
"""
import sys

import lz4.block

for line in sys.stdin:
    size, packed = line.rstrip("\n").split("\t")
    try:
        print(lz4.block.decompress(bytes.fromhex(packed), uncompressed_size=int(size)).hex())
    except lz4.block.LZ4BlockError:
        print("ERR")
