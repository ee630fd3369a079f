"""Options naming the instrumented build of the program that the workload test runs."""

import pathlib

import pytest


def pytest_addoption(parser):
    parser.addoption("--program", required=True, type=pathlib.Path)


@pytest.fixture(scope="session")
def program(pytestconfig):
    return pytestconfig.getoption("--program")
