"""The history: every comparison recorded, kept in one SQLite file (Python's own sqlite3;
no server to start), and the compared builds kept beside it by content.

The file is marked as this runner's (application_id) and versioned (user_version), so that
a foreign SQLite file, a store of a newer runner, and a file that is not SQLite at all are
each refused in one line naming it. Writes go in one transaction each, in WAL mode and
waiting for each other, so that two comparisons ending at once are both kept. A
comparison is one row by its identity: recorded again (a resume, a --report), it replaces
its own row and its runs.

The schema's history:
  1: comparisons (one a comparison: its identity, folder, end, machine and settings
     records, reference, precision), programs (each program's record), ratios (KeptRatio's
     columns), runs (each run's record, so that any figure can be made again) and builds
     (each build kept beside the store: its checksum, name and file)."""

import dataclasses
import json
import os
import secrets
import sqlite3
from pathlib import Path

from ..base import errors
from ..system import files
from ..base import fields
from ..base.kept import KeptComparison, KeptRatio
from ..base.model import Machine

APPLICATION_ID = 0x53425348  # "SBSH": tells this runner's store from any other SQLite file
SCHEMA = 1
WAIT_S = 60  # for another comparison's write to end

# Each step takes a store from the version before it to its own.
MIGRATIONS = {
    1: """
        CREATE TABLE comparisons (id INTEGER PRIMARY KEY, identity TEXT UNIQUE NOT NULL, folder TEXT NOT NULL,
            recorded TEXT NOT NULL, ended TEXT, complete INTEGER NOT NULL, machine_kind TEXT NOT NULL,
            machine TEXT NOT NULL, settings TEXT NOT NULL, reference TEXT, precision REAL NOT NULL);
        CREATE TABLE programs (comparison INTEGER NOT NULL REFERENCES comparisons(id) ON DELETE CASCADE,
            name TEXT NOT NULL, sha256 TEXT, build TEXT, record TEXT NOT NULL);
        CREATE TABLE ratios (comparison INTEGER NOT NULL REFERENCES comparisons(id) ON DELETE CASCADE,
            program TEXT NOT NULL, sha256 TEXT, against TEXT NOT NULL, against_sha256 TEXT, value REAL NOT NULL,
            low REAL, high REAL, rounds INTEGER NOT NULL, verdict TEXT, step INTEGER NOT NULL);
        CREATE TABLE runs (comparison INTEGER NOT NULL REFERENCES comparisons(id) ON DELETE CASCADE,
            record TEXT NOT NULL);
        CREATE TABLE builds (sha256 TEXT PRIMARY KEY, name TEXT NOT NULL, file TEXT NOT NULL, kept TEXT NOT NULL);
        CREATE INDEX programs_by_name ON programs (name);
        CREATE INDEX ratios_by_comparison ON ratios (comparison);
        CREATE INDEX runs_by_comparison ON runs (comparison);
    """,
}


def problem(path: Path, error: Exception) -> errors.HistoryUnreadable:
    return errors.HistoryUnreadable(path, str(error) or type(error).__name__)


class Store:
    """An open store. `create`: a missing file is made a new, empty store (to record into);
    else it must be there (to read)."""

    def __init__(self, path: Path, create: bool = False):
        self.path = path
        if os.path.lexists(path) and not path.is_file():
            raise errors.HistoryUnreadable(path, "it is not a regular file")
        if not create and not path.is_file():
            raise errors.HistoryUnreadable(path, "no such file")
        try:
            if create:
                path.parent.mkdir(parents=True, exist_ok=True)
            self.db = sqlite3.connect(path, timeout=WAIT_S, isolation_level=None)
        except (OSError, sqlite3.Error) as error:
            raise problem(path, error) from None
        try:
            self.db.execute("PRAGMA foreign_keys = ON")
            self.prepare()
        except sqlite3.Error as error:
            self.db.close()
            raise problem(path, error) from None
        except BaseException:
            self.db.close()
            raise

    def prepare(self):
        """Checks what the file is, and brings an older store to this version."""
        found = self.db.execute("PRAGMA application_id").fetchone()[0]
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        tables = self.db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        if found != APPLICATION_ID and (tables or version):
            raise errors.HistoryForeign(self.path)
        if version > SCHEMA:
            raise errors.HistoryNewer(self.path, version, SCHEMA)
        if self.db.execute("PRAGMA quick_check").fetchone()[0] != "ok":
            raise errors.HistoryUnreadable(self.path, "SQLite finds it damaged")
        if version == SCHEMA:
            return
        self.db.execute("PRAGMA journal_mode = WAL")
        self.db.execute("BEGIN IMMEDIATE")
        try:
            # Read again inside the transaction: another comparison may have just made it.
            version = self.db.execute("PRAGMA user_version").fetchone()[0]
            for step in range(version + 1, SCHEMA + 1):
                for statement in MIGRATIONS[step].split(";"):
                    if statement.strip():
                        self.db.execute(statement)
            self.db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
            self.db.execute(f"PRAGMA user_version = {SCHEMA}")
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def close(self):
        self.db.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def record(self, kept: KeptComparison, settings: dict, programs: list[dict], runs: list[dict],
               recorded: str) -> bool:
        """Keeps the comparison, in place of its own earlier row where it has one; whether it
        was new. Raises HistoryUnwritable where the store cannot take it (a full disk)."""
        try:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                old = self.db.execute("SELECT id FROM comparisons WHERE identity = ?", (kept.identity,)).fetchone()
                if old is not None:
                    self.db.execute("DELETE FROM comparisons WHERE id = ?", old)
                row = self.db.execute(
                    "INSERT INTO comparisons (identity, folder, recorded, ended, complete, machine_kind, machine, "
                    "settings, reference, precision) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (kept.identity, kept.folder, recorded, kept.ended, int(kept.complete), kept.machine_kind,
                     json.dumps(kept.machine.to_record()), json.dumps(settings), kept.reference,
                     kept.precision)).lastrowid
                self.db.executemany("INSERT INTO programs VALUES (?, ?, ?, ?, ?)",
                                    [(row, p["name"], p["sha256"], json.dumps(p["build"]), json.dumps(p))
                                     for p in programs])
                self.db.executemany(f"INSERT INTO ratios VALUES (?, {', '.join('?' * len(KeptRatio.COLUMNS))})",
                                    [(row, *r.to_record().values()) for r in kept.ratios])
                self.db.executemany("INSERT INTO runs VALUES (?, ?)", [(row, json.dumps(r)) for r in runs])
                self.db.execute("COMMIT")
            except BaseException:
                if self.db.in_transaction:
                    self.db.execute("ROLLBACK")
                raise
        except sqlite3.Error as error:
            raise errors.HistoryUnwritable(self.path, str(error)) from None
        return old is None

    def comparisons(self) -> list[KeptComparison]:
        """Every comparison kept, in the order their runs ended. A row the reader cannot take
        (the file was edited by hand) raises HistoryUnreadable, naming it."""
        try:
            rows = self.db.execute("SELECT id, identity, folder, ended, complete, machine, reference, precision "
                                   "FROM comparisons ORDER BY ended, id").fetchall()
            found = []
            for number, identity, folder, ended, complete, machine, reference, precision in rows:
                builds = tuple((name, sha, json.loads(build)) for name, sha, build in self.db.execute(
                    "SELECT name, sha256, build FROM programs WHERE comparison = ? ORDER BY rowid", (number,)))
                columns = ", ".join(KeptRatio.COLUMNS)
                ratios = tuple(KeptRatio.from_record(dict(zip(KeptRatio.COLUMNS, r))) for r in self.db.execute(
                    f"SELECT {columns} FROM ratios WHERE comparison = ? ORDER BY rowid", (number,)))
                found.append(KeptComparison(identity, folder, ended, bool(complete),
                                            Machine.from_record(json.loads(machine)), reference, precision, builds,
                                            ratios))
            return found
        except (sqlite3.Error, ValueError, TypeError, AttributeError, KeyError, RecursionError, fields.BadField,
                errors.ComparisonError) as error:
            # A row the records refuse: the file was written by something else than a runner.
            raise problem(self.path, error) from None

    def runs(self, identity: str) -> list[dict]:
        """A kept comparison's runs, as their records."""
        return [json.loads(r) for (r,) in self.db.execute(
            "SELECT runs.record FROM runs JOIN comparisons ON comparisons.id = runs.comparison "
            "WHERE identity = ? ORDER BY runs.rowid", (identity,))]

    def keep_build(self, sha256: str, name: str, file: str, kept: str):
        try:
            self.db.execute("INSERT OR IGNORE INTO builds VALUES (?, ?, ?, ?)", (sha256, name, file, kept))
        except sqlite3.Error as error:
            raise errors.HistoryUnwritable(self.path, str(error)) from None

    def last_build(self, name: str) -> "LastBuild | None":
        """The build of that name the latest comparison kept ran, where one is kept."""
        try:
            row = self.db.execute(
                "SELECT programs.sha256, programs.record, comparisons.ended, builds.file FROM programs "
                "JOIN comparisons ON comparisons.id = programs.comparison JOIN builds ON builds.sha256 = programs.sha256 "
                "WHERE programs.name = ? ORDER BY comparisons.ended DESC, comparisons.id DESC LIMIT 1",
                (name,)).fetchone()
            if row is None:
                return None
            sha, record, ended, file = row
            return LastBuild(name, sha, json.loads(record), ended, str(file))
        except (sqlite3.Error, ValueError, RecursionError) as error:
            raise problem(self.path, error) from None


@dataclasses.dataclass(frozen=True)
class LastBuild:
    name: str
    sha256: str
    program: dict  # its Program record, as that comparison ran it
    ended: str | None
    file: str  # its file's name


def builds_folder(store: Path) -> Path:
    """Where the store's builds are kept, by content: <store>.d/<sha256>/<its file's name>."""
    return store.with_name(store.name + ".d")


def keep_file(store: Path, source: Path, sha256: str) -> Path:
    """The program's file kept beside the store (copied aside and renamed into place, so that
    a reader never finds half of one); where it is kept already, that one. Two keeping it
    at once each rename a whole copy of the same bytes into place."""
    folder = builds_folder(store) / sha256
    target = folder / source.name
    if kept_file(store, sha256, source.name) is not None:
        return target
    folder.mkdir(parents=True, exist_ok=True)
    # A name of this copy's own: two comparisons ending at once may keep one build, and
    # one must never remove the other's copy under it.
    aside = folder / f".{source.name}.{os.getpid()}.{secrets.token_hex(4)}.part"
    try:
        fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o755)
        with os.fdopen(fd, "wb") as written, open(source, "rb") as read:
            while block := read.read(1 << 20):
                written.write(block)
        if files.sha256(aside) != sha256:
            raise OSError(f"{source} changed while it was copied")
        os.replace(aside, target)
    except BaseException:
        aside.unlink(missing_ok=True)
        raise
    return target


def kept_file(store: Path, sha256: str, file: str) -> Path | None:
    """A kept build's file, where it is there and still holds the bytes it was kept for: the
    folder may have been written by anyone since, and what runs is held to its checksum."""
    path = builds_folder(store) / sha256 / file
    if "/" in file or path.is_symlink() or not path.is_file():
        return None
    try:
        return path if files.sha256(path) == sha256 else None
    except OSError:
        return None
