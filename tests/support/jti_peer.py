#!/usr/bin/env python3
"""An independent reader of JTI write caches and a model of what an overlay must show.

usage:
  jti_peer.py view CACHE SOURCE OUT     the overlay's bytes, rebuilt from the cache file's
                                        layout: each block from the cache when its table entry
                                        is set, else from the source; prints the cached block
                                        numbers on one line
  jti_peer.py model SOURCE PATCHES OUT  the source with the patches laid over it in order;
                                        PATCHES holds records of a little-endian u64 offset, a
                                        little-endian u64 length and that many bytes
  jti_peer.py names NAME...             "%x.cache" of zlib's CRC-32 of each name, one a line
                                        (names are taken as UTF-8 bytes)

Layout: "JTI0" (little-endian) or "JTI1" (big-endian), u16 major, u16 minor, u32 sector size,
u32 block size, u64 source size, then one u64 file offset per block (0: not cached), then the
cached blocks.
"""
import struct
import sys
import zlib


def view(cache_path, source_path, out_path):
    with open(cache_path, "rb") as f:
        cache = f.read()
    with open(source_path, "rb") as f:
        source = f.read()
    magic = cache[:4]
    if magic == b"JTI0":
        order = "<"
    elif magic == b"JTI1":
        order = ">"
    else:
        sys.exit("bad magic %r" % magic)
    _major, _minor, sector, block, raw = struct.unpack(order + "HHIIQ", cache[4:24])
    if raw != len(source):
        sys.exit("source size %d, cache says %d" % (len(source), raw))
    if sector not in (512, 1024, 2048, 4096) or block % sector:
        sys.exit("bad geometry %d/%d" % (sector, block))
    count = (raw + block - 1) // block
    table = struct.unpack(order + "%dQ" % count, cache[24:24 + 8 * count])
    out = bytearray(source)
    cached = []
    for i, place in enumerate(table):
        if place == 0:
            continue
        start = i * block
        n = min(block, raw - start)
        if place + n > len(cache):
            sys.exit("block %d at %d past the file" % (i, place))
        out[start:start + n] = cache[place:place + n]
        cached.append(str(i))
    with open(out_path, "wb") as f:
        f.write(out)
    print(" ".join(cached))


def model(source_path, patches_path, out_path):
    with open(source_path, "rb") as f:
        out = bytearray(f.read())
    with open(patches_path, "rb") as f:
        patches = f.read()
    pos = 0
    while pos < len(patches):
        offset, length = struct.unpack("<QQ", patches[pos:pos + 16])
        pos += 16
        out[offset:offset + length] = patches[pos:pos + length]
        pos += length
    with open(out_path, "wb") as f:
        f.write(out)


def main(argv):
    if len(argv) == 5 and argv[1] == "view":
        view(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "model":
        model(argv[2], argv[3], argv[4])
    elif len(argv) >= 2 and argv[1] == "names":
        for name in argv[2:]:
            print("%x.cache" % zlib.crc32(name.encode("utf-8", "surrogateescape")))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
