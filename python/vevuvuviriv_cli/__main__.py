"""Runs the command-line tool: python -m vevuvuviriv_cli ..."""

import sys

from vevuvuviriv_cli.cli import main

sys.exit(main())
