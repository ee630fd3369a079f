"""Options naming the build tree whose placement variants are checked, and its objdump."""


def pytest_addoption(parser):
    parser.addoption("--program", required=True, help="the program as delivered")
    parser.addoption("--binary-dir", required=True, help="the build tree, whose build-info.json lists the variants")
    parser.addoption("--objdump", required=True, help="an objdump that reads the program's format")
