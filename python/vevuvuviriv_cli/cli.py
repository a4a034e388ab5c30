"""The vevuvuviriv command: segment Chinese text, index it into a vector store and search it.

    vevuvuviriv cut 我们在北京大学学习                 # words separated by spaces
    vevuvuviriv index docs.txt                         # into the local index ./vevuvuviriv-index
    vevuvuviriv index corpus.jsonl passages.tsv        # records with ids of their own
    vevuvuviriv add more.jsonl                         # more documents (same ids: replaced)
    vevuvuviriv delete doc-7 doc-9                     # documents gone, by their ids
    vevuvuviriv optimize                               # the local index in one segment
    vevuvuviriv search 自然语言处理                     # the best documents of the index
    vevuvuviriv search --queries q.tsv --output-format trec > run.trec   # a run to evaluate
    vevuvuviriv eval --qrels qrels.tsv run.trec        # MRR@10, recall@k, nDCG@10
    vevuvuviriv index --store docs.db docs.txt         # into Milvus Lite instead (--uri: a server)
    vevuvuviriv search --store my-index 北京            # --store: any store (a folder: local)
    vevuvuviriv index --workers 2 news-*.txt           # on a local Dask cluster
    vevuvuviriv train docs.txt model.json              # a BM25 model file
    vevuvuviriv scan model.json docs.txt 自然语言       # rank a file's lines without a store
    vevuvuviriv encode model.json docs.txt             # JSON lines of sparse vectors
    vevuvuviriv demo                                   # the main job on the bundled sample
    vevuvuviriv serve --port 8080                      # an HTTP API and a search page

Input files are UTF-8 text, one document (or sentence) a line; "-" reads standard input.
A user mistake (a missing file, invalid UTF-8, a file that is not a model, a store that is
missing or not ours) ends with one "vevuvuviriv: error: ..." line on standard error and exit
status 1; usage errors exit with status 2. Interrupted (SIGINT) or terminated (SIGTERM), a
command stops with one line, leaves every index as it was, and exits with status 130 or 143;
`serve`, for which either signal is the ordinary end, lets the requests in flight finish and
exits with status 0.

This module runs a command: the arguments (options.py), then the command's code (commands/,
imported for the command that runs), the errors turned into their one line. A command imports
only what it uses, so that a short one (a search) starts quickly.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import signal
import sys
from typing import NoReturn

from vevuvuviriv_pipeline import arguments
from vevuvuviriv_pipeline.errors import DEBUG_LOGGER, NotIndexed, PipelineError

from vevuvuviriv_cli.options import PROG, parse
from vevuvuviriv_cli.textio import check_arguments


class Terminated(BaseException):
    """SIGTERM, raised in the main thread like KeyboardInterrupt for SIGINT, so that the work
    under way is undone on the way out (a build abandoned, temporary files removed)."""


def _terminate(signum, frame) -> None:
    raise Terminated()


@contextlib.contextmanager
def _logging(debug: bool):
    """The log of the libraries under the command (the store's, the cluster's): left out
    unless --debug, where everything down to DEBUG goes to standard error. The error the
    command reports names what went wrong in one line either way."""
    if not debug:
        # gRPC's C core (under pymilvus) writes its own log lines to the stream, not through
        # Python's logging: read once, when the store is first reached.
        os.environ.setdefault("GRPC_VERBOSITY", "NONE")
        yield
        return
    import logging

    root = logging.getLogger()
    saved = root.level
    logging.basicConfig(level=logging.DEBUG, format="%(name)s: %(levelname)s: %(message)s")
    root.setLevel(logging.DEBUG)
    logging.getLogger(DEBUG_LOGGER).setLevel(logging.DEBUG)
    try:
        yield
    finally:
        root.setLevel(saved)
        logging.getLogger(DEBUG_LOGGER).setLevel(logging.NOTSET)


@contextlib.contextmanager
def _terminable():
    """Turns SIGTERM into Terminated while the command runs (main thread only)."""
    try:
        previous = signal.signal(signal.SIGTERM, _terminate)
    except ValueError:  # not the main thread: signals stay as they are
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _check_numbers(args: argparse.Namespace) -> None:
    """Refuses numeric options out of range before a command does anything (demo -k 0 is
    refused before the sample is indexed), by the rules the pipeline's functions apply."""
    counts = {
        "top": ("--top", 1),
        "workers": ("--workers", 1),
        "width": ("--width", 0),
        "threads": ("--threads", 1),
        "port": ("--port", 0),
    }
    for attribute, (option, minimum) in counts.items():
        value = getattr(args, attribute, None)
        if value is not None:
            arguments.count(option, value, minimum)
    if getattr(args, "b", None) is not None:
        arguments.b_value("--b", args.b)
    if getattr(args, "k1", None) is not None:
        arguments.k1_value("--k1", args.k1)


def _in_command_terms(error: PipelineError) -> str:
    """The error's line, its remedy named as this command's user takes it."""
    if isinstance(error, NotIndexed):
        return f"{error.problem}; run {PROG} index {'again' if error.again else 'first'}"
    return str(error)


def command(args: argparse.Namespace):
    """The function that runs the command args name (imported now)."""
    module, function = args.command_code
    return getattr(importlib.import_module(f"vevuvuviriv_cli.commands.{module}"), function)


def _single_threaded_blas() -> None:
    """No command does dense linear algebra, yet numpy's OpenBLAS starts a thread per core when
    numpy is imported (by add, delete and index): about 40 ms of CPU and 50 ms of wall a command
    on this 2-core machine, a tenth of an add. Only the program's own process is told, before
    anything imports numpy; a caller of main(argv) keeps its environment, and a value the user
    set wins."""
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def _segmenter_ahead(argv: list[str]) -> None:
    """Starts loading the default segmenter on a thread when the command is an add that names
    no data of its own: the load (about 40 ms from the data image, letting the interpreter
    lock go) then runs beside the import of the add's modules and the parsing of its
    arguments (about 40 ms too), where it would otherwise start after them and keep the add
    waiting. An argument that may name data (--data-dir, --user-dict or an abbreviation)
    leaves it to the command, since a load of other data would wait for this one. The add
    of an index built with other data loads those too, this load being wasted: the cost of
    a guess that holds for the default data. A failure is left to the command to meet."""
    if not argv or argv[0] != "add" or any(a.startswith(("--da", "--us")) for a in argv[1:]):
        return
    from vevuvuviriv_pipeline.tokens import Tokenizer

    with contextlib.suppress(PipelineError):
        Tokenizer.from_data().load_ahead()


def leave_quickly(args: argparse.Namespace) -> None:
    """Called by a command whose work is all committed and synced once it returns (an add or a
    delete of a local index), so that the program's own process, once the command's output is
    flushed, ends without the interpreter's teardown: freeing every module and the segmenter's
    tables costs about 10 ms, a twentieth of a small add, and does nothing a finished change
    needs (no exit function of its libraries: a Milvus store's closes its server, which is why
    only the local index asks). A caller of main(argv) gets the status as always."""
    args.leave_quickly = True


def _end_now(status: int) -> NoReturn:
    """Ends the process with status at once (see leave_quickly), standard output and error
    flushed first so that a reader of a pipe gets them whole; a flush that fails (the reader
    gone) raises, as at any command's end."""
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def _interrupted() -> int:
    print(f"{PROG}: interrupted", file=sys.stderr)
    return 130


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    own_process = argv is None  # the program's own: the console script, python -m
    argv = sys.argv[1:] if argv is None else argv
    try:
        if own_process:
            _single_threaded_blas()
            _segmenter_ahead(argv)
        args = parse(argv)  # imports the command's modules: a Ctrl-C may come meanwhile
    except KeyboardInterrupt:
        return _interrupted()
    debug = getattr(args, "debug", False)
    try:
        with _terminable(), _logging(debug):
            check_arguments(argv)
            _check_numbers(args)
            status = command(args)(args)
            if own_process and getattr(args, "leave_quickly", False):
                _end_now(status)
            return status
    except PipelineError as error:
        sys.stdout.flush()
        if debug:
            import traceback

            traceback.print_exc()
        print(f"{PROG}: error: {_in_command_terms(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return _interrupted()
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 128 + signal.SIGTERM
    except BrokenPipeError:
        # The reader went away (for example `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
