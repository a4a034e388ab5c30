"""Corpora as users keep them: JSON lines, TSV, CSV, Parquet and folders of text files, each
record a document with the user's own id, read part by part.

    fields = Fields(id_field="_id", text_fields=("title", "text"))
    source = Source.of("corpus.jsonl", 0, fields)         # format guessed from the extension
    for part in source.parts(16 << 20):                    # byte ranges, row groups, file runs
        records = part.records()                           # Records(texts, keys)
    queries = read_queries("queries.tsv")                  # [(qid, text)], any format

Formats (guessed from the extension, or forced):

- lines: one document a line, numbered by position (no ids of its own); read by text.py;
- jsonl (.jsonl, .ndjson): one JSON object a line. The id is a string or an integer (written
  as its decimal digits); the text is one string field or several, joined by one space (a
  title and a body: a space is a word boundary to the segmenter and ends a run of bigrams as a
  newline would, and keeps the stored text on one line for the one-line outputs). Without
  --id-field / --text-field, the first record of the input chooses, for all of its records:
  the id is "_id", else "id"; the text is "title" and "text" when it has "text" (BEIR's
  corpus.jsonl; "text" alone without a title), else "contents" (Pyserini's JSON collections);
- tsv (.tsv): one record a line, fields split at each TAB, no quoting (MS MARCO's and BEIR's
  TSV files); csv (.csv): RFC 4180, quoted fields may hold commas, quotes and line breaks
  (read strictly: a quote left open, or text after a closing quote, is a bad record).
  Columns by number (1 is the first) or by the name in a header line; names imply a header.
  Without fields: column 1 is the id; without text columns chosen, the text is every other
  column of the record, the non-empty ones joined by one space as several text fields are
  (id, title, body: nothing is dropped; a TAB inside a TSV text reads as a space);
- parquet (.parquet, .pq): columns chosen as for JSON lines (by the file's schema), read
  through pyarrow (the formats extra) one group of row groups at a time; the text columns must
  hold strings, the id strings or integers;
- folder (a directory): every regular file below it, in sorted order of its path (files and
  folders whose name starts with "." are left out), is one document; its id is its path
  relative to the folder, with "/" between the parts.

A record's number (the "line" of a hit) counts within its input from 1: the physical line for
line formats (an empty line, a header line count, and give no document), the record for CSV
(the header counts), the row for Parquet, the file's position for a folder. An empty text
gives no document, as an empty line does. A bad record (not a JSON object, a missing field or
column, a text that is neither a string nor null, an id that is empty, longer than ID_BYTES
or holds whitespace, a lone surrogate escape) raises BadRecord naming the input and the
record; bytes that are not UTF-8 raise InvalidText. A null text field reads as empty (BEIR's
corpora hold null titles). Fields that a format has no use for (an id or text field for plain
lines or a folder, a header for JSON lines or Parquet) are refused rather than ignored.

Modules: formats.py holds the table of formats (name, extensions, part class, fields taken),
which Source, the format checks and the command's choices read; records.py what every format
reads alike (Fields, Records, the id rule, the loop over records); one module a format
(lines.py, jsonl.py, tsv.py, csv.py with columns.py, parquet.py, folder.py), each with its part
class; inputs.py streams and compressed files; queries.py query files.

Reading: a part's records are parsed together (one json.loads for a part's lines, the csv
module's reader, str.split) and their fields taken column-wise; only a part that holds an odd
record (an empty line, an integer id, a bad record) is read again record by record, which
names the bad one by its line.

Parts: line formats split at byte ranges as plain lines do (text.py): a range owns the lines
that start in it. CSV may hold line breaks inside quoted fields, so a CSV file is split only at
record ends found by reading it once with the csv module (when it must be split at all: a
cluster run, or more input than one pass holds). Parquet splits at row groups, a folder into
runs of files. Each part is read on its own (by a worker of a cluster) and keeps its memory to
its own records.
"""

from vevuvuviriv_pipeline.readers.csv import CSV_FIELD_LIMIT, CsvPart
from vevuvuviriv_pipeline.readers.folder import FolderPart, folder_files
from vevuvuviriv_pipeline.readers.formats import (
    EXTENSIONS,
    FILE_FORMATS,
    FORMATS,
    INPUT_FORMATS,
    Format,
)
from vevuvuviriv_pipeline.readers.inputs import MAGIC, compression, is_stream, local_copy
from vevuvuviriv_pipeline.readers.jsonl import JsonLinesPart
from vevuvuviriv_pipeline.readers.lines import LinePart
from vevuvuviriv_pipeline.readers.parquet import ParquetPart
from vevuvuviriv_pipeline.readers.queries import read_queries
from vevuvuviriv_pipeline.readers.records import (
    ID_BYTES,
    JOIN,
    BadRecord,
    Fields,
    Records,
    default_fields,
    id_problem,
)
from vevuvuviriv_pipeline.readers.source import COMPRESSED_EXTENSIONS, Source, guess_format
from vevuvuviriv_pipeline.readers.tsv import TsvPart

__all__ = [
    "COMPRESSED_EXTENSIONS",
    "CSV_FIELD_LIMIT",
    "EXTENSIONS",
    "FILE_FORMATS",
    "FORMATS",
    "ID_BYTES",
    "INPUT_FORMATS",
    "JOIN",
    "MAGIC",
    "BadRecord",
    "CsvPart",
    "Fields",
    "FolderPart",
    "Format",
    "JsonLinesPart",
    "LinePart",
    "ParquetPart",
    "Records",
    "Source",
    "TsvPart",
    "compression",
    "default_fields",
    "folder_files",
    "guess_format",
    "id_problem",
    "is_stream",
    "local_copy",
    "read_queries",
]
