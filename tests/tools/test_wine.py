"""The Wine server of a prefix that two comparisons share: the one that ends first leaves it
running for the other, whose Windows runs would otherwise fail mid-run (exit status 1,
half their output), and the last one shuts it down."""

import os
import shutil
import stat

import pytest

from comparison import errors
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
    with wine.session(prefix, None):
        with wine.session(prefix, None):
            pass
        assert "wineserver --kill" not in fake_wine(), "shut down under another comparison's runs"
    assert fake_wine().count("wineserver --kill") == 1


def test_a_prefix_whose_users_file_is_a_strangers_link_is_refused(fake_wine, tmp_path):
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    os.symlink(tmp_path / "elsewhere", prefix / wine.USERS)
    with pytest.raises(errors.WineDidNotStart):
        with wine.session(prefix, None):
            pass
    assert not (tmp_path / "elsewhere").exists()
