"""A comparison's folder and its own files, which the runner never trusts to be what it
left: each is opened without following a symlink and must be a regular file of one link
(a hard link would make two folders one journal), and a new one is created exclusively, so
that a file a stranger put in the folder is refused, never written through."""

import errno
import os
import stat
from collections.abc import Iterable
from pathlib import Path

from ..base import errors
from ..system import procfs
from ..system.files import kind_of

# File systems where a folder is not a folder: a mkdir in the cgroup file system makes a
# cgroup, and the kernel's own trees take no files.
NOT_FOR_FILES = ("cgroup2", "cgroup", "proc", "sysfs", "devtmpfs", "debugfs", "tracefs", "securityfs")


def check_file(path: Path, found: os.stat_result):
    """A file of the folder must be a regular file that no other name shares."""
    if not stat.S_ISREG(found.st_mode):
        raise errors.StrangeFile(path, kind_of(found.st_mode))
    if found.st_nlink != 1:
        raise errors.StrangeFile(path, f"a hard link, one of {found.st_nlink} names of one file")


def check_own(fd: int, path: Path):
    check_file(path, os.fstat(fd))


def open_regular(path: Path, flags: int, mode: int = 0o644, own: bool = False) -> int:
    """Opens a regular file, never through a symlink and never waiting; raises StrangeFile
    for anything else (with `own`, for one of the folder's own files, also for a file of
    more names than one), OSError as the system says."""
    try:
        # Not blocking: opening a FIFO would wait for a writer (or a reader), and it is
        # refused anyway.
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, mode)
    except OSError as error:
        if error.errno == errno.ELOOP:  # the name is a symlink
            raise errors.StrangeFile(path, "a symlink") from None
        if error.errno == errno.ENXIO:  # a FIFO with no reader, opened to write
            raise errors.StrangeFile(path, "a FIFO") from None
        if error.errno == errno.EISDIR:
            raise errors.StrangeFile(path, "a folder") from None
        raise
    try:
        found = os.fstat(fd)
        if own:
            check_file(path, found)
        elif not stat.S_ISREG(found.st_mode):
            raise errors.StrangeFile(path, kind_of(found.st_mode))
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_own(path: Path, flags: int, mode: int = 0o644) -> int:
    """Opens one of the folder's own files, never through a symlink; raises StrangeFile for
    one that is not a regular file of its own, OSError as the system says."""
    return open_regular(path, flags, mode, own=True)


def not_private(folder: Path, fd: int) -> str | None:
    """Why the open file in the folder could have been written by another user, or None
    where only this user could have: the file is this user's, and so is the folder, which
    no other user may write (where another may, they could have put the file there)."""
    mine = os.geteuid()
    found = os.fstat(fd)
    if found.st_uid != mine:
        return f"the file belongs to another user (uid {found.st_uid})"
    try:
        there = os.stat(folder)
    except OSError as error:
        return f"its folder cannot be looked at ({error.strerror})"
    if there.st_uid != mine:
        return f"its folder belongs to another user (uid {there.st_uid})"
    if there.st_mode & 0o002 or (there.st_mode & 0o020 and there.st_gid != os.getegid()):
        return "other users may write its folder"
    return None


def check_names(folder: Path, names: Iterable[str]):
    """Refuses a folder where a name the runner writes is a symlink, or anything but a
    regular file, naming it."""
    for name in names:
        path = folder / name
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise errors.OutUnwritable(folder, error.strerror) from None
        check_file(path, found)


def prepare(folder: Path) -> Path:
    """The output folder of a new comparison, made if need be."""
    if os.path.islink(folder) and not folder.exists():
        raise errors.OutDanglingLink(folder, os.readlink(folder))
    kind = procfs.file_system_of(folder)
    if kind in NOT_FOR_FILES:
        raise errors.OutNotForFiles(folder, kind)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise errors.OutIsAFile(folder) from None
    except NotADirectoryError:
        raise errors.OutInsideAFile(folder) from None
    except OSError as error:
        raise errors.OutUnwritable(folder, error.strerror) from None
    if not folder.is_dir():
        raise errors.OutIsAFile(folder)
    return folder


# What tells a folder of saved merges from a user's own: a merge writes it first. A folder
# of a comparison is told by its journal.
MARKER = ".sieve-bench-merge"


def marked(folder: Path) -> bool:
    """Whether the folder bears the marker as the runner writes it: a regular file of this
    user's, looked at without following a link (another user's folder may hold a link of
    that name, or a marker of theirs)."""
    try:
        found = os.lstat(folder / MARKER)
    except OSError:
        return False
    return stat.S_ISREG(found.st_mode) and found.st_uid == os.geteuid()


def mark(folder: Path):
    """Puts the marker in the folder, never through a link."""
    os.close(open_own(folder / MARKER, os.O_WRONLY | os.O_CREAT))


def check_ours(folder: Path, ours: Iterable[str], overwrite: bool):
    """Refuses to write in a folder that holds anything but `ours` (what a runner leaves
    that holds no one's work: a lock) unless it bears the marker, or the user said
    --overwrite: a file of the name of an export could be the user's own (a report.md of
    theirs, say), and would be replaced."""
    if overwrite:
        return
    try:
        names = os.listdir(folder)
    except OSError as error:
        raise errors.OutUnwritable(folder, error.strerror) from None
    if MARKER in names and marked(folder):
        return
    others = sorted(set(names) - set(ours))
    if others:
        raise errors.OutHoldsOthers(folder, tuple(others[:3]), len(others))


def writable(folder: Path) -> bool:
    return os.access(folder, os.W_OK | os.X_OK)
