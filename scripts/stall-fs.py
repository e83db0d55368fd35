#!/usr/bin/python3
"""A read-only view of a folder whose reads stop answering while a flag file exists, as a hard network mount or
a sleeping disk does: the read waits, in the kernel, until the flag goes (or this program ends, which fails it).

    stall-fs.py <folder> <mount point> <flag file> [--writable-without-rename | --writable]

Runs in the foreground until unmounted or terminated. Every read reaches it (direct I/O, no page cache), so a
stall holds the next read of a file already partly read. The flag file may hold a byte offset: then only reads
that reach past it wait. It may hold "all": then every call waits, a look-up, a stat, a folder's listing and an
open as well as a read, as a mount that stopped answering does (the kernel keeps no names or attributes, so none
is answered from its cache). It may hold "path:<name>": then every call on a path ending in /<name> waits, and
nothing else. While a call waits, "<flag file>.held" exists.
With --writable-without-rename files can be made, written, truncated and removed as well, but neither renamed
nor linked (EPERM), as some network and object-store file systems do; locks are the kernel's own. With --writable
they can be renamed and linked too.
Exits 77 (a skip for ctest) when FUSE cannot be mounted here.
"""
import errno
import os
import sys
import threading
import time

try:
    try:
        from fusepy import FUSE, FuseOSError, Operations  # Debian's name for it
    except ImportError:
        from fuse import FUSE, FuseOSError, Operations
except (ImportError, OSError) as e:  # no fusepy, or no libfuse
    print(f"skipped: FUSE is not available ({e})", file=sys.stderr)
    sys.exit(77)


class StallingView(Operations):
    def __init__(self, root, flag):
        self.root = root
        self.flag = flag
        self.held = 0
        self.guard = threading.Lock()

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _flag(self):
        try:
            with open(self.flag) as f:
                return f.read().strip()
        except OSError:
            return None

    def _wait_if_all(self, path):
        text = self._flag()
        if text == "all" or (text and text.startswith("path:") and path.endswith("/" + text[5:])):
            self._hold()

    def _hold(self):
        with self.guard:
            self.held += 1
            open(self.flag + ".held", "w").close()
        try:
            while os.path.exists(self.flag):
                time.sleep(0.02)
        finally:
            with self.guard:
                self.held -= 1
                if self.held == 0 and os.path.exists(self.flag + ".held"):
                    os.unlink(self.flag + ".held")

    def getattr(self, path, fh=None):
        self._wait_if_all(path)
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_mode", "st_size", "st_uid", "st_gid", "st_nlink", "st_atime", "st_mtime", "st_ctime")
        return {k: getattr(st, k) for k in keys}

    def readdir(self, path, fh):
        self._wait_if_all(path)
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        self._wait_if_all(path)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._path(path), os.O_RDONLY)

    def _stalls(self, end):
        text = self._flag()
        if text is None or text.startswith("path:"):
            return False
        return end > int(text) if text and text != "all" else True

    def read(self, path, size, offset, fh):
        if (self._flag() or "").startswith("path:"):
            self._wait_if_all(path)
        elif self._stalls(offset + size):
            self._hold()
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


class WritableWithoutRename(StallingView):
    def _call(self, fn, *args):
        try:
            return fn(*args)
        except OSError as e:
            raise FuseOSError(e.errno)

    def open(self, path, flags):
        return self._call(os.open, self._path(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC) | os.O_CLOEXEC)

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._path(path), os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)

    def write(self, path, data, offset, fh):
        return self._call(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        return self._call(os.truncate, self._path(path) if fh is None else fh, length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        return self._call(os.fsync, fh)

    def unlink(self, path):
        return self._call(os.unlink, self._path(path))

    def chmod(self, path, mode):
        return self._call(os.chmod, self._path(path), mode)

    def utimens(self, path, times=None):
        return self._call(os.utime, self._path(path), times)

    def mkdir(self, path, mode):
        return self._call(os.mkdir, self._path(path), mode)

    def rename(self, old, new):
        raise FuseOSError(errno.EPERM)

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)


class Writable(WritableWithoutRename):
    def rename(self, old, new):
        return self._call(os.rename, self._path(old), self._path(new))

    def link(self, target, source):
        return self._call(os.link, self._path(source), self._path(target))


def main():
    kinds = {"--writable-without-rename": WritableWithoutRename, "--writable": Writable}
    writable = kinds.get(sys.argv[4]) if len(sys.argv) == 5 else None
    if len(sys.argv) != (5 if writable else 4):
        print(__doc__, file=sys.stderr)
        return 2
    root, mountpoint, flag = sys.argv[1:4]
    if not os.path.exists("/dev/fuse"):
        print("skipped: FUSE is not available (no /dev/fuse)", file=sys.stderr)
        return 77
    try:
        if writable:
            # Attributes are asked for every time: a conversion compares sizes and times of files it wrote.
            FUSE(writable(root, flag), mountpoint, foreground=True, nothreads=False, attr_timeout=0,
                 entry_timeout=0, negative_timeout=0)
        else:
            FUSE(StallingView(root, flag), mountpoint, foreground=True, ro=True, nothreads=False, direct_io=True,
                 entry_timeout=0, attr_timeout=0, negative_timeout=0)
    except RuntimeError as e:
        print(f"skipped: FUSE cannot be mounted here ({e})", file=sys.stderr)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
