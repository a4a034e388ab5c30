"""The pipeline package's modules in layers (python/vevuvuviriv_pipeline/README.md): a module
imports, when it is loaded, only modules of its own layer or of the layers below it. An import
inside a function, or for type annotations only, is not a load-time import."""

import ast
import re

import pytest
from support import ROOT

PACKAGE = ROOT / "python" / "vevuvuviriv_pipeline"
PREFIX = "vevuvuviriv_pipeline"

README = PACKAGE / "README.md"


def read_layers() -> list[tuple[str, list[str]]]:
    """The README's table of layers, lowest first: each layer's title and the first part of
    its modules' names below the package ("stores" for stores/; "" for __init__.py)."""
    section = README.read_text(encoding="utf-8").split("\n## Layers\n", 1)[1]
    section = section.split("\n## ", 1)[0]
    layers = []
    for line in section.splitlines():
        cells = line.split("|")[1:-1]
        if len(cells) == 3 and "`" in cells[1]:
            names = [name.rstrip("/") for name in re.findall(r"`([^`]+)`", cells[1])]
            names = [name.removesuffix(".py").replace("__init__", "") for name in names]
            layers.append((cells[0].strip(), names))
    return layers


LAYERS = read_layers()
LAYER = {name: number for number, (_, names) in enumerate(LAYERS) for name in names}
LAYER["_search"] = 0  # the native companion module, which imports nothing of the package
LAYER_NAMES = [title for title, _ in LAYERS]


def module_name(path) -> str:
    parts = path.relative_to(PACKAGE).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def layer_of(module: str) -> int:
    top = module.split(".")[0]
    assert top in LAYER, f"{module or PREFIX} has no layer: place it in the README's table"
    return LAYER[top]


def is_type_checking(node: ast.AST) -> bool:
    return isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test)


def load_time_imports(tree: ast.Module):
    """The package's modules that the module's own statements import when it is loaded: not
    those in functions, nor under `if TYPE_CHECKING:`."""
    pending = list(tree.body)
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            continue
        if is_type_checking(node):
            pending += node.orelse
            continue
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == PREFIX:
                    yield node.lineno, alias.name.removeprefix(PREFIX).lstrip(".")
        elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == PREFIX:
            module = node.module.removeprefix(PREFIX).lstrip(".")
            if module:
                yield node.lineno, module
            else:  # from the package: its modules, or its public names (then the package)
                for alias in node.names:
                    submodule = PACKAGE / alias.name
                    found = submodule.is_dir() or submodule.with_suffix(".py").is_file()
                    yield node.lineno, alias.name if found else ""
        pending += list(ast.iter_child_nodes(node))


def test_the_readme_places_every_module_once():
    names = [name for _, group in LAYERS for name in group]
    assert len(LAYERS) > 1 and len(names) == len(set(names)), LAYERS
    tops = {module_name(path).split(".")[0] for path in PACKAGE.rglob("*.py")}
    assert tops - set(LAYER) == set(), "modules that the README's table of layers leaves out"
    assert set(names) - tops == set(), "names in the README's table of layers that are gone"


@pytest.mark.parametrize(
    "path", sorted(PACKAGE.rglob("*.py")), ids=lambda path: module_name(path) or "__init__"
)
def test_a_module_imports_only_its_layer_and_those_below(path):
    module = module_name(path)
    own = layer_of(module)
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    above = [
        f"line {line}: {target or PREFIX} ({LAYER_NAMES[layer_of(target)]})"
        for line, target in load_time_imports(tree)
        if layer_of(target) > own
    ]
    assert above == [], f"{module or PREFIX} ({LAYER_NAMES[own]}) imports from above: {above}"
