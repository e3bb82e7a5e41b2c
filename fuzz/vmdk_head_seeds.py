#!/usr/bin/python3
"""Writes the seed corpus of the vmdk_head harness: images the VMDK writer leaves.

Run from anywhere: python3 fuzz/vmdk_head_seeds.py. The seeds are a 256 KiB image of 64 KiB
grains with two grains written and its header marked incomplete ("kdmv", resumable), the same
image finished ("KDMV"), variants with small grain tables and the default deflate level, and
an empty file (a new image).
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "vmdk_head")
SECTOR = 512


def image(magic, grain_sectors=128, gtes=512, level=1, grains_written=2, capacity=512):
    grains = -(-capacity // grain_sectors)
    tables = -(-grains // gtes)
    gt_sectors = gtes * 4 // SECTOR
    gd_sectors = -(-tables * 4 // SECTOR)
    gd_offset = 21
    over_head = gd_offset + gd_sectors + tables * gt_sectors
    img = bytearray(over_head * SECTOR)
    desc = b'# Disk DescriptorFile\nversion=1\ncreateType="streamOptimized"\n'
    img[SECTOR:SECTOR + len(desc)] = desc
    tab = bytearray((gd_sectors + tables * gt_sectors) * SECTOR)
    for t in range(tables):
        struct.pack_into("<I", tab, t * 4, gd_offset + gd_sectors + t * gt_sectors)
    next_free = over_head
    for g in range(grains_written):
        data = bytes([g + 1]) * (grain_sectors * SECTOR)
        packed = zlib.compress(data, level if level >= 0 else 6)
        rec = struct.pack("<QI", g * grain_sectors, len(packed)) + packed
        rec += bytes(-len(rec) % SECTOR)
        struct.pack_into("<I", tab, gd_sectors * SECTOR + g * 4, next_free)
        img += rec
        next_free += len(rec) // SECTOR
    img[gd_offset * SECTOR:gd_offset * SECTOR + len(tab)] = tab
    head = bytearray(SECTOR)
    struct.pack_into("<4sIIQQQQIQQQ", head, 0, magic, 3, 0x30001, capacity, grain_sectors, 1,
                     20, gtes, 0, gd_offset, over_head)
    head[72] = 0
    head[73:77] = b"\n \r\n"
    struct.pack_into("<HQI", head, 77, 1, grains_written * grain_sectors * SECTOR, next_free)
    head[91] = level & 0xFF
    img[0:SECTOR] = head
    return bytes(img)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "resumable": image(b"kdmv"),
        "finished": image(b"KDMV", grains_written=4),
        "small_tables": image(b"kdmv", grain_sectors=8, gtes=128, grains_written=3),
        "default_level": image(b"kdmv", level=-1, grains_written=1),
        "new": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
