"""The pipeline package's modules in layers (python/vevuvuviriv_pipeline/README.md): a module
imports, when it is loaded, only modules of its own layer or of the layers below it. An import
inside a function, or for type annotations only, is not a load-time import."""

import ast

import pytest
from support import ROOT

PACKAGE = ROOT / "python" / "vevuvuviriv_pipeline"
PREFIX = "vevuvuviriv_pipeline"

# Lowest first; a module's layer is that of the first part of its name below the package
# ("stores.milvus.search": stores); "" is the package itself (its __init__.py).
LAYERS = [
    (
        "base",
        [
            "errors",
            "renamed",
            "report",
            "arguments",
            "text",
            "hit",
            "tokens",
            "encoding",
            "folder",
            "cluster",
            "_search",
        ],
    ),
    ("input, model", ["readers", "settings", "segments", "postings", "commits"]),
    ("tasks", ["tasks"]),
    ("runs, local index", ["runners", "passes", "searcher", "segmented"]),
    ("stores", ["stores"]),
    ("API", ["pipeline", "changes"]),
    ("old names", ["local", "store", ""]),
]
LAYER = {name: number for number, (_, names) in enumerate(LAYERS) for name in names}
LAYER_NAMES = [title for title, _ in LAYERS]


def module_name(path) -> str:
    parts = path.relative_to(PACKAGE).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def layer_of(module: str) -> int:
    top = module.split(".")[0]
    assert top in LAYER, f"{module or PREFIX} has no layer: place it in LAYERS and the README"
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


def test_the_layers_hold_every_module_once():
    names = [name for _, group in LAYERS for name in group]
    assert len(names) == len(set(names))
    tops = {module_name(path).split(".")[0] for path in PACKAGE.rglob("*.py")}
    assert tops - {"_search"} <= set(LAYER), tops - set(LAYER)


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
