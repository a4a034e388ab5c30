"""Prints requirement lists of pyproject.toml, one requirement a line, for scripts that install
them: the build tools of a build without isolation and the extras of the test venv and of the
wheel test, so that pyproject.toml stays the only place where they are listed.

    python tools/requirements.py build          # [build-system].requires
    python tools/requirements.py extra test     # one extra; the project's own extras expanded
    python tools/requirements.py extras         # the names of the extras, one a line

Needs tomllib (Python 3.11) or tomli.
"""

import re
import sys
from pathlib import Path

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"
# A requirement's distribution name and its optional [extra, ...] list.
REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?")


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def extra(project: dict, name: str, seen: frozenset = frozenset()) -> list[str]:
    """The requirements of extra `name`; a requirement on the project itself ("pkg[other]")
    is replaced by the requirements of those extras, since pip would look for it on an index."""
    extras = project.get("optional-dependencies", {})
    if name not in extras:
        raise SystemExit(f"error: pyproject.toml has no extra {name!r} (has: {sorted(extras)})")
    result = []
    for requirement in extras[name]:
        match = REQUIREMENT.match(requirement)
        if match and canonical(match[1]) == canonical(project["name"]):
            for other in (match[2] or "").split(","):
                if other.strip() and other.strip() not in seen:
                    result += extra(project, other.strip(), seen | {name})
        else:
            result.append(requirement)
    return list(dict.fromkeys(result))


def main(argv: list[str]) -> int:
    data = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))
    if argv == ["build"]:
        lines = data["build-system"]["requires"]
    elif len(argv) == 2 and argv[0] == "extra":
        lines = extra(data["project"], argv[1])
    elif argv == ["extras"]:
        lines = list(data["project"].get("optional-dependencies", {}))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
