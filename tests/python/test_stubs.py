"""The shipped type stubs say exactly what the native module's signatures say."""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import vevuvuviriv

STUB = Path(__file__).resolve().parents[2] / "python" / "vevuvuviriv.pyi"
# The pipeline's own extension module and its stub, beside the package's Python files.
SEARCH_STUB = STUB.parent / "vevuvuviriv_pipeline" / "_search.pyi"


def normalise(signature: str) -> str:
    """Drops module prefixes, the self annotation and positional-only markers."""
    signature = re.sub(r"\bvevuvuviriv_pipeline\._search\.", "", signature)
    signature = re.sub(r"\b(typing|collections\.abc|vevuvuviriv)\.", "", signature)
    signature = re.sub(r"\(self: \w+", "(self", signature)
    return signature.replace(", /", "").replace(" ", "")


def runtime_signatures(cls: type) -> dict[str, list[str]]:
    result = {}
    for name, member in vars(cls).items():
        if isinstance(member, property):  # its getter's docstring is "(arg0: Class) -> type"
            getter = member.fget.__doc__.splitlines()[0]
            result[name] = [normalise(re.sub(r"^\(arg0: \w+(\.\w+)*", f"{name}(self", getter))]
            continue
        function = member.__func__ if isinstance(member, staticmethod) else member
        doc = getattr(function, "__doc__", None) or ""
        # A plain method's docstring starts with its signature; an overloaded one lists
        # "1. name(self...)" lines after a generic "name(*args, **kwargs)" line. A static
        # method's signatures have no self.
        lines = [re.sub(r"^\d+\. ", "", line) for line in doc.splitlines()]
        start = f"{name}(" if isinstance(member, staticmethod) else f"{name}(self"
        signatures = [
            line
            for line in lines
            if line.startswith(start) and not line.startswith(f"{name}(*args")
        ]
        if signatures:
            result[name] = [normalise(s) for s in signatures]
    return result


def argument(arg: ast.arg, default: ast.expr | None) -> str:
    text = arg.arg if arg.annotation is None else f"{arg.arg}: {ast.unparse(arg.annotation)}"
    return text if default is None else f"{text} = {ast.unparse(default)}"


def signatures_of(functions: list[ast.stmt]) -> dict[str, list[str]]:
    result: dict[str, list[str]] = {}
    for fn in functions:
        assert isinstance(fn, ast.FunctionDef)
        args = fn.args.posonlyargs + fn.args.args
        defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
        parts = [argument(arg, default) for arg, default in zip(args, defaults, strict=True)]
        if fn.args.kwonlyargs:
            parts.append("*")
            parts += [
                argument(arg, default)
                for arg, default in zip(fn.args.kwonlyargs, fn.args.kw_defaults, strict=True)
            ]
        returns = ast.unparse(fn.returns) if fn.returns is not None else "None"
        result.setdefault(fn.name, []).append(
            normalise(f"{fn.name}({', '.join(parts)}) -> {returns}")
        )
    return result


def stub_signatures(cls_name: str, stub: Path = STUB) -> dict[str, list[str]]:
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls_name]
    return signatures_of(cls.body)


@pytest.mark.parametrize("name", ["BM25", "Jieba"])
def test_stub_signatures_match_the_module(name):
    assert stub_signatures(name) == runtime_signatures(getattr(vevuvuviriv, name))


def test_search_stub_signatures_match_the_module():
    from vevuvuviriv_pipeline import _search

    tree = ast.parse(SEARCH_STUB.read_text(encoding="utf-8"))
    stub = signatures_of([n for n in tree.body if isinstance(n, ast.FunctionDef)])
    runtime = {
        name: [normalise(member.__doc__.splitlines()[0])]
        for name, member in vars(_search).items()
        if callable(member) and not isinstance(member, type) and not name.startswith("_")
    }
    assert stub == runtime


@pytest.mark.parametrize("name", ["Counted", "SegmentWriter", "Segment", "Deletions"])
def test_search_stub_classes_match_the_module(name):
    from vevuvuviriv_pipeline import _search

    assert stub_signatures(name, SEARCH_STUB) == runtime_signatures(getattr(_search, name))


@pytest.mark.parametrize(
    ("module", "options"),
    [
        ("vevuvuviriv", ["--allowlist", str(Path(__file__).with_name("stubtest_allowlist.txt"))]),
        (
            "vevuvuviriv_pipeline._search",
            ["--allowlist", str(Path(__file__).with_name("stubtest_search_allowlist.txt"))],
        ),
    ],
)
def test_stubtest_finds_no_drift(module, options, tmp_path):
    pytest.importorskip("mypy")
    stubs = STUB.parent
    if module == "vevuvuviriv_pipeline._search":
        # The extension's stub alone, under an empty package stub: mypy would otherwise analyse
        # the package's Python modules and their untyped imports too.
        stubs = tmp_path
        (tmp_path / "vevuvuviriv_pipeline").mkdir()
        (tmp_path / "vevuvuviriv_pipeline" / "__init__.pyi").write_text("", encoding="utf-8")
        (tmp_path / "vevuvuviriv_pipeline" / "_search.pyi").write_bytes(SEARCH_STUB.read_bytes())
        # and the module's stub, whose Jieba text_tokens takes.
        (tmp_path / "vevuvuviriv.pyi").write_bytes(STUB.read_bytes())
    env = dict(os.environ, MYPYPATH=str(stubs))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, *options],
        capture_output=True,
        text=True,
        env=env,
        cwd=stubs,
    )
    assert result.returncode == 0, result.stdout + result.stderr
