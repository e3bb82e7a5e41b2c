#!/usr/bin/python3
"""A disk with bad sectors, for the tests and benchmarks of reading what a failing disk holds.

usage: bad_disk.py MOUNTPOINT BACKING SECTORS [--errno=NAME] [--whole] [--delay=SECONDS]
                   [--log-reads]

Mounts a read-only file system at MOUNTPOINT (in the foreground, until it is unmounted) that
holds one file, "disk", with the bytes of the file BACKING. SECTORS lists the bad 512-byte
sectors ("100,2048-2050", or "-" for none); an item that starts with "@" is a bad spot in bytes
that need not lie on the sector grid ("@1000000-1000511"); "*" after its sectors makes it fail
only reads of more than one sector (a sector that reads alone but fails inside longer reads:
"3000*"), "=NAME" fails its reads with that error ("100=ENODATA"), "~N" makes it fail its first
N reads only and read from then on ("100~2"), in that order ("3000*=ENODATA~2"). A read that
starts in a bad spot fails with EIO; one that reaches a bad spot later returns the bytes before
it, as a failing disk behind a buffered open answers. The file is served with direct i/o: no
page cache keeps or widens the reads, so every read asked reaches this server with its own
offset and length.

--errno=NAME fails with that error instead (ENODATA, EREMOTEIO, ...: a loop device over the
file hands it on as the disk's own when it reads with direct i/o). --whole fails every read that
touches a bad spot, as a disk's direct read fails (a loop device must never see a short count:
it would give zeros for the rest). --delay=SECONDS makes each failing read take that long, as a
dying disk's do. Each failing read prints "fail OFFSET LENGTH" on the standard output, and each
read that touches a bad spot without failing (a spot that healed, a long-reads-only spot read
alone) "pass OFFSET LENGTH"; --log-reads prints every other read as "read OFFSET LENGTH" too.
"""
import bisect
import errno
import os
import re
import stat
import sys
import time

import fusepy

SECTOR = 512


SPOT = re.compile(r"(@?)(\d+)(?:-(\d+))?(\*?)(?:=(\w+))?(?:~(\d+))?")


def parse_spots(text):
    """The bad spots as sorted [start, end, errno or None, failures left or None, long only]."""
    spots = []
    if text != "-":
        for item in text.split(","):
            m = SPOT.fullmatch(item)
            if m is None:
                sys.exit("bad_disk.py: not a spot: " + item)
            byte, first, last, long_only, name, left = m.groups()
            unit = 1 if byte else SECTOR
            spots.append([int(first) * unit, (int(last or first) + 1) * unit,
                          getattr(errno, name) if name else None, int(left) if left else None,
                          bool(long_only)])
    return sorted(spots, key=lambda spot: (spot[0], spot[1]))


class BadDisk(fusepy.Operations):
    def __init__(self, backing, bad, eno=errno.EIO, whole=False, delay=0.0, log_reads=False):
        self.fd = os.open(backing, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = bad
        self.ends = [spot[1] for spot in bad]
        self.eno = eno
        self.whole = whole
        self.delay = delay
        self.log_reads = log_reads

    def fail(self, spot, offset, size):
        print("fail", offset, size, flush=True)
        if spot[3] is not None:
            spot[3] -= 1
        if self.delay > 0:
            time.sleep(self.delay)
        raise fusepy.FuseOSError(spot[2] or self.eno)

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
        if path == "/disk":
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": self.size}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk"]

    def open(self, path, flags):
        if path != "/disk":
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        size = max(0, min(size, self.size - offset))
        # The first bad spot that the range touches, if any (one that healed reads, and so does
        # a long-reads-only one read alone).
        asked = size
        touched = False
        i = bisect.bisect_right(self.ends, offset)
        while i < len(self.bad) and self.bad[i][0] < offset + asked:
            spot = self.bad[i]
            i += 1
            touched = True
            if spot[3] == 0 or (spot[4] and asked <= SECTOR):
                continue
            if spot[0] <= offset or self.whole:
                self.fail(spot, offset, asked)
            size = spot[0] - offset
            break
        if touched:
            print("pass", offset, asked, flush=True)
        elif self.log_reads:
            print("read", offset, asked, flush=True)
        return os.pread(self.fd, size, offset)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].partition("=")[::2] for a in sys.argv[1:] if a.startswith("--"))
    if len(args) != 3 or not set(opts) <= {"errno", "whole", "delay", "log-reads"}:
        sys.exit(__doc__)
    mountpoint, backing, sectors = args
    disk = BadDisk(backing, parse_spots(sectors), getattr(errno, opts.get("errno", "EIO")),
                   "whole" in opts, float(opts.get("delay", 0)), "log-reads" in opts)
    # allow_other: a loop device over the file reads it as the kernel, not as this user.
    fusepy.FUSE(disk, mountpoint, foreground=True, nothreads=True, ro=True, direct_io=True,
                allow_other=os.geteuid() == 0)


if __name__ == "__main__":
    main()
