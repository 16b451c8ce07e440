#!/usr/bin/env python3
"""Checks that every import of the Python package tbrelax points down its layers.

The imports are read with ast, wherever they stand (a function's lazy import
runs too; only those under ``if TYPE_CHECKING:`` are left out). Each module
has a layer; a module may import modules of its own layer or of a lower one,
never of a higher one, and the imports between the package's modules must
have no cycle. The batch's worker task, and everything it imports (with the
packages around each module, whose __init__ runs first), must not reach the
command line nor argparse: Dask ships it to every worker.

Usage: check_python_layers.py [--root DIR] [--graph]
  --root DIR  the folder that holds the package (default: python/ of this tree)
  --graph     print the imports between layers
Exit status 1 when an import points up, a cycle exists, a module has no
layer, or the task reaches the command line.
"""
import argparse
import ast
import sys
from collections import Counter
from fnmatch import fnmatchcase
from pathlib import Path
from typing import Dict, List, Set, Tuple

PACKAGE = "tbrelax"

# From the bottom up: (layer, module names). A name with * is a pattern, for
# the modules that no layer names exactly (so the subcommands' pattern does
# not take main, which sits above them).
LAYERS: List[Tuple[str, Tuple[str, ...]]] = [
    ("compiled", ("tbrelax._core", "tbrelax._system", "tbrelax._process")),
    ("package", ("tbrelax",)),
    ("library face", ("tbrelax.ase", "tbrelax.steepest", "tbrelax.optimize",
                      "tbrelax.symmetry", "tbrelax.thermochemistry")),
    ("app base", ("tbrelax.app", "tbrelax.app.status", "tbrelax.app.console",
                  "tbrelax.app.files", "tbrelax.app.escape", "tbrelax.app.input_files")),
    ("chemistry", ("tbrelax.app.plain_xyz", "tbrelax.app.molfiles", "tbrelax.app.smiles",
                   "tbrelax.app.smiles_files", "tbrelax.app.conformers")),
    ("relaxation", ("tbrelax.app.relaxation",)),
    ("batch task", ("tbrelax.app.batch", "tbrelax.app.batch.task")),
    ("batch", ("tbrelax.app.batch.*",)),
    ("command line", ("tbrelax.app.cli", "tbrelax.app.cli.options", "tbrelax.app.cli.inputs",
                      "tbrelax.app.cli.outputs")),
    ("subcommands", ("tbrelax.app.cli.*",)),
    ("command line main", ("tbrelax.app.cli.main",)),
    ("entry points", ("tbrelax.__main__", "tbrelax.cli", "tbrelax.batch")),
]
# What Dask sends to the workers, and what it must never bring along.
TASK = "tbrelax.app.batch.task"
COMMAND_LINE = ("tbrelax.app.cli", "tbrelax.app.cli.*", "tbrelax.__main__", "tbrelax.cli")
FORBIDDEN_IN_TASK = ("argparse",)


def layer_of(module: str) -> int:
    """The rank of a module's layer (0 at the bottom); -1 for none."""
    for rank, (_, patterns) in enumerate(LAYERS):
        if module in patterns:
            return rank
    for rank, (_, patterns) in enumerate(LAYERS):
        if any("*" in p and fnmatchcase(module, p) for p in patterns):
            return rank
    return -1


def find_modules(root: Path) -> Dict[str, Path]:
    """Module name -> file of every module of the package below root (a
    compiled module counts by its .pyi stub)."""
    modules: Dict[str, Path] = {}
    for path in sorted((root / PACKAGE).rglob("*.py*")):
        if path.suffix not in (".py", ".pyi") or "__pycache__" in path.parts:
            continue
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        name = ".".join(parts)
        if path.suffix == ".py" or name not in modules:
            modules[name] = path
    return modules


def _type_checking_only(node: ast.AST) -> bool:
    if not isinstance(node, ast.If):
        return False
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def imports_of(module: str, path: Path, modules: Dict[str, Path]) -> List[Tuple[str, int]]:
    """(module imported, line) for every import that runs, resolved to the
    package's modules (`from . import x` is module x when there is one);
    other packages' modules by their top-level name."""
    if path.suffix == ".pyi":
        return []
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found: List[Tuple[str, int]] = []

    def visit(node: ast.AST) -> None:
        for child in ast.iter_child_nodes(node):
            if _type_checking_only(child):
                for rest in child.orelse:  # the else branch runs
                    visit_one(rest)
                continue
            visit_one(child)

    def visit_one(node: ast.AST) -> None:
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append((alias.name, node.lineno))
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - (node.level - 1)]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            for alias in node.names:
                sub = f"{target}.{alias.name}"
                found.append((sub if sub in modules else target, node.lineno))
        visit(node)

    visit(tree)
    return found


def parents(module: str) -> List[str]:
    parts = module.split(".")
    return [".".join(parts[:k]) for k in range(1, len(parts))]


def find_cycle(graph: Dict[str, Set[str]]) -> List[str]:
    """One cycle of the graph as a path a -> ... -> a, or [] when there is none."""
    state: Dict[str, int] = {}  # 1 on the current path, 2 done
    path: List[str] = []

    def walk(node: str) -> List[str]:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = walk(nxt)
                if cycle:
                    return cycle
        path.pop()
        state[node] = 2
        return []

    for node in sorted(graph):
        if node not in state:
            cycle = walk(node)
            if cycle:
                return cycle
    return []


def check(root: Path, graph_out: bool = False) -> List[str]:
    """The findings (empty when the package is in order)."""
    modules = find_modules(root)
    if not modules:
        return [f"no package {PACKAGE} below {root}"]
    bad: List[str] = []
    graph: Dict[str, Set[str]] = {m: set() for m in modules}
    external: Dict[str, Set[str]] = {m: set() for m in modules}
    edges: Counter = Counter()
    for module, path in modules.items():
        rank = layer_of(module)
        if rank < 0:
            bad.append(f"{path}: module {module} has no layer")
            continue
        for target, line in imports_of(module, path, modules):
            if target.split(".")[0] != PACKAGE:
                external[module].add(target.split(".")[0])
                continue
            if target not in modules:
                bad.append(f"{path}:{line}: {module} imports {target}, which does not exist")
                continue
            if target == module:
                continue
            graph[module].add(target)
            to = layer_of(target)
            if to >= 0 and to != rank:
                edges[(LAYERS[rank][0], LAYERS[to][0])] += 1
            if to > rank:
                bad.append(f"{path}:{line}: {module} ({LAYERS[rank][0]}) imports {target} "
                           f"({LAYERS[to][0]}, a higher layer)")
    cycle = find_cycle(graph)
    if cycle:
        bad.append(f"an import cycle: {' -> '.join(cycle)}")
    if TASK in modules:
        bad += _check_task(modules, graph, external)
    else:
        bad.append(f"no module {TASK}: the batch's worker task has moved; update TASK")
    if graph_out:
        rank = {name: k for k, (name, _) in enumerate(LAYERS)}
        for (a, b), k in sorted(edges.items(), key=lambda e: (rank[e[0][0]], rank[e[0][1]])):
            print(f"{a} -> {b}  ({k})")
    return bad


def _check_task(modules: Dict[str, Path], graph: Dict[str, Set[str]],
                external: Dict[str, Set[str]]) -> List[str]:
    """What the task brings along when a worker imports it: its imports,
    theirs, and the packages of each (their __init__ runs first)."""
    seen: Dict[str, str] = {TASK: ""}  # module -> the module that brought it
    todo = [TASK]
    while todo:
        m = todo.pop()
        for nxt in sorted(graph.get(m, set()) | {p for p in parents(m) if p in modules}):
            if nxt not in seen:
                seen[nxt] = m
                todo.append(nxt)

    def chain(m: str) -> str:
        links = [m]
        while seen[links[-1]]:
            links.append(seen[links[-1]])
        return " <- ".join(links)

    def command_line(m: str) -> bool:
        return any(fnmatchcase(m, p) for p in COMMAND_LINE)

    # Where the path first enters the command line; what that brings is its own.
    bad = []
    for m in sorted(seen):
        if command_line(m):
            if not command_line(seen[m]):
                bad.append(f"the batch task reaches the command line: {chain(m)}")
            continue
        for name in sorted(external.get(m, set()) & set(FORBIDDEN_IN_TASK)):
            bad.append(f"the batch task reaches {name}: {chain(m)} imports it")
    return bad


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--root", type=Path,
                        default=Path(__file__).resolve().parent.parent / "python")
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    bad = check(args.root, args.graph)
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
