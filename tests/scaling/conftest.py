"""Options naming a native build of the program and the same build of half its passes."""

import pathlib

import pytest


def pytest_addoption(parser):
    parser.addoption("--program", required=True, type=pathlib.Path)
    parser.addoption("--half", required=True, type=pathlib.Path)
    parser.addoption("--passes", required=True, type=int)


@pytest.fixture(scope="session")
def builds(pytestconfig):
    return pytestconfig.getoption("--program"), pytestconfig.getoption("--half"), pytestconfig.getoption("--passes")
