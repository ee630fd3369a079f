"""Options naming the deliverable under test and the trees it was built from."""

import pathlib

import pytest


def pytest_addoption(parser):
    parser.addoption("--program", required=True, type=pathlib.Path)
    parser.addoption("--bits", type=int, choices=(32, 64))
    parser.addoption("--toolchain-id", choices=("GNU", "Clang"), help="CMake's id of the compiler that built it")
    parser.addoption("--project-version", help="the project's version, as the build states it")
    parser.addoption("--source-dir", type=pathlib.Path, required=True)
    parser.addoption("--binary-dir", type=pathlib.Path, required=True)
    parser.addoption("--cmake", default="cmake")
    parser.addoption("--define", action="append", default=[], help="NAME=VALUE of the build's cache")


@pytest.fixture(scope="session")
def option(pytestconfig):
    return pytestconfig.getoption
