"""The one exception type of the pipeline: a failure the user can act on.

Its text is a single line meant for the user (no traceback): a file that cannot be read, a line
that is not UTF-8, unusable segmenter data, a store that is missing, foreign or inconsistent.
Anything else that escapes the pipeline is a fault of the program, not of the input.
"""

from __future__ import annotations


class PipelineError(Exception):
    """A mistake in the input, the data files, the store or the arguments."""


class NotIndexed(PipelineError):
    """A store or index folder without a usable index: missing, damaged or incomplete, which
    indexing into it (again) mends. Its text names the remedy in this package's terms;
    `problem` is the text without it and `again` whether there was an index before, for a
    caller with its own way to index (the command: "run vevuvuviriv index again")."""

    def __init__(self, problem: str, again: bool) -> None:
        self.problem, self.again = problem, again
        remedy = "index it again" if again else "index into it first"
        super().__init__(f"{problem}; {remedy} (index_files)")

    def __reduce__(self):  # raised on a worker, it travels back whole
        return type(self), (self.problem, self.again)


# The pipeline keeps the log of the libraries under it (the store's, the cluster's) off the
# standard error stream, since every failure reaches the caller as one error, unless this
# logger is enabled for DEBUG (the command's --debug; logging.basicConfig(level=DEBUG) too).
DEBUG_LOGGER = "vevuvuviriv_pipeline"


def debugging() -> bool:
    """Whether the user asked to see the libraries' own log lines and tracebacks."""
    import logging

    return logging.getLogger(DEBUG_LOGGER).isEnabledFor(logging.DEBUG)
