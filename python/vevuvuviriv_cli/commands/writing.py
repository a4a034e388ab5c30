"""The commands that write an index: index, add, delete, optimize."""

from __future__ import annotations

import argparse
import contextlib
import sys
import time

from vevuvuviriv_pipeline.text import input_size, read_lines

from vevuvuviriv_cli.cli import leave_quickly
from vevuvuviriv_cli.commands.common import store_from, tokenizer_from
from vevuvuviriv_cli.options import PROG, UNKNOWN_KEYS_STATUS
from vevuvuviriv_cli.textio import Progress, UserError


@contextlib.contextmanager
def _cluster(args: argparse.Namespace):
    """Yields the Dask client the options ask for (None: this process) and its start time."""
    began = time.perf_counter()
    if args.workers is not None:
        from vevuvuviriv_pipeline.cluster import local_cluster

        with local_cluster(args.workers) as client:
            yield client, time.perf_counter() - began
    elif args.scheduler:
        from vevuvuviriv_pipeline.cluster import connect

        with connect(args.scheduler) as client:
            yield client, time.perf_counter() - began
    else:
        yield None, 0.0


def cmd_index(args: argparse.Namespace) -> int:
    from vevuvuviriv_pipeline.pipeline import index_files

    tokenizer = tokenizer_from(args)
    store = store_from(args)
    progress = Progress("index", not args.quiet, input_size(args.docs))
    with _cluster(args) as (client, start_seconds):
        summary = index_files(
            args.docs,
            store=store,
            tokenizer=tokenizer,
            b=args.b,
            k1=args.k1,
            keep_text=not args.no_text,
            cluster=client,
            progress=progress,
            format=args.input_format,
            fields=_fields(args),
            memory=args.memory,
            skip_bad=args.skip_bad,
        )
    if not args.quiet:
        _report(summary, store, start_seconds)
    if summary.skipped:  # a warning even with -q: documents are missing from the index
        print(
            f"{PROG} index: warning: skipped {summary.skipped} bad record(s) or file(s), "
            f"indexed as no document (one of them: {summary.first_skipped})",
            file=sys.stderr,
        )
    return 0


def _fields(args: argparse.Namespace):
    from vevuvuviriv_pipeline.readers import Fields

    return Fields(args.id_field, tuple(args.text_field or ()), args.header)


def _report(summary, store, start_seconds: float) -> None:
    seconds = dict(summary.seconds)
    total = seconds.pop("total", 0.0) + start_seconds  # the stages below add up to it
    stages = ([f"cluster start {start_seconds:.1f} s"] if start_seconds else []) + [
        f"{stage} {value:.1f} s"
        + "".join(
            f" (of which {inner} on the workers {seconds[inner]:.1f} s)"
            for inner, outer in summary.within.items()
            if outer == stage
        )
        for stage, value in seconds.items()
        if stage not in summary.within
    ]
    collection = getattr(store, "collection", None)  # a Milvus store's
    named = f" as {collection!r}" if collection is not None else ""
    print(
        f"indexed {summary.documents} documents ({summary.lines} lines, {summary.tokens} tokens, "
        f"vocabulary {summary.vocabulary}, {summary.bytes / 1e6:.1f} MB) into "
        f"{store.where}{named} in {total:.1f} s ({', '.join(stages)})",
        file=sys.stderr,
    )
    if summary.documents == 0:
        print(f"{PROG} index: warning: no documents; search finds nothing", file=sys.stderr)


def cmd_add(args: argparse.Namespace) -> int:
    from vevuvuviriv_pipeline.tokens import Tokenizer

    tokenizer = Tokenizer.from_data(args.data_dir, args.user_dict)
    # Beside importing the add's modules and opening the index and its commit: the load lets
    # the interpreter lock go while it reads its data.
    tokenizer.load_ahead()
    from vevuvuviriv_pipeline.changes import add_files

    store = store_from(args)
    progress = Progress("add", not args.quiet, input_size(args.docs))
    summary = add_files(
        args.docs,
        store=store,
        tokenizer=tokenizer,
        choices=_asked_choices(args),
        keep_text=not args.no_text,
        format=args.input_format,
        fields=_fields(args),
        progress=progress,
        memory=args.memory,
    )
    if not args.quiet:
        replaced = f", {summary.replaced} of them replacing documents of the same id" * bool(
            summary.replaced
        )
        print(
            f"added {summary.documents} documents ({summary.lines} lines{replaced}) to "
            f"{store.where} in {summary.seconds.get('total', 0.0):.1f} s",
            file=sys.stderr,
        )
    _done_locally(args, store)
    return 0


def _done_locally(args: argparse.Namespace, store) -> None:
    """A change of a local index is committed and synced when its command returns: the
    process may end without the interpreter's teardown (cli.leave_quickly)."""
    if store.kind == "local":
        leave_quickly(args)


def _asked_choices(args: argparse.Namespace) -> dict:
    """The tokenizer choices given on the command line (add checks them against the index's)."""
    asked = {}
    if args.search_cut is not None:
        asked["mode"] = "search" if args.search_cut else "default"
    if args.keep_stop_words:
        asked["drop_stop_words"] = False
    if args.bigrams is not None:
        asked["bigrams"] = args.bigrams
    return asked


def cmd_delete(args: argparse.Namespace) -> int:
    from vevuvuviriv_pipeline.changes import delete

    keys = list(args.key)
    if args.keys:
        keys += [text for _line, text, _size in read_lines(args.keys) if text.strip()]
    if not keys:
        raise UserError("no id to delete: give KEY arguments or --keys FILE")
    store = store_from(args)
    deleted = delete(keys, store=store)
    if not args.quiet:
        missing = len(deleted.unknown)
        note = f"; {missing} of {len(set(keys))} ids found no document" if missing else ""
        shown = ", ".join(repr(key) for key in deleted.unknown[:3])
        more = " ..." if missing > 3 else ""
        print(
            f"deleted {deleted.deleted} documents from {store.where}{note}"
            + (f" ({shown}{more})" if missing else ""),
            file=sys.stderr,
        )
    _done_locally(args, store)
    return UNKNOWN_KEYS_STATUS if deleted.unknown else 0


def cmd_optimize(args: argparse.Namespace) -> int:
    from vevuvuviriv_pipeline.changes import optimize

    store = store_from(args)
    began = time.perf_counter()
    optimize(store)
    if not args.quiet:
        took = time.perf_counter() - began
        print(f"merged {store.where} into one segment in {took:.1f} s", file=sys.stderr)
    return 0
