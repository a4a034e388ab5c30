"""What several commands take from the options: the tokenizer and the store they name."""

from __future__ import annotations

import argparse
import os
from pathlib import Path

from vevuvuviriv_cli.options import TOKEN_VARIABLE
from vevuvuviriv_cli.textio import UserError


def tokenizer_from(args: argparse.Namespace):
    """Returns the tokenizer the options ask for (a Tokenizer), with its segmenter loaded."""
    from vevuvuviriv_pipeline.tokens import MAIN_JOB_BIGRAMS, Tokenizer

    tokenizer = Tokenizer.from_data(
        args.data_dir,
        args.user_dict,
        mode="search" if getattr(args, "search_cut", True) else "default",
        drop_stop_words=not getattr(args, "keep_stop_words", True),
        bigrams=getattr(args, "bigrams", MAIN_JOB_BIGRAMS),
    )
    return tokenizer.load()


def data_tokenizer(args: argparse.Namespace):
    """The data files the options name as a Tokenizer, loaded (so that data that cannot be
    read is reported as such), or None for the data an index stored (its choices always come
    from the index)."""
    if not (args.data_dir or args.user_dict):
        return None
    from vevuvuviriv_pipeline.tokens import Tokenizer

    return Tokenizer.from_data(args.data_dir, args.user_dict).load()


def store_from(args: argparse.Namespace):
    """Returns the store the options name: the local index (--index, the default; a
    LocalIndex), a Milvus store (--uri: a server or a Milvus Lite file; a MilvusStore), or any
    kind of store told by its name as the API's store= is (--store: a FILE.db or a server
    address is a Milvus store, anything else a local index folder). The server's token comes
    from --token, else --token-file, else the environment variable VEVUVUVIRIV_TOKEN."""
    from vevuvuviriv_pipeline.folder import DEFAULT_PATH
    from vevuvuviriv_pipeline.stores import LocalIndex, MilvusStore, kind_of

    if args.uri is None and (args.store is None or kind_of(args.store) is not MilvusStore):
        if args.name is not None:
            raise UserError(
                "--name names an index in a Milvus store: give --uri, or --store with a "
                "FILE.db or a server address"
            )
        return LocalIndex(args.store or args.index or DEFAULT_PATH)
    token = args.token
    if token is None and args.token_file:
        try:
            token = Path(args.token_file).read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            raise UserError(f"cannot read the token file {args.token_file}: {error}") from None
    if token is None:
        token = os.environ.get(TOKEN_VARIABLE) or None
    return MilvusStore(args.uri or args.store, args.name or "vevuvuviriv", token=token)
