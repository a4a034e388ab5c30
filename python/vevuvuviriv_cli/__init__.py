"""Command-line tool of vevuvuviriv: `vevuvuviriv cut|index|search|encode|demo`.

`main(argv)` runs it and returns the exit status; the console script calls it.
"""

from vevuvuviriv_cli.cli import main

__all__ = ["main"]
