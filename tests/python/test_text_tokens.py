"""The token rule shared by indexing and search: _search.text_tokens (what Tokenizer.tokens
returns) gives exactly the tokens BM25.train_texts and encode_texts count, for every choice."""

import itertools

import numpy as np
import pytest
import token_reference
from vevuvuviriv import BM25
from vevuvuviriv_pipeline import _search
from vevuvuviriv_pipeline.tokens import Tokenizer

TEXTS = [
    "我们在北京大学学习自然语言处理。",
    "王金璐是谁？他是京剧演员。",  # a name the cut splits; stop words around it
    "",
    " \t\n\u3000",  # whitespace only
    "，。！？……「」",  # punctuation only
    "hello, world: 2024年 co-op",
    "\U00020000\U00020001中文\U0002a6a5",  # ideographs beyond the first plane
    "Ｆｕｌｌ　ｗｉｄｔｈ，全角字符",
    "mixed中英文text混合 emoji 😀 在里面",
]

CHOICES = [
    {
        "cut": cut,
        "drop_whitespace": whitespace,
        "drop_punctuation": punctuation,
        "drop_stop_words": stop_words,
        "bigrams": with_bigrams,
    }
    for cut, whitespace, punctuation, stop_words, with_bigrams in itertools.product(
        ["search", "default"], [True, False], [True, False], [True, False], [True, False]
    )
]


def _same_rows(a, b):
    for name in ("indptr", "indices", "data"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)


@pytest.mark.parametrize("choices", CHOICES, ids=lambda c: "-".join(map(str, c.values())))
@pytest.mark.parametrize("frequency", ["documents", "occurrences"])
def test_tokens_train_and_encode_as_the_texts_pass_does(default_jieba, choices, frequency):
    tokens = _search.text_tokens(default_jieba, TEXTS, **choices)
    from_tokens = BM25(frequency=frequency)
    from_tokens.train_many(tokens)
    from_texts = BM25(frequency=frequency)
    documents = from_texts.encode_texts(default_jieba, TEXTS, train=True, **choices)
    assert from_tokens.dumps() == from_texts.dumps()
    _same_rows(from_tokens.encode_documents(tokens), documents)
    queries = from_texts.encode_texts(default_jieba, TEXTS, kind="queries", **choices)
    _same_rows(from_tokens.encode_queries(tokens), queries)


@pytest.mark.parametrize(
    "mode, drop_punctuation, drop_stop_words, with_bigrams",
    list(itertools.product(["search", "default"], [True, False], [True, False], [True, False])),
)
def test_tokenizer_keeps_the_pipeline_rule(mode, drop_punctuation, drop_stop_words, with_bigrams):
    # The words kept in cut order, then the bigrams of the plain cut's kept words in text order.
    tokenizer = Tokenizer.from_data(
        mode=mode,
        drop_punctuation=drop_punctuation,
        drop_stop_words=drop_stop_words,
        bigrams=with_bigrams,
    )
    for text in TEXTS:
        assert tokenizer.tokens(text) == token_reference.tokens(tokenizer, text), text
    assert tokenizer.tokens_many(TEXTS) == [tokenizer.tokens(text) for text in TEXTS]


@pytest.mark.parametrize(
    "mode, drop_punctuation, drop_stop_words, with_bigrams",
    list(itertools.product(["search", "default"], [True, False], [True, False], [True, False])),
)
def test_token_spans_are_the_tokens_where_they_lie(
    mode, drop_punctuation, drop_stop_words, with_bigrams
):
    # What a search page marks: the same tokens in the same order, each at its place.
    tokenizer = Tokenizer.from_data(
        mode=mode,
        drop_punctuation=drop_punctuation,
        drop_stop_words=drop_stop_words,
        bigrams=with_bigrams,
    )
    for text in [*TEXTS, "北京大学的图书馆收藏了王金璐的京剧剧本，学校很好。"]:
        spans = tokenizer.token_spans(text)
        assert [token for token, _, _ in spans] == tokenizer.tokens(text), text
        assert all(text[start:end] == token for token, start, end in spans), text
        assert spans == token_reference.token_spans(tokenizer, text), text


@pytest.mark.parametrize(
    ("texts", "options", "error", "message"),
    [
        (["a", 3], {}, TypeError, r"texts\[1\] must be str, not int"),
        (3, {}, TypeError, "texts must be a sequence of str"),
        (("a", "b"), {}, None, None),
        (["a\ud800"], {}, UnicodeEncodeError, "surrogates not allowed"),
        (["a"], {"cut": "all"}, ValueError, "cut must be 'default' or 'search', not 'all'"),
        (
            ["a"],
            {"drop_whitespace": None},
            TypeError,
            "^drop_whitespace must be a bool, not NoneType$",
        ),
        (
            ["a"],
            {"drop_punctuation": None},
            TypeError,
            "^drop_punctuation must be a bool, not NoneType$",
        ),
        (
            ["a"],
            {"drop_stop_words": None},
            TypeError,
            "^drop_stop_words must be a bool, not NoneType$",
        ),
        (["a"], {"bigrams": None}, TypeError, "^bigrams must be a bool, not NoneType$"),
        (["a"], {"bigrams": "yes"}, TypeError, "^bigrams must be a bool, not str$"),
    ],
)
def test_arguments_are_checked(default_jieba, texts, options, error, message):
    if error is None:  # any sequence of str
        assert _search.text_tokens(default_jieba, texts) == [["a"], ["b"]]
        return
    with pytest.raises(error, match=message):
        _search.text_tokens(default_jieba, texts, **options)
