#!/usr/bin/env python3
"""Writes a VDI image (header version 1.1) and the raw disk it stands for, independently of the
reader under test.

usage: vdi_make.py LAYOUT_JSON OUT_VDI OUT_RAW
       vdi_make.py --batch JSON   (a list of [LAYOUT, OUT_VDI, OUT_RAW])

LAYOUT keys (all optional but "disk" and "map"):
  disk        cbDisk in bytes
  block       cbBlock (default 1 MiB)
  map         one entry per disk block: a file block index, -1 (0xFFFFFFFF, no data) or
              -2 (0xFFFFFFFE, all zeros); data is written for each index
  blocks      cBlocks (default: len(map)); extra entries are written as -1
  off_blocks  map offset (default 512), off_data data offset (default: after the map, 512-aligned)
  type        image type (default 1), extra cbBlockExtra (default 0)
  allocated   cBlocksAllocated (default: the number of data entries)
  seed        pattern seed (default 1)
  set         [[offset, width, value], ...] raw little-endian overrides applied last
  skip        disk block numbers whose data is not written (the map still names it)
  truncate    cut the file to this size at the end
The file is sparse: only the header, the map and the data blocks are written. Each data block
holds bytes derived from its disk block number and the seed, and never a whole block of zeros.
"""
import json
import random
import struct
import sys


def pattern(disk_block, size, seed):
    # Random bytes chosen by the block number: differ between blocks and from any fill.
    return random.Random(disk_block * 1000003 + seed).randbytes(size)


def make(layout, out_vdi, out_raw):
    disk = layout["disk"]
    block = layout.get("block", 1 << 20)
    entries = [e & 0xFFFFFFFF for e in layout["map"]]
    blocks = layout.get("blocks", len(entries))
    entries += [0xFFFFFFFF] * max(0, blocks - len(entries))
    off_blocks = layout.get("off_blocks", 512)
    off_data = layout.get("off_data", (off_blocks + 4 * blocks + 511) // 512 * 512)
    seed = layout.get("seed", 1)
    data_entries = [e for e in entries[:len(layout["map"])] if e < 0xFFFFFFFE]
    allocated = layout.get("allocated", len(data_entries))

    head = bytearray(512)
    head[0:40] = b"<<< Oracle VM VirtualBox Disk Image >>>\n"
    struct.pack_into("<IHH", head, 64, 0xBEDA107F, 1, 1)  # signature, version 1.1
    struct.pack_into("<II", head, 72, 400, layout.get("type", 1))  # cbHeader, type
    struct.pack_into("<II", head, 340, off_blocks, off_data)
    struct.pack_into("<I", head, 360, 512)  # cbSector
    struct.pack_into("<Q", head, 368, disk)
    struct.pack_into("<IIII", head, 376, block, layout.get("extra", 0), blocks, allocated)
    for offset, width, value in layout.get("set", []):
        head[offset:offset + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")

    raw = bytearray(disk)
    with open(out_vdi, "wb") as f:
        f.write(head)
        f.seek(off_blocks)
        f.write(struct.pack("<%dI" % len(entries), *entries))
        for i, e in enumerate(entries[:len(layout["map"])]):
            if e >= 0xFFFFFFFE or i in layout.get("skip", []):
                continue
            data = pattern(i, block, seed)
            f.seek(off_data + e * block)
            f.write(data)
            start = i * block
            if start < disk:
                n = min(block, disk - start)
                raw[start:start + n] = data[:n]
        end = f.tell()
        if "truncate" in layout:
            f.truncate(layout["truncate"])
        elif end < off_data:
            f.truncate(off_data)
    with open(out_raw, "wb") as f:
        f.write(raw)


if __name__ == "__main__":
    if sys.argv[1] == "--batch":
        for layout, out_vdi, out_raw in json.loads(sys.argv[2]):
            make(layout, out_vdi, out_raw)
    else:
        make(json.loads(sys.argv[1]), sys.argv[2], sys.argv[3])
