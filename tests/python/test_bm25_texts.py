"""BM25.train_texts and BM25.encode_texts: the one-pass path from texts to statistics and rows
equals cutting, filtering and the token-list batch calls, exactly, whatever the threads."""

import json
import random
import threading
import unicodedata

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import assert_same_rows
from token_reference import bigrams
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_pipeline.tokens import Tokenizer, read_stop_words

# Dictionary words, stop words of the default data, punctuation of both widths, whitespace of
# several kinds (U+3000 ideographic, U+0085, U+2028 and the separators U+001C..U+001F that
# str.isspace counts), letters, digits, a combining mark, characters outside the BMP and a
# character both unknown to the dictionary and rare; for the bigrams, ideographs at both ends
# of each block (Extension A, Compatibility, Extensions B to H in the supplementary planes)
# and their neighbours outside (the Yijing symbols after Extension A, Extension I, the last
# assigned code points before the Compatibility blocks and after Extension H).
ALPHABET = list(
    "北京大学生活动中国人民的了是在和与，。！？、；：“”（）《》…—,.!?;:'\"()[]-_/ \t\n\r"
    "\u3000\u0085\u2028\u001c\u001fabcXYZ0129\u0301\U0001f600\U00020000\u2e52"
    "\u3400\u4dbf\u4dc0\u9fff\ua000\uf900\ufaff\U0002a6df\U0002ebef\U0002ebf0\U0002f800"
    "\U0002fa1f\U0002fa20\U00030000\U000323af\U000323b0々〇"
)
WORDS = ["北京大学", "中华人民共和国", "学生", "活动", "的", "了", "我们", "...", "——", "  "]
TEXTS = st.lists(
    st.lists(st.one_of(st.sampled_from(ALPHABET), st.sampled_from(WORDS)), max_size=30).map(
        "".join
    ),
    max_size=12,
)

# (cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams): the command line's
# defaults first, then every other choice that changes which words stay, then bigrams beside
# the words of both cuts, stop words dropped (they end runs) or kept (their bigrams add up).
CHOICES = [
    ("search", True, True, True, False),
    ("default", True, True, True, False),
    ("search", True, False, True, False),
    ("default", True, True, False, False),
    ("search", False, True, False, False),
    ("default", False, False, False, False),
    ("search", False, False, True, False),
    ("search", True, True, True, True),
    ("default", True, True, True, True),
    ("search", True, False, False, True),
    ("default", False, False, True, True),
]


def options(choice):
    cut, drop_whitespace, drop_punctuation, drop_stop_words, with_bigrams = choice
    return {
        "cut": cut,
        "drop_whitespace": drop_whitespace,
        "drop_punctuation": drop_punctuation,
        "drop_stop_words": drop_stop_words,
        "bigrams": with_bigrams,
    }


@pytest.fixture(scope="module")
def stop_words(default_jieba):
    from vevuvuviriv_data import default_paths

    return read_stop_words(default_paths()["stop_word_path"])


def reference_tokens(jieba, stop_words, texts, choice):
    """The token lists the Python side makes for the choice: through the pipeline's Tokenizer
    where it offers the choice, else by the same rule written out."""
    cut, drop_whitespace, drop_punctuation, drop_stop_words, with_bigrams = choice
    if drop_whitespace:
        tokenizer = Tokenizer.from_data(
            mode=cut,
            drop_punctuation=drop_punctuation,
            drop_stop_words=drop_stop_words,
            bigrams=with_bigrams,
        )
        return tokenizer.tokens_many(texts)

    def dropped(word):
        if drop_stop_words and word in stop_words:
            return True
        return drop_punctuation and all(
            (c.isspace() and drop_whitespace) or unicodedata.category(c)[0] == "P" for c in word
        )

    split = jieba.cut_for_search if cut == "search" else jieba.cut
    return [
        [w for w in split(text) if not dropped(w)]
        + (bigrams(jieba.cut(text), lambda w: not dropped(w)) if with_bigrams else [])
        for text in texts
    ]


def trained(frequency, docs):
    model = BM25(0.7, 1.3, frequency=frequency)
    model.train_many(docs)
    return model


@pytest.mark.parametrize("choice", CHOICES, ids=lambda c: "-".join(map(str, c)))
@given(texts=TEXTS, queries=TEXTS)
@settings(
    max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
def test_equals_the_token_list_path(default_jieba, stop_words, choice, texts, queries):
    docs = reference_tokens(default_jieba, stop_words, texts, choice)
    query_docs = reference_tokens(default_jieba, stop_words, queries, choice)
    for frequency in ("occurrences", "documents"):
        fused = BM25(0.7, 1.3, frequency=frequency)
        if not texts:
            with pytest.raises(RuntimeError, match="^trainning tokens_vec should not be empty$"):
                fused.train_texts(default_jieba, texts, **options(choice))
            continue
        fused.train_texts(default_jieba, texts, **options(choice), threads=2)
        expected = trained(frequency, docs)
        assert fused.dumps() == expected.dumps()
        assert repr(fused) == repr(expected)
        # Training and encoding in one pass: the same model, and the rows of that model.
        one_pass = BM25(0.7, 1.3, frequency=frequency)
        rows = one_pass.encode_texts(default_jieba, texts, train=True, **options(choice))
        assert one_pass.dumps() == expected.dumps()
        assert_same_rows(rows, expected.encode_documents(docs))
        if not any(docs):
            continue  # nothing trained: encoding a token would need statistics
        # Both encoders hold the same statistics; each encodes its own way.
        assert_same_rows(
            fused.encode_texts(default_jieba, texts, **options(choice)),
            expected.encode_documents(docs),
        )
        assert_same_rows(
            fused.encode_texts(default_jieba, queries, kind="queries", **options(choice)),
            expected.encode_queries(query_docs),
        )


@pytest.fixture(scope="module")
def many_texts():
    """Texts enough for many chunks of work (about 16,000 characters each): random lines of
    the alphabet and words above, some long, some empty."""
    rng = random.Random(12)
    pieces = ALPHABET + WORDS * 4
    texts = []
    for _ in range(3000):
        size = rng.choice([0, 5, 40, 120, 2000])
        texts.append("".join(rng.choice(pieces) for _ in range(size)))
    return texts


@pytest.mark.parametrize("with_bigrams", [False, True])
def test_results_do_not_depend_on_threads(default_jieba, many_texts, with_bigrams):
    docs = Tokenizer.from_data(bigrams=with_bigrams).tokens_many(many_texts)
    expected = trained("documents", docs)
    kw = {"bigrams": with_bigrams}
    runs = []
    for threads in (1, 2, 3, None):
        model = BM25(0.7, 1.3, frequency="documents")
        model.train_texts(default_jieba, many_texts, threads=threads, **kw)
        assert model.dumps() == expected.dumps(), threads
        one_pass = BM25(0.7, 1.3, frequency="documents")
        rows = one_pass.encode_texts(default_jieba, many_texts, train=True, threads=threads, **kw)
        assert one_pass.dumps() == expected.dumps(), threads
        assert_same_rows(rows, expected.encode_documents(docs))
        runs.append(
            (
                model.encode_texts(default_jieba, many_texts, threads=threads, **kw),
                model.encode_texts(
                    default_jieba, many_texts, kind="queries", threads=threads, **kw
                ),
            )
        )
    assert_same_rows(runs[0][0], expected.encode_documents(docs))
    assert_same_rows(runs[0][1], expected.encode_queries(docs))
    for documents, queries in runs[1:]:
        assert_same_rows(documents, runs[0][0])
        assert_same_rows(queries, runs[0][1])


def test_texts_without_tokens(default_jieba):
    texts = ["", "。，！", " \t\u3000", "的了"]  # nothing, punctuation, whitespace, stop words
    model = BM25()
    model.train_texts(default_jieba, texts)  # skipped, as train_many skips empty lists
    assert model.dumps() == BM25().dumps()
    # An untrained model encodes them: no row holds a token.
    rows = model.encode_texts(default_jieba, texts)
    assert rows.shape == (4, 2**32) and rows.nnz == 0
    assert model.encode_texts(default_jieba, [], kind="queries").shape == (0, 2**32)
    # Kept, the same texts have tokens, which an untrained model cannot encode.
    with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
        model.encode_texts(default_jieba, texts, drop_punctuation=False, drop_stop_words=False)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", []),
        ("北", []),  # a run of one ideograph has no bigram
        ("北京大学", ["北京", "京大", "大学"]),  # overlapping, in text order
        ("北京，大学。学", ["北京", "大学"]),  # runs end at punctuation...
        ("北 京\u3000大\n学", []),  # ...at whitespace...
        ("北a京2大学ア生", ["大学"]),  # ...at letters, digits and kana
        ("々〇", []),  # iteration mark and ideographic zero: not in the ideograph blocks
        ("北\U00020000\U0002a6df", ["北\U00020000", "\U00020000\U0002a6df"]),  # both planes
        (
            "\u3400\u4dbf\u4dc0\u4e00\u9fff\uf900\ufaff",
            ["\u3400\u4dbf", "\u4e00\u9fff", "\u9fff\uf900", "\uf900\ufaff"],
        ),
        ("\u33ff\u3400\ua000\uf8ff\uf900\ufb00", []),  # each block's outer neighbours
        ("\U0002ebef\U0002ebf0\U0002ebf0", []),  # Extension I is not among the blocks
        ("\U0002f800\U0002fa1f\U0002fa20", ["\U0002f800\U0002fa1f"]),
        ("\U00030000\U000323af\U000323b0", ["\U00030000\U000323af"]),
    ],
)
def test_bigrams_are_the_pairs_within_runs_of_ideographs(default_jieba, text, expected):
    assert bigrams([text]) == expected
    # With every word kept, the tokens are the words and these bigrams.
    words = Tokenizer.from_data(drop_stop_words=False)
    with_bigrams = Tokenizer.from_data(drop_stop_words=False, bigrams=True)
    assert with_bigrams.tokens(text) == words.tokens(text) + expected
    assert_native_equals(default_jieba, with_bigrams, [text, "北京大学"])


def assert_native_equals(jieba, tokenizer, texts):
    """The one-pass calls with the tokenizer's options equal the token lists of tokenizer:
    model, document rows and query rows."""
    docs = tokenizer.tokens_many(texts)
    options = tokenizer.native_options()
    model = BM25(0.7, 1.3, frequency="documents")
    rows = model.encode_texts(jieba, texts, train=True, **options)
    reference = trained("documents", docs)
    assert model.dumps() == reference.dumps()
    assert_same_rows(rows, reference.encode_documents(docs))
    queries = model.encode_texts(jieba, texts, kind="queries", **options)
    assert_same_rows(queries, reference.encode_queries(docs))


@pytest.mark.parametrize(
    ("text", "mode", "drop_stop_words", "expected"),
    [
        # 我们 and 的 are stop words: runs end at them; 学校 and 很好 are kept and adjacent: the
        # pair across them counts.
        ("我们的学校很好", "search", True, ["学校", "校很", "很好"]),
        ("我们的学校很好", "default", True, ["学校", "校很", "很好"]),
        ("我们的学校很好", "search", False, ["我们", "们的", "的学", "学校", "校很", "很好"]),
        # A name the cut splits (王金|璐) still gives its bigrams; the question words end it.
        ("王金璐是谁", "search", True, ["王金", "金璐"]),
        # The search cut adds the stop word 一样 inside the kept word 一模一样: the bigrams follow
        # the plain cut's words, so all of 一模一样 gives bigrams.
        ("一模一样", "search", True, ["一模", "模一", "一样"]),
        (
            "中华人民共和国的首都",
            "search",
            True,
            ["中华", "华人", "人民", "民共", "共和", "和国", "首都"],
        ),
    ],
)
def test_bigrams_come_from_the_kept_words(default_jieba, text, mode, drop_stop_words, expected):
    options = {"mode": mode, "drop_stop_words": drop_stop_words}
    words = Tokenizer.from_data(**options)
    with_bigrams = Tokenizer.from_data(**options, bigrams=True)
    assert with_bigrams.tokens(text) == words.tokens(text) + expected
    assert_native_equals(default_jieba, with_bigrams, [text, "北京大学"])


def test_bigrams_equal_to_words_are_their_tokens(default_jieba):
    # The word 学校 and the bigram 学校 are one token, counted twice; the bigram 一样 counts
    # though the word 一样 is a stop word.
    model = BM25()
    model.train_texts(default_jieba, ["我们的学校很好", "一模一样"], bigrams=True)
    counts = json.loads(model.dumps())["_doc_token_frequency"]
    assert (counts["学校"], counts["一样"], counts.get("我们")) == (2, 1, None)


def test_training_adds_to_the_statistics_held(default_jieba):
    texts = ["北京大学的学生", "学生活动"]
    fused = BM25()
    fused.train(["北京"])
    fused.train_texts(default_jieba, texts)
    expected = BM25()
    expected.train(["北京"])
    expected.train_many(Tokenizer.from_data().tokens_many(texts))
    assert fused.dumps() == expected.dumps()


@pytest.mark.parametrize("frequency", ["occurrences", "documents"])
def test_one_pass_on_a_loaded_model_weighs_with_the_new_statistics(default_jieba, frequency):
    # The one-pass call weighs rows while it adds the counts: the rows must still use the
    # statistics after training, here on top of a model loaded from text, whose length total
    # is derived from its stored average.
    held = BM25(frequency=frequency)
    held.train_many([["北京", "大学"], ["学生"], ["北京", "学生", "活动"]])
    texts = ["北京大学的学生", "学生活动", "", "。", "北京的大学生喜欢运动"] * 40
    one_pass, two_calls = BM25(frequency=frequency), BM25(frequency=frequency)
    one_pass.load(held.dumps())
    two_calls.load(held.dumps())
    rows = one_pass.encode_texts(default_jieba, texts, train=True, threads=2)
    two_calls.train_texts(default_jieba, texts)
    assert one_pass.dumps() == two_calls.dumps()
    assert_same_rows(rows, two_calls.encode_texts(default_jieba, texts))


class Text(str):
    pass


@pytest.mark.parametrize(
    ("texts", "error", "message"),
    [
        ("北京", TypeError, r"^texts must be a sequence of str, not str$"),
        (b"ab", TypeError, r"^texts must be a sequence of str, not bytes$"),
        (None, TypeError, r"^texts must be a sequence of str, not NoneType$"),
        ((t for t in ["a"]), TypeError, r"^texts must be a sequence of str, not generator$"),
        (["a", b"b"], TypeError, r"^texts\[1\] must be str, not bytes$"),
        (["a", "b", None], TypeError, r"^texts\[2\] must be str, not NoneType$"),
        ([["a"]], TypeError, r"^texts\[0\] must be str, not list$"),
        (["ok", "a\ud800b"], UnicodeEncodeError, r"surrogates not allowed in texts\[1\]$"),
    ],
)
def test_bad_texts_change_nothing(default_jieba, small_model, texts, error, message):
    before = small_model.dumps()
    with pytest.raises(error, match=message):
        small_model.train_texts(default_jieba, texts)
    with pytest.raises(error, match=message):
        small_model.encode_texts(default_jieba, texts)
    with pytest.raises(error, match=message):
        small_model.encode_texts(default_jieba, texts, train=True)
    assert small_model.dumps() == before
    with pytest.raises(error, match=message):  # the segmenter's batch cuts say it alike
        default_jieba.cut_many(texts)


def test_training_no_texts_changes_nothing(default_jieba, small_model):
    before = small_model.dumps()
    for train in (
        lambda: small_model.train_texts(default_jieba, []),
        lambda: small_model.encode_texts(default_jieba, [], train=True),
    ):
        with pytest.raises(RuntimeError, match="^trainning tokens_vec should not be empty$"):
            train()
    assert small_model.dumps() == before


def test_the_surrogate_error_is_the_one_of_cut(default_jieba):
    with pytest.raises(UnicodeEncodeError) as single:
        default_jieba.cut("ab\udc80\udc81c")
    with pytest.raises(UnicodeEncodeError) as batch:
        BM25().train_texts(default_jieba, ["ab\udc80\udc81c"])
    for attribute in ("encoding", "object", "start", "end"):
        assert getattr(batch.value, attribute) == getattr(single.value, attribute)


def test_tuples_and_str_subclasses_are_texts(default_jieba):
    model = BM25()
    model.train_texts(default_jieba, (Text("北京大学"), "学生"))
    expected = BM25()
    expected.train_many(Tokenizer.from_data().tokens_many(["北京大学", "学生"]))
    assert model.dumps() == expected.dumps()


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"cut": "full"}, ValueError, r"^cut must be 'default' or 'search', not 'full'$"),
        ({"kind": "query"}, ValueError, r"^kind must be 'documents' or 'queries', not 'query'$"),
        ({"threads": 0}, ValueError, r"^threads must be at least 1, not 0$"),
        ({"threads": "2"}, TypeError, r"incompatible function arguments"),
        (
            {"kind": "queries", "train": True},
            ValueError,
            r"^train=True encodes documents: kind must be 'documents'$",
        ),
        ({"drop_stop_words": "yes"}, TypeError, r"^drop_stop_words must be a bool, not str$"),
        ({"bigrams": None}, TypeError, r"^bigrams must be a bool, not NoneType$"),
    ],
)
def test_bad_options(default_jieba, small_model, kwargs, error, message):
    with pytest.raises(error, match=message):
        small_model.encode_texts(default_jieba, ["北京"], **kwargs)
    train_kwargs = {k: v for k, v in kwargs.items() if k not in ("kind", "train")}
    if train_kwargs:
        before = small_model.dumps()
        with pytest.raises(error, match=message):
            small_model.train_texts(default_jieba, ["北京"], **train_kwargs)
        assert small_model.dumps() == before


def test_jieba_argument_is_checked(small_model):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        small_model.train_texts(None, ["北京"])
    # A Jieba that was never built (as a pickle that never reaches __setstate__ leaves it) is
    # refused instead of being cut with.
    blank = Jieba.__new__(Jieba)
    for call in (small_model.train_texts, small_model.encode_texts):
        with pytest.raises(RuntimeError):
            call(blank, ["北京"])


def test_stop_words_are_the_lines_of_the_engine_file(tmp_path):
    # A carriage return stays part of its line, so the line "了\r" drops only the word "了\r";
    # an empty line drops nothing.
    from vevuvuviriv_data import default_paths

    stop_words = tmp_path / "stop_words.txt"
    stop_words.write_bytes("大学\n了\r\n\n".encode())
    paths = dict(default_paths(), stop_word_path=str(stop_words))
    jieba = Jieba(**paths)
    texts = ["北京大学了", "大学了", "了\r\n"]
    model = BM25()
    model.train_texts(jieba, texts, cut="default")
    expected = BM25()
    expected.train_many(Tokenizer(tuple(paths.values()), "default").tokens_many(texts))
    assert model.dumps() == expected.dumps()
    assert '"大学"' not in model.dumps() and '"了"' in model.dumps()


def test_other_threads_run_while_texts_are_trained(default_jieba, many_texts):
    # The native work runs without the interpreter lock: a Python thread keeps counting.
    model = BM25()
    done = threading.Event()
    counted = 0

    def count():
        nonlocal counted
        while not done.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted
        model.train_texts(default_jieba, many_texts * 3, threads=1)
        during = counted - before
    finally:
        done.set()
        counter.join()
    assert during > 0
