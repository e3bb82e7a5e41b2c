#!/usr/bin/python3
"""A file that stalls at a chosen byte, for the tests of what a run does while its input waits.

usage: stall_disk.py MOUNTPOINT FIRST SECOND OFFSET RELEASE [--errno=NAME]

Mounts a file system at MOUNTPOINT (in the foreground, until it is unmounted) that holds two
files: "disk" with the bytes of the file FIRST and "other" with those of SECOND. Both have the
same modification time; each has an inode number of its own. "other" may be renamed over
"disk" (or anything over anything), as a server replaces a file while a client reads it, and
cut short or made longer (truncate), as a file written elsewhere is.

The first read of the first "disk" whose range holds byte OFFSET prints "stall OFFSET" on the
standard output and waits until that file has been replaced by a rename, or the file RELEASE
exists. It then fails with the error NAME (ESTALE: what NFS answers for a file replaced on the
server) when --errno is given, and so does every later read of the replaced file; without it the
read gives its bytes. Every other read is served at once.
Files are served with direct i/o: every read reaches this server with its own offset.
"""
import errno
import os
import stat
import sys
import threading
import time

import fusepy

MTIME = 1700000000


class Node:
    def __init__(self, path, ino):
        with open(path, "rb") as f:
            self.data = f.read()
        self.ino = ino


class StallDisk(fusepy.Operations):
    # Reads and releases go by the open handle alone: the library then holds no lock on the
    # path while a read stalls, which would keep a rename over it waiting for the read.
    flag_nullpath_ok = True
    flag_nopath = True
    # Not served: the library would hand these a path it no longer has.
    ioctl = None
    lock = None

    def __init__(self, first, second, offset, release, eno):
        self.first = Node(first, 1001)
        self.names = {"disk": self.first, "other": Node(second, 1002)}
        self.offset = offset
        self.release_path = release
        self.eno = eno
        self.stalled = False
        self.replaced = threading.Event()
        self.mutex = threading.Lock()
        self.handles = {}
        self.next_fh = 1

    def node(self, path):
        with self.mutex:
            n = self.names.get(path.lstrip("/"))
        if n is None:
            raise fusepy.FuseOSError(errno.ENOENT)
        return n

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_ino": 1}
        with self.mutex:
            n = self.handles.get(fh) if path is None else None
        if n is None:
            n = self.node(path)
        return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": len(n.data),
                "st_ino": n.ino, "st_mtime": MTIME, "st_ctime": MTIME, "st_atime": MTIME}

    def readdir(self, path, fh):
        with self.mutex:
            return [".", ".."] + list(self.names)

    def open(self, path, flags):
        n = self.node(path)
        with self.mutex:
            fh = self.next_fh
            self.next_fh += 1
            self.handles[fh] = n
        return fh

    def release(self, path, fh):
        with self.mutex:
            self.handles.pop(fh, None)
        return 0

    def rename(self, old, new):
        with self.mutex:
            n = self.names.pop(old.lstrip("/"), None)
            if n is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            gone = self.names.get(new.lstrip("/"))
            self.names[new.lstrip("/")] = n
        if gone is self.first:
            self.replaced.set()
        return 0

    def truncate(self, path, length, fh=None):
        with self.mutex:
            n = self.handles.get(fh) if path is None else self.names.get(path.lstrip("/"))
            if n is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            n.data = n.data[:length] + bytes(max(0, length - len(n.data)))
        return 0

    def read(self, path, size, offset, fh):
        with self.mutex:
            n = self.handles.get(fh)
            stall = (n is self.first and not self.stalled and
                     offset <= self.offset < offset + size)
            if stall:
                self.stalled = True
        if n is None:
            raise fusepy.FuseOSError(errno.EBADF)
        if stall:
            print("stall", self.offset, flush=True)
            while not self.replaced.is_set() and not os.path.exists(self.release_path):
                time.sleep(0.01)
            if self.eno:
                raise fusepy.FuseOSError(self.eno)
        # As NFS answers for a file replaced on the server: its handles stay stale.
        if self.eno and n is self.first and self.replaced.is_set():
            raise fusepy.FuseOSError(self.eno)
        return n.data[offset:offset + size]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].partition("=")[::2] for a in sys.argv[1:] if a.startswith("--"))
    if len(args) != 5 or not set(opts) <= {"errno"}:
        sys.exit(__doc__)
    mountpoint, first, second, offset, release = args
    eno = getattr(errno, opts["errno"]) if "errno" in opts else 0
    fusepy.FUSE(StallDisk(first, second, int(offset), release, eno), mountpoint,
                foreground=True, nothreads=False, direct_io=True, use_ino=True,
                hard_remove=True)


if __name__ == "__main__":
    main()
