"""What a file is: what one that should be a regular one is instead, as a message names it
(shared by the comparison's folder and the processors' claims, where anyone may put
anything), and a file's checksum (by which a program's build is known, run and kept)."""

import hashlib
import stat
from pathlib import Path

KINDS = ((stat.S_ISLNK, "a symlink"), (stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
         (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))


def kind_of(mode: int) -> str:
    for test, name in KINDS:
        if test(mode):
            return name
    return "not a regular file"


def sha256(path: Path) -> str:
    """A file's SHA-256, read in blocks."""
    with open(path, "rb") as opened:
        return hashlib.file_digest(opened, "sha256").hexdigest()
