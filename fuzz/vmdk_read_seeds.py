#!/usr/bin/python3
"""Writes the seed corpus of the vmdk_read harness: small VMDK images of every subformat.

Run from anywhere: python3 fuzz/vmdk_read_seeds.py [--check]. Each seed holds the file given
and then the files its extent lines name, each as a little-endian u32 length and its bytes.
The images are built here from the format (grains of 4 KiB, 4 entries a grain table, so that
a small input reaches several tables): monolithicSparse with unallocated and zeroed grains,
streamOptimized (compressed grains with markers, the directory in the footer), compressed
grains without markers, monolithicFlat, twoGbMaxExtentSparse, twoGbMaxExtentFlat, vmfs, a
descriptor of RDONLY, NOACCESS and ZERO extents, and vmfsSparse (an extent kind the reader
refuses). --check also writes each image under its own names and has qemu-img
convert it, comparing with the medium it was built from (NOACCESS and ZERO extents, which
qemu-img leaves out or cannot read, and vmfsSparse are not compared).
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "vmdk_read")
SECTOR = 512
GRAIN = 8  # sectors
GTES = 4
GD_AT_END = 0xFFFFFFFFFFFFFFFF


def data(n, seed):
    """n bytes that compress a little and differ from seed to seed."""
    return bytes(((i * 7 + seed * 31) ^ (i >> 5)) & 0xFF for i in range(n))


def descriptor(create_type, lines):
    return ('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
            'createType="%s"\n\n# Extent description\n%s\n\n# The Disk Data Base\n#DDB\n\n'
            'ddb.virtualHWVersion = "4"\nddb.adapterType = "ide"\n'
            % (create_type, "\n".join(lines))).encode()


def header(version, flags, capacity, desc_at, desc_sectors, gd_at, overhead, method=0):
    h = bytearray(SECTOR)
    struct.pack_into("<4sIIQQQQIQQQ", h, 0, b"KDMV", version, flags, capacity, GRAIN, desc_at,
                     desc_sectors, GTES, 0, gd_at, overhead)
    h[73:77] = b"\n \r\n"
    struct.pack_into("<H", h, 77, method)
    return h


def pad(b):
    return bytes(b) + bytes(-len(b) % SECTOR)


def sparse(grains, capacity, desc=b"", flags=0x5):
    """A hosted sparse extent: header, descriptor, directory, tables, then the grains given as
    {index: bytes or 'zeroed'}; flag 4 lets an entry of 1 mean a zeroed grain."""
    desc_sectors = -(-len(desc) // SECTOR) if desc else 0
    tables = -(-capacity // (GRAIN * GTES))
    gd_at = 1 + desc_sectors
    gt_at = gd_at + 1
    overhead = gt_at + tables
    entries = [0] * (tables * GTES)
    body = b""
    at = overhead
    for g in sorted(grains):
        if grains[g] == "zeroed":
            entries[g] = 1
            continue
        entries[g] = at
        body += pad(grains[g])
        at += GRAIN
    gd = struct.pack("<%dI" % tables, *[gt_at + t for t in range(tables)])
    gts = b"".join(pad(struct.pack("<%dI" % GTES, *entries[t * GTES:(t + 1) * GTES]))
                   for t in range(tables))
    img = header(1, flags, capacity, 1 if desc else 0, desc_sectors, gd_at, overhead)
    return bytes(img) + pad(desc) + pad(gd) + gts + body


def stream(grains, capacity, desc, markers=True):
    """A stream: header (its directory at the end), descriptor, grains each deflated (after a
    marker of its first sector and length when markers), then the tables and directory after
    their markers, the footer and the end-of-stream marker."""
    desc_sectors = -(-len(desc) // SECTOR)
    overhead = 1 + desc_sectors
    flags = 0x1 | 0x10000 | (0x20000 if markers else 0)
    out = bytearray(header(3, flags, capacity, 1, desc_sectors, GD_AT_END, overhead, 1))
    out += pad(desc)
    tables = -(-capacity // (GRAIN * GTES))
    entries = [0] * (tables * GTES)
    for g in sorted(grains):
        entries[g] = len(out) // SECTOR
        z = zlib.compress(grains[g])
        out += pad((struct.pack("<QI", g * GRAIN, len(z)) if markers else b"") + z)

    def meta(kind, sectors):
        return struct.pack("<QII", sectors, 0, kind) + bytes(SECTOR - 16)

    gt_at = []
    for t in range(tables):
        if markers:
            out += meta(1, 1)
        gt_at.append(len(out) // SECTOR)
        out += pad(struct.pack("<%dI" % GTES, *entries[t * GTES:(t + 1) * GTES]))
    if markers:
        out += meta(2, 1)
    gd_at = len(out) // SECTOR
    out += pad(struct.pack("<%dI" % tables, *gt_at))
    out += meta(3, 1)
    out += header(3, flags, capacity, 1, desc_sectors, gd_at, overhead, 1)
    out += bytes(SECTOR)  # end of stream
    return bytes(out)


def seeds():
    g = {i: data(GRAIN * SECTOR, i + 1) for i in range(8)}
    cap = 8 * GRAIN  # 32 KiB
    zero = bytes(GRAIN * SECTOR)
    mono_desc = descriptor("monolithicSparse", ['RW %d SPARSE "m.vmdk"' % cap])
    mono = sparse({0: g[0], 1: "zeroed", 3: g[3], 4: g[4]}, cap, mono_desc)
    mono_medium = g[0] + zero + zero + g[3] + g[4] + zero * 3
    out = {
        "monolithic_sparse": ([("m.vmdk", mono)], mono_medium),
    }
    s_desc = descriptor("streamOptimized", ['RW %d SPARSE "s.vmdk"' % cap])
    out["stream_optimized"] = ([("s.vmdk", stream({0: g[0], 2: g[2], 7: g[7]}, cap, s_desc))],
                               g[0] + zero + g[2] + zero * 4 + g[7])
    out["compressed_no_markers"] = (
        [("c.vmdk", stream({1: g[1], 5: g[5]}, cap, s_desc.replace(b"s.vmdk", b"c.vmdk"),
                           markers=False))],
        zero + g[1] + zero * 3 + g[5] + zero * 2)
    flat = b"".join(g[i] for i in range(8))
    out["monolithic_flat"] = ([("f.vmdk", descriptor("monolithicFlat",
                                                      ['RW %d FLAT "f-flat.vmdk" 0' % cap])),
                               ("f-flat.vmdk", flat)], flat)
    half = cap // 2
    out["two_gb_sparse"] = (
        [("t.vmdk", descriptor("twoGbMaxExtentSparse", ['RW %d SPARSE "t-s001.vmdk"' % half,
                                                        'RW %d SPARSE "t-s002.vmdk"' % half])),
         ("t-s001.vmdk", sparse({0: g[0], 3: g[3]}, half)),
         ("t-s002.vmdk", sparse({1: g[6]}, half))],
        g[0] + zero * 2 + g[3] + zero + g[6] + zero * 2)
    # The second extent starts 2 sectors into its file.
    out["two_gb_flat"] = (
        [("u.vmdk", descriptor("twoGbMaxExtentFlat", ['RW %d FLAT "u-f001.vmdk" 0' % half,
                                                      'RW %d FLAT "u-f002.vmdk" 2' % half])),
         ("u-f001.vmdk", flat[:half * SECTOR]),
         ("u-f002.vmdk", bytes(2 * SECTOR) + flat[half * SECTOR:])],
        flat)
    out["vmfs"] = ([("v.vmdk", descriptor("vmfs", ['RW %d VMFS "v-flat.vmdk"' % cap])),
                    ("v-flat.vmdk", flat)], flat)
    q = cap // 4
    out["access_and_zero"] = (
        [("a.vmdk", descriptor("monolithicFlat", ['RW %d FLAT "a-flat.vmdk" 0' % q,
                                                  'RDONLY %d FLAT "a-flat.vmdk" %d' % (q, q),
                                                  'NOACCESS %d FLAT "a-flat.vmdk" %d' % (q, 2 * q),
                                                  'RW %d ZERO' % q])),
         ("a-flat.vmdk", flat)],
        None)
    out["vmfs_sparse"] = (
        [("w.vmdk", descriptor("vmfsSparse", ['RW %d VMFSSPARSE "w-delta.vmdk"' % cap])),
         ("w-delta.vmdk", b"COWD" + bytes(SECTOR - 4))],
        None)
    return out


def pack(files):
    return b"".join(struct.pack("<I", len(b)) + b for _, b in files)


def check(all_seeds):
    ok = True
    for name, (files, medium) in all_seeds.items():
        if medium is None:
            continue
        with tempfile.TemporaryDirectory() as d:
            for fname, b in files:
                with open(os.path.join(d, fname), "wb") as f:
                    f.write(b)
            raw = os.path.join(d, "out.raw")
            r = subprocess.run(["qemu-img", "convert", "-O", "raw", os.path.join(d, files[0][0]),
                                raw], capture_output=True, text=True)
            got = open(raw, "rb").read() if r.returncode == 0 else None
            same = got == medium
            ok = ok and same
            print("%-22s %s" % (name, "same" if same else "DIFFERS " + r.stderr.strip()))
    return ok


def main():
    all_seeds = seeds()
    os.makedirs(OUT, exist_ok=True)
    for name, (files, _) in all_seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(pack(files))
    if "--check" in sys.argv[1:] and not check(all_seeds):
        sys.exit(1)


if __name__ == "__main__":
    main()
