"""Jieba.cut_many and cut_for_search_many: equal to a loop of the single cuts, their argument
checks, the garbage collector's state, and a pool that survives fork()."""

import collections
import gc
import os
import signal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

# Chunks hold about 16,000 characters: the long texts below cross several chunk boundaries.
CHUNK_CHARS = 16_000

PIECES = [
    "中华人民共和国的北京大学研究生命起源",
    "我们在北京大学学习, 你好 abc3.14 区块链。",
    "",
    " \t\n\u3000",
    "emoji \U0001f600\U0001f600 and 数字 1234567890.1.2",
    "他说：“研究生命的起源”，然后离开了。",
    "é à ñ Ωμέγα кириллица",
]

TEXT = st.one_of(
    st.sampled_from(PIECES),
    st.text(st.one_of(st.sampled_from("北京大学的中国你好 \t\n。，a1"), st.characters())).filter(
        lambda t: not any("\ud800" <= c <= "\udfff" for c in t)
    ),
    # Texts long enough to fill a chunk of their own, or to share one with their neighbours.
    st.tuples(st.sampled_from(PIECES[:2] + PIECES[4:]), st.integers(1, 1200)).map(
        lambda pair: pair[0] * pair[1]
    ),
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(TEXT, max_size=40))
def test_batches_equal_a_loop_of_single_cuts(default_jieba, texts):
    assert default_jieba.cut_many(texts) == [default_jieba.cut(t) for t in texts]
    assert default_jieba.cut_for_search_many(texts) == [
        default_jieba.cut_for_search(t) for t in texts
    ]


def test_many_small_texts_across_chunks_keep_their_order(default_jieba):
    texts = [f"{i}北京{PIECES[i % len(PIECES)]}" for i in range(3 * CHUNK_CHARS // 20)]
    texts.append("北京大学" * CHUNK_CHARS)  # one text larger than a chunk, last
    result = default_jieba.cut_many(texts)
    assert [words[0] for words in result[:-1]] == [str(i) for i in range(len(texts) - 1)]
    assert result == [default_jieba.cut(t) for t in texts]


def test_equal_words_within_a_call_are_one_str(default_jieba):
    # From texts of different storage widths (1, 2 and 4 bytes per character).
    texts = ["abc é", "北京 abc", "abc 北京 \U0001f600"]
    first, second, third = default_jieba.cut_many(texts)
    assert first[0] == "abc" and first[0] is second[2] is third[0]
    assert second[0] == "北京" and second[0] is third[2]


@pytest.mark.parametrize(
    "make",
    [list, tuple, collections.UserList, lambda texts: [type("Text", (str,), {})(t) for t in texts]],
    ids=["list", "tuple", "sequence", "str-subclass-items"],
)
def test_any_sequence_of_str_is_taken(default_jieba, make):
    assert default_jieba.cut_many(make(PIECES)) == [default_jieba.cut(t) for t in PIECES]


@pytest.mark.parametrize(
    ("texts", "message"),
    [
        (None, "texts must be a sequence of str, not NoneType"),
        ("北京", "texts must be a sequence of str, not str"),  # would be cut one character each
        (b"ab", "texts must be a sequence of str, not bytes"),
        (3, "texts must be a sequence of str, not int"),
        ({"a"}, "texts must be a sequence of str, not set"),
        ((t for t in PIECES), "texts must be a sequence of str, not generator"),
        (["北京", None], r"texts\[1\] must be str, not NoneType"),
        (["a", "b", b"c"], r"texts\[2\] must be str, not bytes"),
        ([1.5], r"texts\[0\] must be str, not float"),
    ],
)
def test_what_is_not_a_sequence_of_str_raises_type_error(default_jieba, texts, message):
    for method in (default_jieba.cut_many, default_jieba.cut_for_search_many):
        with pytest.raises(TypeError, match=f"^{message}$"):
            method(texts)


def test_a_lone_surrogate_raises_the_error_of_cut_naming_the_item(default_jieba):
    bad = "北京\udc80\udc81大学"
    with pytest.raises(UnicodeEncodeError) as single:
        default_jieba.cut(bad)
    for method in (default_jieba.cut_many, default_jieba.cut_for_search_many):
        with pytest.raises(UnicodeEncodeError) as batch:
            method(["北京大学" * 5000, "", bad, 7])  # the first bad item is named
        error, expected = batch.value, single.value
        assert (error.encoding, error.object, error.start, error.end) == (
            expected.encoding,
            expected.object,
            expected.start,
            expected.end,
        )
        assert error.reason == expected.reason + " in texts[2]"


def test_a_failed_call_changes_nothing_it_was_given(default_jieba):
    texts = ["北京大学", ["nested"]]
    copy = list(texts)
    with pytest.raises(TypeError):
        default_jieba.cut_many(texts)
    assert texts == copy
    assert default_jieba.cut_many([]) == []


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_state_is_restored_after_success_and_failure(default_jieba, enabled):
    paused = []

    def interrupt(signum, frame):
        paused.append(not gc.isenabled())
        raise Interrupted

    big = [PIECES[0] * 50] * 4000  # 3.6 million characters: far longer than the timer
    previous = signal.signal(signal.SIGALRM, interrupt)
    was_enabled = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert default_jieba.cut_many(PIECES) == [default_jieba.cut(t) for t in PIECES]
        assert gc.isenabled() == enabled
        with pytest.raises(TypeError):
            default_jieba.cut_many([None])
        assert gc.isenabled() == enabled
        # The handler raises between two chunks, while the lists are being built.
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        with pytest.raises(Interrupted):
            default_jieba.cut_for_search_many(big)
        assert paused == [True]  # it ran inside the call, with the collector paused
        assert gc.isenabled() == enabled
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        gc.enable() if was_enabled else gc.disable()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_child_cuts_batches_with_a_pool_of_its_own(default_jieba):
    texts = [PIECES[0] * 200] * 50  # several chunks, so that the parent's pool is running
    expected = default_jieba.cut_many(texts)
    pid = os.fork()
    if pid == 0:  # the child: exit code 0 only when its batch is right
        try:
            signal.alarm(60)  # a child stuck on the parent's workers dies instead of hanging
            os._exit(0 if default_jieba.cut_many(texts) == expected else 1)
        finally:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
