"""The commands that show or serve an index: demo, serve."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

from vevuvuviriv_cli import runs
from vevuvuviriv_cli.commands.common import tokenizer_from
from vevuvuviriv_cli.options import MAX_DEFAULT_WORKERS, PROG, WRITE_TOKEN_VARIABLE
from vevuvuviriv_cli.textio import Output, UserError

SAMPLE_DOCS = Path(__file__).resolve().parent.parent / "sample_docs.txt"
DEMO_QUERIES = ("自然语言处理", "北京的博物馆", "健康饮食", "学生学习", "足球比赛")


def cmd_demo(args: argparse.Namespace) -> int:
    from vevuvuviriv_pipeline.pipeline import index_files, search
    from vevuvuviriv_pipeline.stores.local import LocalIndex

    tokenizer = tokenizer_from(args)
    docs = str(SAMPLE_DOCS)
    queries = [" ".join(args.query)] if args.query else list(DEMO_QUERIES)
    out = Output()
    with tempfile.TemporaryDirectory(prefix="vevuvuviriv-demo-") as folder:
        store = LocalIndex(str(Path(folder) / "index"))
        summary = index_files([docs], store=store, tokenizer=tokenizer, b=args.b, k1=args.k1)
        out.line(f"Indexed {summary.documents} documents of {docs} into a local index.")
        results = search(queries, store=store, k=args.top, tokenizer=tokenizer)
        for query, hits in zip(queries, results, strict=True):
            out.line("")
            shown = " ".join(tokenizer.tokens(query))
            out.line(f"query: {query}   (tokens: {shown})")
            if not hits:
                out.line("  no matching document")
            for rank, hit in enumerate(hits, 1):
                out.line(
                    f"  {rank}. {hit.score:.4f}  [{hit.line}] {runs.shorten(hit.text, args.width)}"
                )
    out.flush()
    return 0


def cmd_serve(args: argparse.Namespace) -> int:
    try:
        from vevuvuviriv_serve.server import ServeConfig, serve
    except ImportError as error:
        raise UserError(
            f"serve needs the serve extra ({error.name} is missing): "
            "pip install 'vevuvuviriv[serve]'"
        ) from None
    from vevuvuviriv_pipeline.folder import DEFAULT_PATH

    if args.port > 65535:
        raise UserError(f"--port must be at most 65535, not {args.port}")
    if not args.drain >= 0:
        raise UserError(f"--drain must be 0 or more seconds, not {args.drain}")
    token = _write_token(args)
    index = args.index or DEFAULT_PATH
    config = ServeConfig(
        index=index,
        host=args.host,
        port=args.port,
        workers=args.workers or min(len(os.sched_getaffinity(0)), MAX_DEFAULT_WORKERS),
        threads=args.threads,
        cors=tuple(args.cors or ()),
        write_token=token,
        data_dir=args.data_dir,
        user_dict=args.user_dict,
        access_log=args.access_log,
        drain_seconds=args.drain,
    )

    def announce(line: str) -> None:  # where it listens, and that it stopped; not with -q
        if not args.quiet:
            print(f"{PROG} serve: {line}", file=sys.stderr)

    return serve(config, announce=announce)


def _write_token(args: argparse.Namespace) -> str | None:
    """The token of the write routes: --write-token-file, else $VEVUVUVIRIV_WRITE_TOKEN, else
    --write-token (seen by other users in the process list); None: no write routes."""
    token = None
    if args.write_token_file:
        try:
            token = Path(args.write_token_file).read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            raise UserError(
                f"cannot read the token file {args.write_token_file}: {error}"
            ) from None
    token = token or os.environ.get(WRITE_TOKEN_VARIABLE) or args.write_token
    if token is not None and len(token) < 16:
        raise UserError("the write token must hold at least 16 characters")
    return token
