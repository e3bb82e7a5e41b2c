#!/usr/bin/python3
"""A disk with bad sectors, for the tests and benchmarks of reading what a failing disk holds.

usage: bad_disk.py MOUNTPOINT BACKING SECTORS

Mounts a read-only file system at MOUNTPOINT (in the foreground, until it is unmounted) that
holds one file, "disk", with the bytes of the file BACKING. SECTORS lists the bad 512-byte
sectors ("100,2048-2050", or "-" for none); an item that starts with "@" is a bad spot in bytes
that need not lie on the sector grid ("@1000000-1000511"). A read that starts in a bad spot
fails with EIO; one that reaches a bad spot later returns the bytes before it, as a failing disk
behind a buffered open answers. The file is served with direct i/o: no page cache keeps or widens the
reads, so every read asked reaches this server with its own offset and length.
"""
import bisect
import errno
import os
import stat
import sys

import fusepy

SECTOR = 512


def parse_spots(text):
    """The bad spots as sorted byte ranges [start, end)."""
    spots = []
    if text != "-":
        for item in text.split(","):
            unit = SECTOR
            if item.startswith("@"):
                item, unit = item[1:], 1
            first, _, last = item.partition("-")
            spots.append((int(first) * unit, (int(last or first) + 1) * unit))
    return sorted(spots)


class BadDisk(fusepy.Operations):
    def __init__(self, backing, bad):
        self.fd = os.open(backing, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = bad
        self.ends = [end for _, end in bad]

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
        # The first bad spot that the range touches, if any.
        i = bisect.bisect_right(self.ends, offset)
        if i < len(self.bad) and self.bad[i][0] < offset + size:
            start = self.bad[i][0]
            if start <= offset:
                raise fusepy.FuseOSError(errno.EIO)
            size = start - offset
        return os.pread(self.fd, size, offset)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    mountpoint, backing, sectors = sys.argv[1:]
    fusepy.FUSE(BadDisk(backing, parse_spots(sectors)), mountpoint, foreground=True,
                nothreads=True, ro=True, direct_io=True)


if __name__ == "__main__":
    main()
