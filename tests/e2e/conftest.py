"""Options that tell the end-to-end tests which built program to run, and how."""

import pathlib

import pytest

from program import Program


def pytest_addoption(parser):
    parser.addoption("--program", required=True, help="the built benchmark program")
    parser.addoption("--launcher", default=None, help="runs the program, e.g. wine")
    parser.addoption("--newline", choices=("lf", "crlf"), default="lf",
                     help="how the program's text output ends a line")
    parser.addoption("--strace", default=None, help="strace, to count the program's writes")


@pytest.fixture(scope="session")
def program(pytestconfig):
    return Program(
        path=str(pathlib.Path(pytestconfig.getoption("--program")).resolve()),
        launcher=pytestconfig.getoption("--launcher"),
        newline=b"\r\n" if pytestconfig.getoption("--newline") == "crlf" else b"\n",
    )


@pytest.fixture(scope="session")
def strace(pytestconfig):
    path = pytestconfig.getoption("--strace")
    if path is None:
        pytest.skip("needs strace (Debian's strace) to count writes")
    return path
