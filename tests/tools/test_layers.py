"""The runner's layers as docs/architecture.md's table gives them, held against every
import of the package: an import the table does not allow fails, naming its file and
line, as does any circle of imports."""

import ast
import graphlib
import re

import pytest

from conftest import TOOLS

PACKAGE = TOOLS / "comparison"
TABLE = TOOLS.parent / "docs" / "architecture.md"


def layers(text: str) -> tuple[dict[str, str], dict[str, set[str]]]:
    """The table's rows: which layer each listed module or folder is in, and what each
    layer may import (its own modules besides)."""
    section = text.split("## The layers\n", 1)[1].split("\n## ", 1)[0]
    where, allowed = {}, {}
    for row in section.splitlines():
        cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
        if not row.startswith("|") or len(cells) != 4 or cells[0] in ("layer", "---"):
            continue
        layer, modules, _, may = cells
        for module in re.findall(r"`([^`]+)`", modules):
            where[module] = layer
        allowed[layer] = {layer, *filter(None, (name.strip() for name in may.split(",")))}
    return where, allowed


def layer_of(path: str, where: dict[str, str]) -> str | None:
    """A module's layer: its own row where it has one, else its folder's."""
    if path in where:
        return where[path]
    parts = path.split("/")
    return next((where[f"{'/'.join(parts[:n])}/"] for n in range(len(parts) - 1, 0, -1)
                 if f"{'/'.join(parts[:n])}/" in where), None)


def module_path(dotted: str) -> str | None:
    """comparison.a.b as the file it names, relative to the package, where it is one."""
    if not dotted.startswith("comparison"):
        return None
    parts = dotted.split(".")[1:]
    for candidate in ("/".join(parts) + ".py", "/".join(parts + ["__init__.py"])):
        if (PACKAGE / candidate).is_file():
            return candidate
    return None


def imports(path, text: str):
    """Each module of the package (or a study) that a file holding `text` imports, with the
    line: `from . import x` names x where x is a module, the package otherwise."""
    package = ["comparison", *path.relative_to(PACKAGE).parent.parts]
    for node in ast.walk(ast.parse(text, str(path))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = ".".join(package[:len(package) - node.level + 1] + [node.module or ""]).strip(".") \
                if node.level else node.module or ""
            targets = [f"{base}.{alias.name}" if module_path(f"{base}.{alias.name}") else base for alias in node.names]
        else:
            continue
        for target in targets:
            if target.split(".")[0] in ("comparison", "studies", "programs"):
                yield target, node.lineno


def graph():
    return {str(path.relative_to(PACKAGE)): list(imports(path, path.read_text())) for path in sorted(PACKAGE.rglob("*.py"))}


def against(table_text: str, edges) -> list[str]:
    where, allowed = layers(table_text)
    wrong = []
    for path, targets in edges.items():
        mine = layer_of(path, where)
        if mine is None:
            wrong.append(f"{path}: in no layer of the table")
            continue
        for target, line in targets:
            theirs = layer_of(module_path(target) or "", where) if target.startswith("comparison.") else \
                where.get("../programs.py") if target.split(".")[0] == "programs" else None
            if theirs is None or theirs not in allowed[mine]:
                wrong.append(f"{path}:{line}: the {mine} layer imports {target} ({theirs or 'not the runtime'})")
    return wrong


def test_every_import_of_the_package_is_one_its_layer_may_make():
    assert against(TABLE.read_text(), graph()) == []


def test_the_package_holds_no_circle_of_imports():
    edges = {path: {module_path(t) for t, _ in targets if module_path(t) not in (None, path)}
             for path, targets in graph().items()}
    try:
        list(graphlib.TopologicalSorter(edges).static_order())
    except graphlib.CycleError as circle:
        pytest.fail(f"a circle of imports: {' -> '.join(circle.args[1])}")


def folder_of(path: str) -> str:
    return path.rsplit("/", 1)[0] if "/" in path else "(the package)"


def test_the_folders_hold_no_circle_of_imports():
    """Each folder one layer: the folders' imports, drawn as a graph, have no circle, so that
    the picture of the folders is the table's."""
    edges: dict[str, set[str]] = {}
    for path, targets in graph().items():
        mine = folder_of(path)
        edges.setdefault(mine, set())
        edges[mine] |= {folder_of(module_path(t)) for t, _ in targets
                        if module_path(t) is not None and folder_of(module_path(t)) != mine}
    try:
        list(graphlib.TopologicalSorter(edges).static_order())
    except graphlib.CycleError as circle:
        pytest.fail(f"a circle of folders: {' -> '.join(circle.args[1])}")


@pytest.mark.parametrize("path, planted, found", [
    ("deciding/stats.py", "from ..running import checks", "deciding/stats.py:1: the deciding layer imports "
                                                            "comparison.running.checks (running)"),
    ("running/checks.py", "from ..presenting import report", "running/checks.py:1: the running layer imports "
                                                               "comparison.presenting.report (presenting)"),
    ("base/errors.py", "from ..presenting import messages", "base/errors.py:1: the base layer imports "
                                                             "comparison.presenting.messages (presenting)"),
    ("records/lock.py", "from ..running import containment", "records/lock.py:1: the storage layer imports "
                                                               "comparison.running.containment (running)"),
    ("presenting/report.py", "from .exports import chart", "presenting/report.py:1: the presenting layer imports "
                                                           "comparison.presenting.exports.chart (exports)"),
    ("system/procfs.py", "import programs", None),
    ("cli.py", "import studies.calibration", "cli.py:1: the application layer imports studies.calibration "
                                             "(not the runtime)"),
])
def test_an_import_against_the_table_is_named_by_file_and_line(path, planted, found):
    edges = graph()
    source = PACKAGE / path
    edges[path] = list(imports(source, planted + "\n" + source.read_text()))
    wrong = against(TABLE.read_text(), edges)
    if found is None:  # the list of programs is the base's, read by any layer
        assert not [w for w in wrong if w.startswith(path)], wrong
    else:
        assert found in wrong
