#!/usr/bin/python3
"""An independent reader and writer of JTZ images, the reference of the image tests.

Built from the format alone with struct and python3-lz4's raw block functions. Reads lines
on standard input, one request each, fields separated by tabs, and writes one answer line per
request: "ok" followed by blank-separated key=value items, or "ERR <reason>".

  write IMG DATA BLOCK_LEN ORDER PACK [HEAD_FILE_LEN [ACCEL]]
      Writes the bytes of the file DATA as the image IMG: ORDER "le" (magic "JTZ0") or "be"
      ("JTZ1"), PACK 0 (stored) or 1 (LZ4, fast, acceleration ACCEL, 17 unless given).
      HEAD_FILE_LEN, when 0 or more, is put into the header in place of the true length (what
      a crash leaves).
  read IMG OUT
      Checks IMG strictly (an empty file is an empty new image) and writes its logical bytes
      to OUT. Answers the header fields, records=<count>, zlens=<packed lengths> (up to 64
      records, else "many"), complete=0|1, stride=<index stride>, sha256=<digest of the
      logical bytes>, fast17=1 when every packed record is byte for byte what LZ4's fast mode
      with acceleration 17 gives for its block, trailer=<index entries in hex> when the image
      ends in an index trailer, side=<entries in hex> when the side file IMG_off of the image
      exists. Every index entry must be the file offset of the record at its index point
      (stride: the largest multiple of block_len up to off_blksize, else block_len).
  digest IMG
      As read without OUT and without fast17 (it packs every block again): for images of
      gigabytes, whose bytes sha256 tells.
  pack IN OUT PACK
      Packs the whole file IN as one block with method PACK into OUT.
"""
import concurrent.futures
import hashlib
import os
import struct
import sys

import lz4.block

HEAD = struct.Struct("4sHHIIIIqIIq16s")
TRAILER_BIT = 0x80000000


def pack(data, method, accel=17):
    if method == 0:
        return data
    if method == 1:
        return lz4.block.compress(data, mode="fast", acceleration=accel, store_size=False)
    raise ValueError("unknown pack type %d" % method)


def unpack(data, method, size):
    if method == 0:
        if len(data) != size:
            raise ValueError("stored record of %d bytes for %d" % (len(data), size))
        return data
    out = lz4.block.decompress(data, uncompressed_size=size)
    if len(out) != size:
        raise ValueError("record unpacks to %d bytes, not %d" % (len(out), size))
    return out


def order_of(name):
    return {"le": ("<", b"JTZ0"), "be": (">", b"JTZ1")}[name]


def write(img, data_path, block_len, order, method, head_len=None, accel=17):
    with open(data_path, "rb") as f:
        data = f.read()
    bo, magic = order_of(order)
    head = struct.Struct(bo + HEAD.format)
    file_len = len(data) if head_len is None else head_len
    out = [head.pack(magic, 1, 0, method, block_len, 512, 0, file_len, 0x8000000, 0, 0,
                     os.urandom(16))]
    for pos in range(0, len(data), block_len):
        z = pack(data[pos:pos + block_len], method, accel)
        word = struct.pack(bo + "I", len(z))
        out += [word, z, b"\0" * (-len(z) % 4), word]
    with open(img, "wb") as f:
        f.write(b"".join(out))
    return "ok"


def check_index(entries, starts, stride, block_len, what):
    """Entry k must be the file offset of the record of index point k + 1."""
    for k, e in enumerate(entries):
        rec = (k + 1) * stride // block_len
        if rec >= len(starts) or starts[rec] != e:
            raise ValueError("%s entry %d is %d, the record of its point is at %s"
                             % (what, k, e, starts[rec] if rec < len(starts) else "-"))


def read_side(img, guid, bo):
    try:
        with open(img + "_off", "rb") as f:
            side = f.read()
    except FileNotFoundError:
        return None
    if len(side) < 16 or (len(side) - 16) % 8 or side[:16] != guid:
        raise ValueError("side file of %d bytes, guid %s" % (len(side), side[:16].hex()))
    return struct.unpack_from(bo + "%dQ" % ((len(side) - 16) // 8), side, 16)


def read(img, out_path):
    with open(img, "rb") as f:
        raw = f.read()
    if not raw:  # a new image gets its header with its first block
        if out_path is not None:
            open(out_path, "wb").close()
        return ("ok magic=- file_len=0 records=0 zlens=- complete=0 sha256="
                + hashlib.sha256().hexdigest())
    if len(raw) < 64:
        raise ValueError("file of %d bytes" % len(raw))
    bo = {b"JTZ0": "<", b"JTZ1": ">"}.get(raw[:4])
    if bo is None:
        raise ValueError("magic %r" % raw[:4])
    (magic, major, minor, method, block_len, sector_size, _, file_len, off_blksize, _,
     off_cache, guid) = struct.Struct(bo + HEAD.format).unpack_from(raw)
    if not 1 <= block_len <= 0x40000000 or file_len < 0 or off_cache < 0:
        raise ValueError("header block_len=%d file_len=%d off_cache=%d"
                         % (block_len, file_len, off_cache))
    word = struct.Struct(bo + "I")
    pos, zlens, starts, fast17, trailer = 64, [], [], True, None
    data = [] if out_path is not None else None
    digest = hashlib.sha256()
    last = (None, b"")
    while pos < len(raw):
        if pos + 4 > len(raw):
            raise ValueError("length word cut at %d" % pos)
        (zlen,) = word.unpack_from(raw, pos)
        if zlen & TRAILER_BIT:
            n = zlen & ~TRAILER_BIT
            if pos != off_cache or pos + 8 + n != len(raw) or n % 8:
                raise ValueError("trailer at %d of %d bytes, off_cache %d" % (pos, n, off_cache))
            if word.unpack_from(raw, pos + 4 + n)[0] != zlen:
                raise ValueError("trailer tags differ")
            trailer = struct.unpack_from(bo + "%dQ" % (n // 8), raw, pos + 4)
            break
        if not 1 <= zlen <= 2 * block_len:
            raise ValueError("zlen %d at %d" % (zlen, pos))
        pad = -zlen % 4
        end = pos + 4 + zlen + pad
        if end + 4 > len(raw):
            raise ValueError("record at %d runs past the end" % pos)
        if raw[pos + 4 + zlen:end] != b"\0" * pad:
            raise ValueError("padding of the record at %d is not zero" % pos)
        if word.unpack_from(raw, end)[0] != zlen:
            raise ValueError("closing length word of the record at %d differs" % pos)
        loff = len(zlens) * block_len
        size = min(block_len, file_len - loff)
        if size <= 0:
            raise ValueError("record at %d beyond file_len" % pos)
        z = raw[pos + 4:pos + 4 + zlen]
        # A record equal to the one before holds the same block (runs of zeros in the images
        # of sparse disks): unpacking it again would only cost an allocation of the block.
        if z != last[0] or size != len(last[1]):
            last = (z, unpack(z, method, size))
        block = last[1]
        if data is not None:
            data.append(block)
            if method == 1 and fast17 and z != pack(block, 1):
                fast17 = False
        digest.update(block)
        zlens.append(zlen)
        starts.append(pos)
        pos = end + 4
    if len(zlens) != -(-file_len // block_len):
        raise ValueError("%d records for file_len %d" % (len(zlens), file_len))
    if trailer is None and off_cache != 0:
        raise ValueError("off_cache %d without a trailer" % off_cache)
    stride = ((off_blksize or 0x8000000) // block_len) * block_len or block_len
    if trailer is not None:
        check_index(trailer, starts, stride, block_len, "trailer")
    side = read_side(img, guid, bo)
    if side is not None:
        check_index(side, starts, stride, block_len, "side file")
    if out_path is not None:
        with open(out_path, "wb") as f:
            f.write(b"".join(data))
    items = {
        "magic": magic.decode(), "major_ver": major, "minor_ver": minor, "pack_type": method,
        "block_len": block_len, "sector_size": sector_size, "file_len": file_len,
        "off_blksize": off_blksize, "off_cache": off_cache, "guid": guid.hex(),
        "records": len(zlens),
        "zlens": (",".join(map(str, zlens)) or "-") if len(zlens) <= 64 else "many",
        "complete": int(file_len % block_len != 0), "stride": stride,
        "sha256": digest.hexdigest(),
    }
    if data is not None:
        items["fast17"] = int(fast17)
    if trailer is not None:
        items["trailer"] = ",".join("%x" % t for t in trailer) or "-"
    if side is not None:
        items["side"] = ",".join("%x" % t for t in side) or "-"
    return "ok " + " ".join("%s=%s" % kv for kv in items.items())


def answer(fields):
    op, args = fields[0], fields[1:]
    if op == "write":
        head_len = int(args[5]) if len(args) > 5 and int(args[5]) >= 0 else None
        accel = int(args[6]) if len(args) > 6 else 17
        return write(args[0], args[1], int(args[2]), args[3], int(args[4]), head_len, accel)
    if op == "read":
        return read(args[0], args[1])
    if op == "digest":
        return read(args[0], None)
    if op == "pack":
        with open(args[0], "rb") as f:
            z = pack(f.read(), int(args[2]))
        with open(args[1], "wb") as f:
            f.write(z)
        return "ok"

    raise ValueError("unknown request " + op)


def answer_line(fields):
    try:
        return answer(fields)
    except Exception as e:  # every refusal is an answer, never a crash of the peer
        return "ERR " + " ".join(str(e).split())


def main():
    requests = [line.rstrip("\n").split("\t") for line in sys.stdin]
    # Digests of neighbouring requests (images of gigabytes) run side by side: LZ4 and
    # sha256 leave the interpreter's lock while they work on a block.
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        i = 0
        while i < len(requests):
            j = i + 1
            if requests[i][0] == "digest":
                while j < len(requests) and requests[j][0] == "digest":
                    j += 1
            for reply in pool.map(answer_line, requests[i:j]):
                sys.stdout.write(reply + "\n")
            i = j


if __name__ == "__main__":
    main()
