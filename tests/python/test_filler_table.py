"""The native whitespace and punctuation table is what tools/gen_filler_table.py writes from this
interpreter's unicodedata, so that native and Python filters drop the same words."""

import importlib.util
import unicodedata

import pytest
from support import ROOT


def load_generator():
    found = importlib.util.spec_from_file_location(
        "gen_filler_table", ROOT / "tools" / "gen_filler_table.py"
    )
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.skipif(
    unicodedata.unidata_version != "13.0.0",
    reason="the committed table is Python 3.10's Unicode 13.0.0",
)
def test_committed_table_is_regenerated_exactly():
    generator = load_generator()
    committed = (ROOT / "native" / "batch" / "filler_table.h").read_text("utf-8")
    assert generator.header() == committed
