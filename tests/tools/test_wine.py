"""The Wine server of a prefix that two comparisons share: the one that ends first leaves it
running for the other, whose Windows runs would otherwise fail mid-run (exit status 1,
half their output), and the last one shuts it down."""

import os
import shutil
import stat
import subprocess

import pytest

from comparison.base import errors
from comparison.running import wine


@pytest.fixture
def fake_wine(tmp_path, monkeypatch):
    """wine and wineserver that only write down how they were called."""
    log = tmp_path / "calls"
    for name in ("wine", "wineserver"):
        path = tmp_path / "bin" / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(f"#!/bin/sh\necho {name} \"$@\" >> {log}\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setattr(shutil, "which", lambda name: str(tmp_path / "bin" / name))
    return lambda: log.read_text().splitlines() if log.exists() else []


def test_the_server_is_shut_down_by_the_last_comparison_to_end(fake_wine, tmp_path):
    prefix = tmp_path / "prefix"
    with wine.session(prefix):
        with wine.session(prefix):
            pass
        assert "wineserver --kill" not in fake_wine(), "shut down under another comparison's runs"
    assert fake_wine().count("wineserver --kill") == 1


def test_a_prefix_whose_users_file_is_a_strangers_link_is_refused(fake_wine, tmp_path):
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    os.symlink(tmp_path / "elsewhere", prefix / wine.USERS)
    with pytest.raises(errors.WineDidNotStart):
        with wine.session(prefix):
            pass
    assert not (tmp_path / "elsewhere").exists()


def test_a_prefix_held_by_another_ends_the_wait_saying_who(tmp_path):
    """Only the users file's owner may open it (whoever can read a file can lock it); a
    lock held past a shutdown's time is named and refused, never waited on for good."""
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    fd = wine.users(prefix)
    os.close(fd)
    assert stat.S_IMODE(os.stat(prefix / wine.USERS).st_mode) == 0o600
    holder = subprocess.Popen(["/usr/bin/python3", "-c", (
        "import fcntl, os, sys, time; fd = os.open(sys.argv[1], os.O_RDONLY); fcntl.flock(fd, fcntl.LOCK_EX); "
        "print('held', flush=True); time.sleep(60)"), str(prefix / wine.USERS)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        said = []
        with pytest.raises(errors.WineUsersHeld) as refused:
            wine.users(prefix, wait_s=2.5, say=said.append)
        assert refused.value.holder is None or refused.value.holder.startswith(f"{holder.pid} ")
        assert [type(n) for n in said] == [errors.WineUsersWait]
    finally:
        holder.kill()
        holder.wait()
