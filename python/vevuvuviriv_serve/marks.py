"""Where a query's tokens lie in a hit's text, for the page to mark them.

    tokens, marks = query_tokens(tokenizer, "北京的博物馆"), ...
    marks(tokenizer, tokens, "故宫博物院在北京")      # [(0, 2), (6, 8)]: character offsets

The tokens are the search's own (Tokenizer.tokens, the native rule that indexing counted, with
the index's choices) and their places in the text are Tokenizer.token_spans: a stretch of text
is marked exactly where a token of the document equals a token of the query, so what is marked
is what scored. Overlapping or touching tokens (a long word and the words inside it, adjacent
bigrams) become one marked stretch.
"""

from __future__ import annotations


def query_tokens(tokenizer, query: str) -> list[str]:
    """Returns the query's tokens, each once, in their first order."""
    return list(dict.fromkeys(tokenizer.tokens(query)))


def marks(tokenizer, tokens: list[str], text: str) -> list[tuple[int, int]]:
    """Returns the stretches of text to mark, (start, end) in characters, ascending and apart:
    the union of the text's tokens that are among tokens."""
    wanted = set(tokens)
    spans = sorted(
        (start, end) for token, start, end in tokenizer.token_spans(text) if token in wanted
    )
    merged: list[tuple[int, int]] = []
    for start, end in spans:
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
        else:
            merged.append((start, end))
    return merged
