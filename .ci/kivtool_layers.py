"""kivtool's layers, and the check that its modules keep to them.

LAYERS is the rule, read from the bottom up: a module may import modules of
its own layer and of the layers below it, never of a layer above; and no
modules may import each other round in a circle, in one layer or across
several. Every import counts: at the top of a module and inside a function
alike (a function-level import is only a later one), and `from kivtool import
x` imports the module kivtool.x when there is one. An entry names a module,
or a package with everything beneath it; "kivtool" is the package's own
__init__ alone. A module that no entry names is a fault too: a new module
takes its place in the table.

The check also refuses a write through `kivtool.files.replace_file` outside
RAW_WRITERS, and any source file under kivtool/ and src/ (Python,
JavaScript, C++ sources and headers) of more than MAX_LINES lines.

Run from the repository root: python .ci/kivtool_layers.py
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path
from typing import Dict, List, Optional, Set, Tuple

LAYERS: List[Tuple[str, List[str]]] = [
    # The native module, text made safe to show, the package itself (its version).
    ("bottom", ["kivtool._core", "kivtool.text", "kivtool"]),
    # Services over the system: memory, files and their replacement, progress.
    ("services", ["kivtool.memory", "kivtool.files", "kivtool.write_failure", "kivtool.progress"]),
    # One animation file, loaded, and why a load failed; one palette file,
    # opened; a palette's colours looked up.
    ("model", ["kivtool.animation", "kivtool.load_error", "kivtool.palette_file", "kivtool.palette_index"]),
    # The outside formats: images, sheets, palettes.
    ("formats", ["kivtool.formats"]),
    # Which files a command may write over, known by their content.
    ("overwrite", ["kivtool.overwrite"]),
    # The work: each job the commands ask for.
    (
        "work",
        [
            "kivtool.export",
            "kivtool.importing",
            "kivtool.recolour",
            "kivtool.check",
            "kivtool.palette_convert",
            "kivtool.image_palette",
            "kivtool.batch",
            "kivtool.worker_start",
            "kivtool.sample",
            "kivtool.view",
        ],
    ),
    # Argument parsing and wording, one module per verb.
    ("commands", ["kivtool.commands"]),
    # The command line's entry points.
    ("entry", ["kivtool.cli", "kivtool.__main__"]),
]

# The modules that may replace a file through `kivtool.files.replace_file`
# itself. Every other write goes through `kivtool.overwrite.replace_file`,
# which first checks what the output may replace: a writer that bypassed it
# would write over an input, or a file of another kind, without a word.
RAW_WRITERS = {"kivtool.overwrite", "kivtool.view.source"}

MAX_LINES = 400
SOURCE_SUFFIXES = {".py", ".js", ".cpp", ".h", ".c", ".hpp", ".cc"}


def module_names(package: Path) -> Dict[str, Path]:
    """Every module of the package under `package`, by its dotted name."""
    names = {}
    for path in sorted(package.rglob("*.py")):
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join(parts)] = path
    return names


def layer_of(module: str) -> Optional[int]:
    """The index in LAYERS of the entry naming `module`, the longest first."""
    best: Optional[Tuple[int, int]] = None
    for index, (_, entries) in enumerate(LAYERS):
        for entry in entries:
            covers = module == entry if entry == "kivtool" else module == entry or module.startswith(entry + ".")
            if covers and (best is None or len(entry) > best[0]):
                best = (len(entry), index)
    return best[1] if best is not None else None


class Import:
    __slots__ = ("target", "line", "in_function")

    def __init__(self, target: str, line: int, in_function: bool) -> None:
        self.target = target
        self.line = line
        self.in_function = in_function


def imports_of(module: str, path: Path, known: Set[str]) -> List[Import]:
    """The kivtool modules `module` imports: a name imported from a package
    is the module of that name when there is one, else the package."""
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found: List[Import] = []

    def visit(node: ast.AST, in_function: bool) -> None:
        for child in ast.iter_child_nodes(node):
            inside = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            if isinstance(child, ast.Import):
                for alias in child.names:
                    add(alias.name, child.lineno, inside)
            elif isinstance(child, ast.ImportFrom):
                base = child.module or ""
                if child.level:
                    anchor = package.split(".")
                    anchor = anchor[: len(anchor) - (child.level - 1)]
                    base = ".".join(anchor + ([base] if base else []))
                for alias in child.names:
                    name = f"{base}.{alias.name}"
                    add(name if name in known else base, child.lineno, inside)
            visit(child, inside)

    def add(name: str, line: int, in_function: bool) -> None:
        if name == "kivtool" or name.startswith("kivtool."):
            # `import kivtool.x.y` imports the deepest module named.
            while name not in known and "." in name and name != "kivtool._core":
                name = name.rpartition(".")[0]
            found.append(Import(name, line, in_function))

    visit(tree, False)
    # One per target and line: `from kivtool.x import a, b` names x once.
    unique = {(item.target, item.line): item for item in found}
    return list(unique.values())


def circles(graph: Dict[str, Set[str]]) -> List[Tuple[List[str], List[str]]]:
    """One circle through each group of modules that import each other
    round (Tarjan's strongly connected components, then a shortest path
    back to the group's first module), with the group's other members."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    on_stack: Set[str] = set()
    groups: List[List[str]] = []

    def connect(node: str) -> None:
        # Iterative, so that a long chain of imports cannot exhaust the stack.
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        while work:
            current, following = work[-1]
            step = next(following, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(graph.get(step, ())))))
                elif step in on_stack:
                    low[current] = min(low[current], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[current])
            if low[current] == index[current]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == current:
                        break
                if len(group) > 1 or current in graph.get(current, ()):
                    groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            connect(node)
    found = []
    for group in groups:
        members = set(group)
        start = group[0]
        # Breadth first from start's imports back to start, within the group.
        paths = {start: [start]}
        queue = [start]
        circle = None
        while queue and circle is None:
            current = queue.pop(0)
            for step in sorted(graph.get(current, ())):
                if step == start:
                    circle = paths[current] + [start]
                    break
                if step in members and step not in paths:
                    paths[step] = paths[current] + [step]
                    queue.append(step)
        found.append((circle or group, sorted(members - set(circle or group))))
    return sorted(found)


def layer_faults(root: Path) -> List[str]:
    modules = module_names(root / "kivtool")
    known = set(modules) | {"kivtool._core"}
    faults = []
    graph: Dict[str, Set[str]] = {}
    for module, path in modules.items():
        shown = path.relative_to(root)
        own = layer_of(module)
        if own is None:
            faults.append(f"{shown}: {module} is in no layer of kivtool; give it one in .ci/kivtool_layers.py")
            continue
        for imported in imports_of(module, path, known):
            if imported.target == module:
                continue
            graph.setdefault(module, set()).add(imported.target)
            target_layer = layer_of(imported.target)
            if target_layer is not None and target_layer > own:
                where = "inside a function" if imported.in_function else "at module level"
                faults.append(
                    f"{shown}:{imported.line}: {module} ({LAYERS[own][0]}) imports {imported.target} "
                    f"({LAYERS[target_layer][0]}), a layer above its own ({where})"
                )
    for circle, others in circles(graph):
        also = f" (and in circles with them: {', '.join(others)})" if others else ""
        faults.append("import circle: " + " -> ".join(circle) + also)
    return faults


def raw_write_faults(root: Path) -> List[str]:
    """Uses of `kivtool.files.replace_file` outside RAW_WRITERS."""
    faults = []
    for module, path in module_names(root / "kivtool").items():
        if module in RAW_WRITERS or module == "kivtool.files":
            continue
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
            named = (
                isinstance(node, ast.ImportFrom)
                and node.module == "kivtool.files"
                and any(alias.name == "replace_file" for alias in node.names)
            ) or (
                isinstance(node, ast.Attribute)
                and node.attr == "replace_file"
                and isinstance(node.value, ast.Name)
                and node.value.id == "files"
            )
            if named:
                faults.append(
                    f"{path.relative_to(root)}:{getattr(node, 'lineno', 0)}: {module} replaces a file through "
                    "kivtool.files.replace_file; a command's outputs go through kivtool.overwrite.replace_file"
                )
    return faults


def size_faults(root: Path) -> List[str]:
    faults = []
    for folder in ("kivtool", "src"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or "third_party" in path.parts:
                continue
            with open(path, "rb") as lines:
                count = sum(1 for _ in lines)
            if count > MAX_LINES:
                faults.append(f"{path.relative_to(root)}: {count} lines, more than {MAX_LINES}; split it by job")
    return faults


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    faults = layer_faults(root) + raw_write_faults(root) + size_faults(root)
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    print("kivtool layers: " + " < ".join(name for name, _ in LAYERS) + ", each importing only those below, no circle")
    print("files replaced through kivtool.files.replace_file only by " + ", ".join(sorted(RAW_WRITERS)))
    print(f"no source file under kivtool/ or src/ over {MAX_LINES} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
