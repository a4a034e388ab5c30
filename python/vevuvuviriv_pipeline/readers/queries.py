"""Query files: plain lines (a query a line, no ids), TSV (qid<TAB>query) or the records of
any other file format."""

from __future__ import annotations

from vevuvuviriv_pipeline.readers.inputs import local_copy
from vevuvuviriv_pipeline.readers.records import Fields
from vevuvuviriv_pipeline.readers.source import Source
from vevuvuviriv_pipeline.text import InvalidText


def read_queries(
    path: str, fmt: str | None = None, fields: Fields | None = None, option: str = "fmt"
):
    """Returns [(qid, text)] of a query file: for plain lines each line is a query, without
    an id of its own (None); a TSV file holds qid<TAB>query lines; other formats give the
    records' ids and texts as for documents. Empty records of the formats are left out.
    Streams and compressed files are read as index_files reads them; option names fmt in
    messages."""
    import tempfile

    from vevuvuviriv_pipeline.text import read_lines

    source = Source.of(path, 0, fields, fmt)
    with tempfile.TemporaryDirectory(prefix="vevuvuviriv-") as folder:
        source = local_copy(source, folder, guessed=fmt is None, option=option)
        if source.format == "lines":
            try:
                return [(None, text) for _lineno, text, _size in read_lines(source.path)]
            except InvalidText as error:  # named as the user named the input
                raise InvalidText(
                    error.path, error.line, error.offset, error.column, error.byte, source.name
                ) from None
        queries = []
        for part in source.parts(1 << 62, split_csv=False):
            records = part.records()
            queries += [(k, t) for k, t in zip(records.keys, records.texts, strict=True) if k]
        return queries
