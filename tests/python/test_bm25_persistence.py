"""BM25 objects that travel between processes and files: pickling and copying, dumps and dump,
merging partial models, a dump that never destroys the earlier file, repr and help."""

import copy
import copyreg
import errno
import math
import os
import pickle
import re
import signal
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from vevuvuviriv import BM25

FREQUENCIES = ["occurrences", "documents"]


def odd_model(frequency="occurrences"):
    """Scalars that six decimals do not keep: b 1/3, k1 pi, average 10/3."""
    model = BM25(1 / 3, math.pi, frequency=frequency)
    model.train_many([["a", "b", "c", "d"], ["a", "b", "c"], ["a", "中", "c"]])
    return model


# ---- Pickle and copy ------------------------------------------------------------------------


@pytest.mark.parametrize("frequency", FREQUENCIES)
@pytest.mark.parametrize(
    "clone",
    [
        lambda m: pickle.loads(pickle.dumps(m)),
        lambda m: pickle.loads(pickle.dumps(m, protocol=0)),
        copy.copy,
        copy.deepcopy,
    ],
    ids=["pickle", "pickle-0", "copy", "deepcopy"],
)
def test_clones_restore_the_exact_state(frequency, clone):
    model = odd_model(frequency)
    again = clone(model)
    assert type(again) is BM25 and again is not model
    assert again.__getstate__() == model.__getstate__()
    assert (again.b(), again.k1(), again.frequency()) == (1 / 3, math.pi, frequency)
    tokens = ["a", "c", "x", "中"]
    assert again.encode_document(tokens) == model.encode_document(tokens)
    assert again.encode_query(tokens) == model.encode_query(tokens)
    # The length total travels too: training both alike keeps them alike; they are separate.
    again.train(["q"])
    assert again.__getstate__() != model.__getstate__()
    model.train(["q"])
    assert again.__getstate__() == model.__getstate__()


def test_state_is_the_model_text_and_exact_scalars():
    model = odd_model()
    version, text, b, k1, average, total = model.__getstate__()
    assert (version, b, k1, average, total) == (1, 1 / 3, math.pi, 10 / 3, 10)
    assert text == model.dumps().encode()


def test_fresh_and_loaded_models_travel(small_model):
    assert pickle.loads(pickle.dumps(BM25())).__getstate__() == BM25().__getstate__()
    loaded = BM25()
    loaded.load(small_model.dumps())
    assert pickle.loads(pickle.dumps(loaded)).__getstate__() == small_model.__getstate__()


class Hostile:
    """Pickles as a BM25 whose state is `state`: what a pickle from elsewhere may hold."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return copyreg.__newobj__, (BM25,), self.state

    def pickled(self):
        # Protocol 0 writes the reduce tuple as it is (later ones check the class of args[0]).
        return pickle.dumps(self, protocol=0)


GOOD_TEXT = BM25().dumps().encode()


@pytest.mark.parametrize(
    ("state", "error", "message"),
    [
        ((1, GOOD_TEXT, 0.75, 1.2, 0.0), ValueError, "tuple of 6 items"),
        ((2, GOOD_TEXT, 0.75, 1.2, 0.0, 0), ValueError, "unknown version 2"),
        ((True, GOOD_TEXT, 0.75, 1.2, 0.0, 0), ValueError, "unknown version True"),
        ((1, GOOD_TEXT.decode(), 0.75, 1.2, 0.0, 0), TypeError, "model must be bytes"),
        ((1, GOOD_TEXT, "0.75", 1.2, 0.0, 0), TypeError, "b must be a float"),
        ((1, GOOD_TEXT, 0.75, 1, 0.0, 0), TypeError, "k1 must be a float"),
        ((1, GOOD_TEXT, 0.75, 1.2, None, 0), TypeError, "average must be a float"),
        ((1, GOOD_TEXT, 0.75, 1.2, 0.0, 0.0), TypeError, "total must be an int"),
        ((1, GOOD_TEXT, 0.75, 1.2, 0.0, 2**63), ValueError, "64 bits"),
        ((1, b"", 0.75, 1.2, 0.0, 0), RuntimeError, "^json data should not be empty$"),
        ((1, b"{}", 0.75, 1.2, 0.0, 0), RuntimeError, "^load doc_count failed$"),
        ((1, b"[1, 2]", 0.75, 1.2, 0.0, 0), RuntimeError, "^load doc_count failed$"),
        (
            (1, GOOD_TEXT.replace(b'"_k1"', b'"_frequency" : "x",\n  "_k1"'), 0.75, 1.2, 0.0, 0),
            RuntimeError,
            "^load frequency failed$",
        ),
        (
            (1, b'{"_doc_token_frequency": {"a": "1"}}', 0.75, 1.2, 0.0, 0),
            RuntimeError,
            "^load doc_token_frequency failed$",
        ),
        ((1, b'{"_doc_count": -}', 0.75, 1.2, 0.0, 0), ValueError, "^stol$"),
        ((1, b'{"_b": 1' + b"0" * 400 + b".0}", 0.75, 1.2, 0.0, 0), IndexError, "^stod$"),
        ("not a tuple", TypeError, "__setstate__"),
    ],
)
def test_hostile_pickles_are_refused(capfd, state, error, message):
    with pytest.raises(error, match=message):
        pickle.loads(Hostile(state).pickled())
    capfd.readouterr()  # the JSON parser's messages


def trainable_scalars(count, average, total):
    """Whether training leaves this average length and length total after `count` documents."""
    if count == 0:
        return average == 0.0 and total == 0
    return (
        1.0 <= average <= 2**31 - 1
        and count <= total <= count * (2**31 - 1)
        and abs(average * count - total) <= 0.5 + total * 1e-12
    )


@settings(max_examples=300, deadline=None)
@given(
    st.binary(max_size=200)
    | st.builds(
        lambda tokens, count, average, extra: (
            '{"_b": 0.5, "_k1": 1.0, "_doc_length_average": '
            + average
            + ', "_doc_count": '
            + str(count)
            + ', "_doc_token_frequency": {'
            + ", ".join(f'"{t}": {c}' for t, c in tokens)
            + "}"
            + extra
            + "}"
        ).encode(),
        st.lists(
            st.tuples(
                st.text('ab\\"', max_size=3),
                st.integers(0, 4) | st.integers(-(2**40), 2**40),
            )
        ),
        st.integers(0, 4) | st.integers(-(2**40), 2**40),
        st.sampled_from(["2.0", "0.0", "0.5", "-2.0", "1e400"]),
        st.sampled_from(["", ', "_frequency": "documents"', ', "_frequency": 1', ', "_b": 1']),
    ),
    st.floats(),
    st.integers(-(2**63), 2**63 - 1),
    st.booleans(),
)
def test_unpickled_state_is_checked_like_a_loaded_model(text, average, total, own_scalars):
    """Whatever model text a state holds, unpickling fails as load of that text fails (with the
    parser's first report, and nothing on stderr, when it reports any), or gives the encoder
    that load gives, with the state's exact scalars when training could leave them."""
    loaded = BM25(0.0, 0.0)
    reports = []
    try:
        loaded.load(text, parse_errors=reports)
        expected = None
    except Exception as e:  # noqa: BLE001  the same kind and message is what is checked
        expected = e
    if own_scalars and expected is None:
        average, total = loaded.__getstate__()[4], loaded.doc_length_total
    state = (1, text, 0.25, 2.5, average, total)
    number_error = isinstance(expected, (ValueError, IndexError))  # "stol", "stod"
    if reports and not number_error:
        expected = ValueError(f"BM25 state: the model text is not what dumps writes ({reports[0]})")
    if expected is not None:
        with pytest.raises(type(expected)) as raised:
            pickle.loads(Hostile(state).pickled())
        assert str(raised.value) == str(expected)
        return
    if not trainable_scalars(loaded.doc_count, average, total):
        with pytest.raises(ValueError, match="^BM25 state: doc_length_"):
            pickle.loads(Hostile(state).pickled())
        return
    try:
        unpickled = pickle.loads(Hostile(state).pickled())
    except ValueError as e:
        # The counts are checked against the tokens the state's average allows.
        assert not own_scalars and str(e).startswith("BM25 state: doc_token_frequency")
        return
    assert unpickled.frequency() == loaded.frequency()
    got = unpickled.__getstate__()
    assert (got[2], got[3], got[4], got[5]) == (0.25, 2.5, average, total)
    loaded.b(0.25)
    loaded.k1(2.5)
    assert repr(unpickled) == repr(loaded)

    def table(state_text):
        scalars = (b'  "_b"', b'  "_doc_length_average"', b'  "_k1"')
        return [line for line in state_text.split(b"\n") if not line.startswith(scalars)]

    assert table(got[1]) == table(loaded.__getstate__()[1])


# ---- A blank instance -----------------------------------------------------------------------

# Every public call, as an expression of `blank` (BM25.__new__(BM25): what a pickle whose state
# never reaches __setstate__ leaves), `built` (a trained BM25), `jieba` (a Jieba) and `target`
# (a path in a fresh folder). Reading
# the unbuilt encoder returned garbage or crashed, at once or when the process exited.
BLANK_CALLS = [
    "blank.b()",
    "blank.b(0.5)",
    "blank.k1()",
    "blank.k1(1.5)",
    "blank.frequency()",
    "blank.train(['a'])",
    "blank.train([1])",
    "blank.train_many([['a']])",
    "blank.load(built.dumps())",
    "blank.dump(target)",
    "blank.dumps()",
    "blank.encode_document(['a'])",
    "blank.encode_document([1])",
    "blank.encode_query(['a'])",
    "blank.encode_query([1])",
    "blank.encode_documents([['a']])",
    "blank.encode_queries([['a']])",
    "blank.merge(built)",
    "built.merge(blank)",
    "blank.merge(blank)",
    "repr(blank)",
    "blank.__reduce__()",
    "blank.__getstate__()",
    "pickle.dumps(blank)",
    "copy.copy(blank)",
    "copy.deepcopy(blank)",
    "blank.train_texts(jieba, ['北京'])",
    "blank.encode_texts(jieba, ['北京'])",
    "blank.encode_texts(jieba, ['北京'], train=True)",
]

BLANK_SETUP = """
import copy, pickle
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_data import default_paths
blank = BM25.__new__(BM25)
built = BM25()
built.train(["a", "b"])
built_state = built.__getstate__()
jieba = Jieba(**default_paths())
"""


@pytest.fixture(scope="module")
def blank_namespace(tmp_path_factory):
    namespace = {"target": str(tmp_path_factory.mktemp("blank") / "model.json")}
    exec(BLANK_SETUP, namespace)
    return namespace


@pytest.mark.parametrize("call", BLANK_CALLS)
def test_a_blank_instance_raises_rather_than_reading_unbuilt_memory(blank_namespace, call):
    with pytest.raises(RuntimeError, match="non-held"):
        eval(call, blank_namespace)
    assert blank_namespace["built"].__getstate__() == blank_namespace["built_state"]
    assert not os.path.exists(blank_namespace["target"])


def test_every_blank_call_leaves_a_process_that_exits_cleanly(tmp_path):
    # The unbuilt reads corrupted the heap silently: the crash came later, often at exit.
    script = (
        f"target = {str(tmp_path / 'model.json')!r}\n"
        + BLANK_SETUP
        + f"""
for call in {BLANK_CALLS!r}:
    try:
        eval(call)
    except RuntimeError:
        pass
    else:
        raise SystemExit("no error from " + call)
blank.__setstate__(built.__getstate__())  # a blank instance can still be built
assert blank.dumps() == built.dumps()
"""
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert list(tmp_path.iterdir()) == []  # nothing was dumped


@pytest.mark.parametrize(
    "call",
    [
        "built.merge(None)",
        "built.train_texts(None, ['北京'])",
        "built.encode_texts(None, ['北京'])",
    ],
)
def test_none_for_an_object_argument_stays_a_type_error(blank_namespace, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        eval(call, blank_namespace)


# ---- dumps and dump -------------------------------------------------------------------------


@pytest.mark.parametrize("frequency", FREQUENCIES)
def test_dumps_is_what_dump_writes(tmp_path, frequency):
    model = odd_model(frequency)
    path = tmp_path / "model.json"
    model.dump(path)  # os.PathLike
    assert path.read_bytes() == model.dumps().encode()
    assert isinstance(model.dumps(), str)


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


def test_dump_takes_any_path_like(small_model, tmp_path):
    small_model.dump(BytesPath(tmp_path / "a.json"))
    small_model.dump(tmp_path / "b.json")
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()
    with pytest.raises(TypeError):
        small_model.dump(3)


def test_dumps_of_tokens_that_are_not_utf8(tmp_path):
    model = BM25()
    model.train([b"\xff", b"ok"])
    with pytest.raises(UnicodeDecodeError):
        model.dumps()
    model.dump(tmp_path / "m.json")  # the file takes the bytes as they are
    assert b'"\xff" : 1' in (tmp_path / "m.json").read_bytes()


# ---- merge ----------------------------------------------------------------------------------


tokens = st.lists(st.sampled_from(["a", "b", "c", "中", "7", "x"]), max_size=6)


@settings(max_examples=150, deadline=None)
@given(
    st.lists(st.tuples(tokens, st.integers(0, 3)), min_size=1, max_size=12),
    st.permutations(range(4)),
    st.sampled_from(FREQUENCIES),
)
def test_merged_partitions_equal_one_encoder(tmp_path_factory, docs, order, frequency):
    whole = BM25(frequency=frequency)
    parts = [BM25(0.3, 2.0, frequency=frequency) for _ in range(4)]
    for doc, part in docs:
        if doc:
            whole.train(doc)
            parts[part].train(doc)
    merged = BM25(frequency=frequency)
    for i in order:
        merged.merge(parts[i])
    assert merged.__getstate__() == whole.__getstate__()  # b and k1 stay merged's own
    trained = [doc for doc, _part in docs if doc]
    counts = (len(trained), sum(map(len, trained)), len({t for doc in trained for t in doc}))
    assert (merged.doc_count, merged.doc_length_total, merged.vocabulary_size) == counts
    folder = tmp_path_factory.mktemp("merge")
    merged.dump(folder / "merged.json")
    whole.dump(folder / "whole.json")
    assert (folder / "merged.json").read_bytes() == (folder / "whole.json").read_bytes()


def test_counts_are_read_only_and_survive_load():
    """The model text keeps the average length, from which load derives the total."""
    trained = BM25(frequency="documents")
    trained.train_many([["a", "b", "a"], [], ["c"], ["a", "c"]])
    assert (trained.doc_count, trained.doc_length_total, trained.vocabulary_size) == (3, 6, 3)
    loaded = BM25()
    loaded.load(trained.dumps())
    assert (loaded.doc_count, loaded.doc_length_total, loaded.vocabulary_size) == (3, 6, 3)
    with pytest.raises(AttributeError):
        loaded.doc_count = 4


def test_merge_keeps_b_and_k1_and_may_take_itself(small_model):
    other = BM25(0.1, 9.0)
    other.train(["a", "z"])
    small_model.merge(other)
    assert (small_model.b(), small_model.k1()) == (0.75, 1.2)
    assert small_model.dumps().count('"a" : 3') == 1
    small_model.merge(small_model)
    assert '"_doc_count" : 6' in small_model.dumps() and '"a" : 6' in small_model.dumps()


def test_merge_refuses_another_mode_and_non_encoders(small_model):
    before = small_model.__getstate__()
    documents = BM25(frequency="documents")
    documents.train(["a"])
    with pytest.raises(ValueError, match="^cannot merge a BM25 counting documents into one"):
        small_model.merge(documents)
    with pytest.raises(TypeError):
        small_model.merge(small_model.dumps())
    assert small_model.__getstate__() == before


@pytest.mark.parametrize(
    ("table", "count"),
    [('"a" : 2147483646', 5), ('"a" : 1', 2147483646)],
    ids=["token count", "document count"],
)
def test_merge_past_the_32_bit_limit_changes_nothing(small_model, table, count):
    big = BM25()
    big.load(  # documents long enough to hold the counts
        f'{{"_b" : 0.5, "_doc_count" : {count}, "_doc_length_average" : {2**31 / count + 1:f}, '
        f'"_doc_token_frequency" : {{{table}, "new" : 1}}, "_k1" : 1.0}}'
    )
    before = small_model.__getstate__()
    with pytest.raises(OverflowError):
        small_model.merge(big)
    assert small_model.__getstate__() == before


# ---- A dump that never destroys the earlier file --------------------------------------------

# Trains a model of a million tokens (a dump of about 25 MB), says so, and dumps it.
CHILD = """
import sys
from vevuvuviriv import BM25
model = BM25()
model.train_many([[f"token-{i}-{j}" for j in range(100)] for i in range(10000)])
print("trained", flush=True)
model.dump(sys.argv[1])
"""


def test_killed_dump_leaves_the_earlier_file(small_model, tmp_path):
    target = tmp_path / "model.json"
    small_model.dump(target)
    earlier = target.read_bytes()
    for _ in range(5):  # the kill may come too late on a fast disk: try again
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(target)], stdout=subprocess.PIPE, text=True
        )
        assert child.stdout.readline() == "trained\n"
        while child.poll() is None:
            temps = [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
            if temps and temps[0].stat().st_size > 0:  # the new file is being written
                os.kill(child.pid, signal.SIGKILL)
                break
        child.wait()
        child.stdout.close()
        if child.returncode == -signal.SIGKILL:
            break
        assert target.read_bytes() != earlier  # the dump completed: start again
        small_model.dump(target)
    else:
        pytest.fail("the dump always finished before it could be killed")
    assert target.read_bytes() == earlier
    # What a kill leaves: one hidden temporary file beside the target.
    left = sorted(p.name for p in tmp_path.iterdir())
    assert len(left) == 2 and left[1] == "model.json"
    assert re.fullmatch(r"\.model\.json\.[0-9a-f]{16}\.tmp", left[0])


def test_dump_on_a_full_disk_keeps_the_earlier_file(small_model, small_tmpfs):
    target = small_tmpfs / "model.json"
    small_model.dump(target)
    earlier = target.read_bytes()
    with open(small_tmpfs / "filler", "wb", buffering=0) as filler:  # fill every byte left
        for size in (4096, 1):
            try:
                while True:
                    filler.write(b"\0" * size)
            except OSError as error:
                assert error.errno == errno.ENOSPC
    big = BM25()
    big.train_many([[f"t{i}" for i in range(20000)]])
    with pytest.raises(RuntimeError, match="^Failed to dump: Unable to write file$"):
        big.dump(target)
    assert target.read_bytes() == earlier
    assert sorted(p.name for p in small_tmpfs.iterdir()) == ["filler", "model.json"]


def test_dump_keeps_the_mode_of_the_file_it_replaces(small_model, tmp_path):
    target = tmp_path / "model.json"
    target.write_text("old")
    target.chmod(0o640)
    small_model.dump(target)
    assert target.stat().st_mode & 0o777 == 0o640
    assert target.read_text() == small_model.dumps()


def test_dump_through_a_symbolic_link_replaces_the_file_it_points_to(small_model, tmp_path):
    real = tmp_path / "real.json"
    real.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    small_model.dump(link)
    assert link.is_symlink() and real.read_text() == small_model.dumps()


# ---- repr and help --------------------------------------------------------------------------


def test_repr_names_mode_parameters_and_sizes(small_model):
    assert repr(small_model) == (
        "<vevuvuviriv.BM25 frequency='occurrences' b=0.75 k1=1.2 doc_count=2 vocabulary=3>"
    )
    model = BM25(1 / 3, 2, frequency="documents")
    assert repr(model) == (
        "<vevuvuviriv.BM25 frequency='documents' b=0.3333333333333333 k1=2.0 doc_count=0 "
        "vocabulary=0>"
    )


# A pybind11 signature line, with its number in an overloaded function's docstring.
SIGNATURE = re.compile(r"^(?:\d+\. )?\w+\(.*\) -> .*$")


def documented_overloads(function):
    """Returns, per signature in the docstring, whether text follows it before the next one."""
    lines = [line for line in (function.__doc__ or "").splitlines() if line.strip()]
    lines = [line for line in lines if line not in (f"{function.__name__}(*args, **kwargs)",)]
    lines = [line for line in lines if line != "Overloaded function."]
    found = []
    for line in lines:
        if SIGNATURE.match(line):
            found.append(False)
        elif found:
            found[-1] = True
    return found


def test_help_documents_every_method():
    names = [n for n in vars(BM25) if not n.startswith("_")] + ["__init__", "__setstate__"]
    assert {"train_many", "encode_documents", "scores", "merge", "token_index"} <= set(names)
    for name in names:
        if isinstance(getattr(BM25, name), property):  # a property's docstring has no signature
            assert getattr(BM25, name).__doc__, name
            continue
        documented = documented_overloads(getattr(BM25, name))
        assert documented and all(documented), name
    assert "frequency" in BM25.__doc__
