#!/usr/bin/python3
"""Writes the seed corpus of the libpart harness: small disks holding each kind of table.

Run from anywhere: python3 fuzz/libpart_seeds.py. Each seed is one byte that picks the sector
size (512 << (byte & 3)) followed by the disk's first bytes: an SGI volume header, an Amiga
rigid disk block with a PART chain, an Apple map, an MBR with an extended chain, GPTs of
512-byte and 1024-byte logical sectors, and an MBR on 1024-byte sectors.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "libpart")


def put(img, at, raw):
    if len(img) < at + len(raw):
        img.extend(bytes(at + len(raw) - len(img)))
    img[at:at + len(raw)] = raw


def sum_words(img, at, n):
    return sum(struct.unpack_from(">%dI" % n, img, at)) & 0xFFFFFFFF


def dvh():
    img = bytearray(512)
    put(img, 0, struct.pack(">I", 0x0BE5A941))
    for i, (blocks, first) in enumerate([(100, 8), (0, 0), (50, 108)]):
        put(img, 312 + 12 * i, struct.pack(">III", blocks, first, 3))
    put(img, 312 + 12 * 10, struct.pack(">III", 4096, 0, 6))
    put(img, 4, struct.pack(">I", (-sum_words(img, 0, 128)) & 0xFFFFFFFF))
    return img


def amiga():
    img = bytearray(6 * 512)

    def block(sector, magic, fields):
        at = sector * 512
        put(img, at, magic)
        put(img, at + 4, struct.pack(">I", 64))
        for off, val in fields:
            put(img, at + off, struct.pack(">I", val))
        put(img, at + 8, struct.pack(">I", (-sum_words(img, at, 64)) & 0xFFFFFFFF))

    block(1, b"RDSK", [(28, 3)])
    block(3, b"PART", [(16, 4), (140, 2), (148, 32), (164, 3), (168, 10)])
    block(4, b"PART", [(16, 3), (140, 1), (148, 16), (164, 20), (168, 19)])
    return img


def apple():
    img = bytearray(5 * 512)
    put(img, 0, b"ER" + struct.pack(">H", 512))
    for i, (start, count, name) in enumerate([(1, 63, b"Apple"), (64, 100, b"alpha"),
                                               (200, 50, b"beta")]):
        put(img, (i + 1) * 512, b"PM" + struct.pack(">HIII", 0, 3, start, count) + name)
    return img


def mbr_slot(img, sector, i, type_, first, count, size=512):
    at = sector * size
    put(img, at + 446 + 16 * i, struct.pack("<BxxxBxxxII", 0, type_, first, count))
    put(img, at + 510, b"\x55\xAA")


def mbr(size=512):
    img = bytearray(6 * size)
    mbr_slot(img, 0, 0, 0x83, 1, 1, size)
    mbr_slot(img, 0, 1, 0x05, 2, 4, size)
    mbr_slot(img, 2, 0, 0x07, 1, 1, size)
    mbr_slot(img, 2, 1, 0x05, 2, 2, size)  # the next record, sector 4
    mbr_slot(img, 4, 0, 0x82, 1, 1, size)
    mbr_slot(img, 4, 1, 0x05, 0, 2, size)  # back to the first record
    return img


def gpt_header(img, logical, at, entries_lba, count, array):
    """A GPT header at logical block `at` with both CRCs: of the array, then of itself."""
    head = bytearray(b"EFI PART" + struct.pack("<IIIIQQQQ", 0x10000, 92, 0, 0, at, 1, 34, 99))
    head += bytes(16) + struct.pack("<QII", entries_lba, count, 128)
    head += struct.pack("<I", zlib.crc32(bytes(array)))
    struct.pack_into("<I", head, 16, zlib.crc32(bytes(head)))
    put(img, at * logical, head)
    put(img, entries_lba * logical, array)


def gpt(logical, backup=False):
    """Three entries (one whose last is below its first); with backup, the main header's CRC
    fails and its copy in the last logical block holds."""
    blocks = 5 if backup else 3
    img = bytearray(blocks * logical)
    mbr_slot(img, 0, 0, 0xEE, 1, 0xFFFFFFFF)
    array = bytearray(4 * 128)
    for i, (first, last, name) in enumerate([(34, 99, "alpha"), (100, 99, "back"),
                                              (200, 299, "Zürich")]):
        at = 128 * i
        put(array, at, b"\x11" * 16)
        put(array, at + 32, struct.pack("<QQ", first, last))
        put(array, at + 56, name.encode("utf-16-le"))
    gpt_header(img, logical, 1, 2, 4, array)
    if backup:
        gpt_header(img, logical, blocks - 1, blocks - 2, 4, array)
        img[logical + 16] ^= 1
    return img


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "dvh": (0, dvh()),
        "amiga": (0, amiga()),
        "apple": (0, apple()),
        "mbr_chain": (0, mbr()),
        "mbr_1024": (1, mbr(1024)),
        "gpt_512": (0, gpt(512)),
        "gpt_1024_in_512": (0, gpt(1024)),
        "gpt_backup": (0, gpt(512, backup=True)),
    }
    for name, (selector, img) in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([selector]) + bytes(img))


if __name__ == "__main__":
    main()
