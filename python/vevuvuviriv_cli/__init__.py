"""Command-line tool of vevuvuviriv: `vevuvuviriv COMMAND` (cli.py lists the commands).

`main(argv)` runs it and returns the exit status; the console script calls it.
"""

from vevuvuviriv_cli.cli import main

__all__ = ["main"]
