#!/usr/bin/python3
"""Per-block digests of a file computed independently, for comparison in tests.

Usage: hash_peer.py BLOCK_SIZE BATCH_LENGTH MODE[,MODE...] FILE...
MODE is one of pmd5, psha1, psha256, psha512, psm3, pxxh3. Each file is cut into batches of
BATCH_LENGTH bytes and each batch into blocks of BLOCK_SIZE bytes (the last ones shorter).
Each block is digested on its own (hashlib; XXH3-128 through `xxhsum -H2`); the digest bytes
are added column by column into 32-bit sums; the final value is one CRC-8 (polynomial 0x07,
start 0) per sum over its 4 little-endian bytes.

Prints for each file (numbered from 0 in the order given), in this order:
  R <file> <batch> <mode> <digest>|<digest>|...   the hexadecimal digests of one batch
  S <file> <mode> <sum>,<sum>,...                 the sums in lower-case hexadecimal
  F <file> <mode> <hex>                           the CRC-8 bytes
"""
import hashlib
import os
import subprocess
import sys
import tempfile

from crc8 import crc8

LENGTH = {"pmd5": 16, "psha1": 20, "psha256": 32, "psha512": 64, "psm3": 32, "pxxh3": 16}


def xxh3_digests(blocks):
    """XXH3-128 of every block with one xxhsum call."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, block in enumerate(blocks):
            path = os.path.join(tmp, "b%06d" % i)
            with open(path, "wb") as f:
                f.write(block)
            paths.append(path)
        out = subprocess.run(["xxhsum", "-H2"] + paths, check=True, capture_output=True,
                             text=True).stdout
    by_path = {}
    for line in out.splitlines():
        digest, path = line.split(None, 1)
        by_path[path.strip()] = bytes.fromhex(digest)
    return [by_path[p] for p in paths]


def split(path, block_size, batch_len):
    data = open(path, "rb").read()
    batches = []
    for off in range(0, len(data), batch_len):
        batch = data[off:off + batch_len]
        batches.append([batch[i:i + block_size] for i in range(0, len(batch), block_size)])
    return batches


def main():
    block_size, batch_len, modes = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(",")
    files = [split(path, block_size, batch_len) for path in sys.argv[4:]]
    all_blocks = [b for batches in files for batch in batches for b in batch]
    xxh = iter(xxh3_digests(all_blocks) if "pxxh3" in modes else [])
    xxh_of = {}
    for f, batches in enumerate(files):
        for n, batch in enumerate(batches):
            for i, _ in enumerate(batch):
                if "pxxh3" in modes:
                    xxh_of[(f, n, i)] = next(xxh)
    out = []
    for f, batches in enumerate(files):
        for mode in modes:
            sums = [0] * LENGTH[mode]
            for n, batch in enumerate(batches):
                digests = []
                for i, block in enumerate(batch):
                    if mode == "pxxh3":
                        d = xxh_of[(f, n, i)]
                    else:
                        d = hashlib.new(mode[1:], block).digest()
                    digests.append(d.hex())
                    for k, b in enumerate(d):
                        sums[k] = (sums[k] + b) & 0xFFFFFFFF
                out.append("R %d %d %s %s" % (f, n, mode, "|".join(digests)))
            out.append("S %d %s %s" % (f, mode, ",".join("%x" % s for s in sums)))
            crc = bytes(crc8(s.to_bytes(4, "little")) for s in sums)
            out.append("F %d %s %s" % (f, mode, crc.hex()))
    print("\n".join(out))


if __name__ == "__main__":
    main()
