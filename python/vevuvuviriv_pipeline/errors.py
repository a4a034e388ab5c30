"""The one exception type of the pipeline: a failure the user can act on.

Its text is a single line meant for the user (no traceback): a file that cannot be read, a line
that is not UTF-8, unusable segmenter data, a store that is missing, foreign or inconsistent.
Anything else that escapes the pipeline is a fault of the program, not of the input.
"""

from __future__ import annotations


class PipelineError(Exception):
    """A mistake in the input, the data files, the store or the arguments."""
