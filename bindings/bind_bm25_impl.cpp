// The Python class BM25: its methods call the native encoder directly. Lists of str tokens are
// handed over as views of their UTF-8 texts, and string results are keyed by the caller's own
// token objects, so no token is copied into a std::string on the way in or decoded on the way
// out; the accepted arguments, overloads, errors and results are those of pybind11's standard
// conversions of std::vector<std::string> and std::map<std::string, double>. Every call takes
// the encoder's lock (bindings/bm25_guard.h), since the batch methods release the interpreter
// lock while they work.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>     // list <-> std::vector, std::map -> dict
#include <pybind11/typing.h>  // py::typing::List: the parse_errors list of load

#include <cstddef>      // size_t
#include <cstdint>      // int64_t token ids, uintptr_t
#include <exception>    // std::exception_ptr: a failed load still hands its reports over
#include <functional>   // std::less: the lock order of a merge
#include <memory>       // std::shared_ptr holder
#include <optional>     // the parse_errors list of load
#include <string>       // UTF-8 of non-ASCII tokens
#include <string_view>  // token views
#include <utility>      // std::forward
#include <vector>       // token lists

#include "bindings/bind.h"
#include "bindings/bm25_batch.h"     // TokenListsArg, CsrArray and their conversions
#include "bindings/bm25_guard.h"     // GuardedBM25, EncoderLock
#include "bindings/bm25_state.h"     // pickling and repr
#include "bindings/py_str.h"         // HasSurrogate, AppendUtf8
#include "bindings/rebuild_guard.h"  // RefuseRebuilding
#include "native/bm25/bm25.h"

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// A list[str] argument: each item a str (its UTF-8 text), bytes or bytearray (its bytes), in
// order. `views[i]` is the text of `items[i]`; it points into the item itself (an ASCII str,
// bytes) or into `arena` (the UTF-8 of another str, a copy of a bytearray, which could change
// before the encoder runs). Holds a reference to every item, since a garbage collection while
// the result is built may run code that empties the argument.
struct TokenList {
  TokenList() = default;
  // Copies would release the references twice.
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;
  ~TokenList() { Release(); }

  // Drops every item; requires the interpreter lock.
  void Release() {
    for (PyObject* item : items) Py_DECREF(item);
    items.clear();
  }

  std::vector<PyObject*> items;  // owned references
  std::vector<std::string_view> views;
  std::string arena;
};

// A dict[str, float] result.
struct WeightDict {
  py::dict dict;
};

// Returns the dict of `weights`, keyed by the tokens at their positions in `tokens`: the token
// object itself for an exact str, else the strict UTF-8 decoding of its text (which raises
// UnicodeDecodeError for bytes that are not UTF-8). Inserted in the order of `weights`.
WeightDict ToDict(const TokenList& tokens, const bm25::BM25::SparsePositions& weights) {
  WeightDict result;
  for (const auto& [position, weight] : weights) {
    PyObject* const item = tokens.items[position];
    py::object key;
    if (PyUnicode_CheckExact(item)) {
      key = py::reinterpret_borrow<py::object>(item);
    } else {
      const std::string_view text = tokens.views[position];
      key = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
      if (!key) throw py::error_already_set();
    }
    const auto value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(weight));
    if (!value) throw py::error_already_set();
    if (PyDict_SetItem(result.dict.ptr(), key.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

// A file path argument: str, bytes or an os.PathLike, as the bytes handed to the system.
struct FilePath {
  std::string path;
};

// The method of BM25 `method`, called under the encoder's lock: shared for a const method,
// exclusive for one that changes the encoder. Results are converted after the lock is released.
template <typename R, typename... Args>
auto Locked(R (bm25::BM25::*method)(Args...) const) {
  return [method](const BM25Holder& self, Args... args) -> R {
    const EncoderLock lock(*self, EncoderLock::Use::kRead);
    return ((*self).*method)(std::forward<Args>(args)...);
  };
}

template <typename R, typename... Args>
auto Locked(R (bm25::BM25::*method)(Args...)) {
  return [method](const BM25Holder& self, Args... args) -> R {
    const EncoderLock lock(*self, EncoderLock::Use::kWrite);
    return ((*self).*method)(std::forward<Args>(args)...);
  };
}

// Returns the mode named `name`; throws ValueError naming the allowed ones for any other.
bm25::BM25::Frequency FrequencyArg(const py::str& name) {
  bm25::BM25::Frequency frequency = bm25::BM25::Frequency::kOccurrences;
  if (!bm25::BM25::parse_frequency(name.cast<std::string>(), frequency)) {
    throw py::value_error("frequency must be 'occurrences' or 'documents', not " +
                          py::repr(name).cast<std::string>());
  }
  return frequency;
}

// BM25.load: the parser's reports go to standard error, or into the list `parse_errors`
// (appended also when the load fails; the reports are UTF-8 with their odd bytes escaped).
void Load(const BM25Holder& self, const std::string& json_text,
          const std::optional<py::typing::List<py::str>>& parse_errors) {
  if (!parse_errors) {
    const EncoderLock lock(*self, EncoderLock::Use::kWrite);
    self->load(json_text);
    return;
  }
  std::vector<std::string> reports;
  std::exception_ptr failure;
  try {
    const EncoderLock lock(*self, EncoderLock::Use::kWrite);
    self->load(json_text, reports);
  } catch (...) {
    failure = std::current_exception();
  }
  for (const std::string& report : reports) {
    const auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(report.data(), static_cast<Py_ssize_t>(report.size()), nullptr));
    if (!text || PyList_Append(parse_errors->ptr(), text.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Adds the statistics of `other` to `self` under both locks, taken in address order so that
// two merges in opposite directions cannot wait for each other.
void MergeLocked(const BM25Holder& self_holder, const BM25Holder& other_holder) {
  bm25::BM25& self = *self_holder;
  const bm25::BM25& other = *other_holder;
  if (&self == &other) {
    const EncoderLock lock(self, EncoderLock::Use::kWrite);
    self.merge(other);
    return;
  }
  const bool self_first = std::less<const bm25::BM25*>()(&self, &other);
  const EncoderLock first(self_first ? self : other,
                          self_first ? EncoderLock::Use::kWrite : EncoderLock::Use::kRead);
  const EncoderLock second(self_first ? other : self,
                           self_first ? EncoderLock::Use::kRead : EncoderLock::Use::kWrite);
  self.merge(other);
}

}  // namespace
}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::FilePath> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::FilePath, const_name("str | bytes | os.PathLike"));

  // Takes what std::string's caster takes (str as UTF-8, bytes), after os.fspath for a path
  // object.
  bool load(handle src, bool convert) {
    object path = reinterpret_borrow<object>(src);
    if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr())) {
      if (!hasattr(src, "__fspath__")) return false;
      path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
      if (!path) throw error_already_set();
    }
    make_caster<std::string> text;
    if (!text.load(path, convert)) return false;
    value.path = cast_op<std::string&&>(std::move(text));
    return true;
  }
};

template <>
struct type_caster<vevu::bindings::detail::TokenList> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::TokenList,
                       io_name("collections.abc.Sequence", "list") + const_name("[str]"));

  // Accepts what the list caster of std::vector<std::string> accepts: a sequence other than
  // str or bytes (and, when converting, a generator, set or dict view, read into a tuple first),
  // whose items all load as std::string would.
  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_vector(src)) return false;
    if (isinstance<sequence>(src)) return LoadItems(src);
    if (!convert) return false;
    return LoadItems(tuple(reinterpret_borrow<iterable>(src)));
  }

 private:
  bool LoadItems(handle seq) {
    const auto s = reinterpret_borrow<sequence>(seq);
    value.Release();
    value.views.clear();
    value.arena.clear();
    const size_t count = s.size();
    value.items.reserve(count);
    value.views.reserve(count);
    PyObject* const obj = seq.ptr();
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
      // Read in place: nothing here runs Python code, so the list cannot change meanwhile.
      PyObject** const items = PySequence_Fast_ITEMS(obj);
      const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(obj));
      value.arena.reserve(ArenaBound(items, n));
      for (size_t i = 0; i < n; ++i) {
        if (!LoadItem(items[i])) return false;
      }
      return true;
    }
    for (const auto& item : seq) {
      if (!LoadItem(item.ptr())) return false;
    }
    return true;
  }

  // Returns an upper bound of the arena bytes that the n items at `items` need.
  static size_t ArenaBound(PyObject* const* items, size_t n) {
    size_t bound = 0;
    for (size_t i = 0; i < n; ++i) {
      PyObject* item = items[i];
      if (PyUnicode_Check(item) && PyUnicode_IS_READY(item) && !PyUnicode_IS_ASCII(item)) {
        const int kind = PyUnicode_KIND(item);
        bound += static_cast<size_t>(PyUnicode_GET_LENGTH(item)) * (kind == 1 ? 2 : kind + 1);
      } else if (PyByteArray_Check(item)) {
        bound += static_cast<size_t>(PyByteArray_GET_SIZE(item));
      }
    }
    return bound;
  }

  // Adds the text of one item, as std::string's caster would take it: a str as UTF-8 (refused
  // when it has none), bytes and bytearray byte for byte; anything else is refused.
  bool LoadItem(PyObject* obj) {
    namespace s = vevu::bindings;
    std::string& arena = value.arena;
    const char* const old_data = arena.data();
    const size_t offset = arena.size();
    const char* text = nullptr;  // nullptr: the bytes appended to the arena
    size_t size = 0;
    if (PyUnicode_Check(obj)) {
      if (PyUnicode_READY(obj) < 0) {
        PyErr_Clear();
        return false;
      }
      if (PyUnicode_IS_ASCII(obj)) {
        text = static_cast<const char*>(PyUnicode_DATA(obj));
        size = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
      } else {
        if (s::HasSurrogate(obj)) return false;
        s::AppendUtf8(obj, arena);
      }
    } else if (PyBytes_Check(obj)) {
      text = PyBytes_AS_STRING(obj);
      size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    } else if (PyByteArray_Check(obj)) {
      arena.append(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    } else {
      return false;
    }
    if (text == nullptr) {
      if (arena.data() != old_data) Rebase(old_data, offset);
      size = arena.size() - offset;
      text = size > 0 ? arena.data() + offset : "";  // an empty view never points at the arena
    }
    value.views.emplace_back(text, size);
    Py_INCREF(obj);
    value.items.push_back(obj);
    return true;
  }

  // Points the views into the first `size` bytes of the arena's old block at its new one.
  void Rebase(const char* old_data, size_t size) {
    const auto old_begin = reinterpret_cast<uintptr_t>(old_data);
    for (std::string_view& view : value.views) {
      const auto at = reinterpret_cast<uintptr_t>(view.data());
      if (at >= old_begin && at - old_begin < size) {
        view = std::string_view(value.arena.data() + (at - old_begin), view.size());
      }
    }
  }
};

template <>
struct type_caster<vevu::bindings::detail::WeightDict> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::WeightDict,
                       io_name("collections.abc.Mapping", "dict") + const_name("[str, float]"));

  static handle cast(vevu::bindings::detail::WeightDict weights, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return weights.dict.release();
  }
};

}  // namespace pybind11::detail

namespace vevu::bindings {

void BindBM25Impl(py::module_& m) {
  using detail::CsrArray;
  using detail::Locked;
  using detail::TokenList;
  using detail::TokenListsArg;
  using Ids = std::vector<int64_t>;
  using Use = EncoderLock::Use;
  // Overloads are tried in registration order: string forms come first so that an empty list
  // takes the string overload. The methods added to the original thirteen come after them.
  py::class_<bm25::BM25, std::shared_ptr<bm25::BM25>>(m, "BM25", R"doc(BM25 sparse-vector encoder.

Train it on token lists (str or bytes tokens, or int ids: the id 42 and the str "42" are one
token), then encode documents into saturated term-frequency weights and queries into normalised
idf weights; the dot product of a document's and a query's weights is a BM25 score.

frequency="occurrences" (the default, the meaning of every model file without a "_frequency"
member) counts each occurrence of a token; frequency="documents" counts the documents that hold
it (standard document frequency), so that idf = ln((N + 1) / (df + 0.5)) is never negative and
query weights lie in [0, 1]: the mode for vector stores, which refuse negative weights.

The batch methods (train_many, encode_documents, encode_queries) convert their arguments and then
work without the interpreter lock; any call on an encoder waits while a batch call changes it.)doc")
      .def(py::init([](double b, double k1, const py::str& frequency) {
             return MakeGuardedBM25(b, k1, detail::FrequencyArg(frequency));
           }),
           py::arg("b") = 0.75, py::arg("k1") = 1.2, py::kw_only(),
           py::arg("frequency") = "occurrences",
           "Creates an encoder without statistics. b: length normalisation, k1: term-frequency\n"
           "saturation (any floats); frequency: 'occurrences' or 'documents' (ValueError for\n"
           "anything else).")
      .def("b", Locked(py::overload_cast<>(&bm25::BM25::b, py::const_)),
           "Returns b, the strength of the length normalisation.")
      .def("b", Locked(py::overload_cast<double>(&bm25::BM25::b)),
           "Sets b (any float, used from the next encode call on).")
      .def("k1", Locked(py::overload_cast<>(&bm25::BM25::k1, py::const_)),
           "Returns k1, the term-frequency saturation.")
      .def("k1", Locked(py::overload_cast<double>(&bm25::BM25::k1)),
           "Sets k1 (any float, used from the next encode call on).")
      .def(
          "train",
          [](const BM25Holder& self, const TokenList& tokens) {
            const EncoderLock lock(*self, Use::kWrite);
            self->train(tokens.views);
          },
          "Adds one document of str (or bytes) tokens. RuntimeError for an empty list,\n"
          "OverflowError when a count would pass 2147483647 (nothing changes then).")
      .def("train", Locked(py::overload_cast<const Ids&>(&bm25::BM25::train)),
           "Adds one document of int tokens (signed 64-bit), counted under their decimal text.")
      .def("load", &detail::Load, py::arg("json_text"), py::pos_only(), py::kw_only(),
           py::arg("parse_errors") = py::none(),
           "Restores a model from its JSON text (not a path): the mode (occurrences when the\n"
           "text has no \"_frequency\"), b, k1, the document count and average length; the\n"
           "token counts are merged into this encoder's table. Token keys may use any JSON\n"
           "escape (\\uXXXX included). RuntimeError \"load ... failed\" at the first missing or\n"
           "ill-kinded member, or value that training could not have produced (a negative\n"
           "count, one above the document count in documents mode, a non-finite b, ...),\n"
           "keeping what was stored before it. The JSON parser reports malformed text on\n"
           "standard error; given a list as parse_errors, it appends its reports there instead\n"
           "(one str each, also when load raises) and writes nothing.")
      .def(
          "dump",
          [](const BM25Holder& self, const detail::FilePath& path) {
            const EncoderLock lock(*self, Use::kRead);
            const py::gil_scoped_release release;  // the text is built and written natively
            self->dump(path.path);
          },
          "Writes the model as JSON to the file at the path (str, bytes or os.PathLike). The\n"
          "file is replaced only once the new one is complete on the disk (a temporary file in\n"
          "the same folder, fsync, rename): a crash, a kill or a full disk leaves the earlier\n"
          "file as it was (a killed process may leave a hidden .<name>.<hex>.tmp beside it).\n"
          "RuntimeError \"Failed to dump: ...\" when the file cannot be written.")
      .def(
          "encode_document",
          [](const BM25Holder& self, const TokenList& tokens) {
            bm25::BM25::SparsePositions weights;
            {
              const EncoderLock lock(*self, Use::kRead);
              weights = self->encode_document(tokens.views);
            }
            return detail::ToDict(tokens, weights);
          },
          "Returns token -> count / (K + count), K = ((length / average length) * b + 1 - b)\n"
          "* k1, in ascending key order. RuntimeError \"BM25 has not been initialized\" when\n"
          "the encoder has no statistics and the list is not empty.")
      .def("encode_document",
           Locked(py::overload_cast<const Ids&>(&bm25::BM25::encode_document, py::const_)),
           "The same for int tokens: int keys in ascending order.")
      .def(
          "encode_query",
          [](const BM25Holder& self, const TokenList& tokens) {
            bm25::BM25::SparsePositions weights;
            {
              const EncoderLock lock(*self, Use::kRead);
              weights = self->encode_query(tokens.views);
            }
            return detail::ToDict(tokens, weights);
          },
          "Returns token -> idf divided by the sum of the query's idf values (each distinct\n"
          "token once), in ascending key order. In occurrences mode idf may be negative; when\n"
          "the idf values sum to exactly 0 they are divided by the sum of their absolute values\n"
          "instead, so that no weight is infinite or NaN.")
      .def("encode_query",
           Locked(py::overload_cast<const Ids&>(&bm25::BM25::encode_query, py::const_)),
           "The same for int tokens: int keys in ascending order.")
      .def(
          "frequency",
          [](const BM25Holder& self) {
            const EncoderLock lock(*self, Use::kRead);
            return bm25::BM25::frequency_name(self->frequency());
          },
          "Returns what the counts count: 'occurrences' or 'documents'.")
      .def_property_readonly("doc_count", Locked(&bm25::BM25::doc_count),
                             "The number of documents trained (documents without tokens are\n"
                             "not counted); after load, the model's document count.")
      .def_property_readonly(
          "doc_length_total", Locked(&bm25::BM25::doc_length_total),
          "The tokens of every document trained, summed. Exact after training and merging;\n"
          "after load, the nearest integer of the model's average length x document count\n"
          "(the model text keeps the average only).")
      .def_property_readonly(
          "vocabulary_size",
          [](const bm25::BM25& self) {
            const EncoderLock lock(self, Use::kRead);
            return self.doc_token_frequency().size();
          },
          "The number of distinct tokens in the statistics (the repr's vocabulary).")
      .def_static("token_index", py::overload_cast<std::string_view>(&bm25::BM25::token_index),
                  py::arg("token"),
                  "Returns the column of a token in encode_documents and encode_queries: the\n"
                  "unsigned 32-bit MurmurHash3 (x86, 32-bit, seed 0) of its UTF-8 text (the\n"
                  "bytes of a bytes token). Milvus refuses the index 4294967295 (2**32 - 1):\n"
                  "an adapter for such a store must move or drop that column.")
      .def_static("token_index", py::overload_cast<int64_t>(&bm25::BM25::token_index),
                  py::arg("token"),
                  "The same for an int token: the hash of its decimal text, so that 42 and \"42\"\n"
                  "agree, as they share one count in the statistics.")
      .def(
          "train_many",
          [](const BM25Holder& self, const TokenListsArg& docs) {
            const detail::TokenLists lists(docs.handle, "docs");
            const py::gil_scoped_release release;
            const EncoderLock lock(*self, Use::kWrite);
            self->train(lists.batch());
          },
          py::arg("docs"),
          "Adds each non-empty token list of docs as one document (empty lists are skipped), in\n"
          "one native call without the interpreter lock. All or nothing: TypeError naming\n"
          "docs[i][j] for a bad argument, RuntimeError \"trainning tokens_vec should not be\n"
          "empty\" when docs is empty, OverflowError when a count would pass 2147483647.")
      .def(
          "encode_documents",
          [](const BM25Holder& self, const TokenListsArg& docs) {
            const detail::TokenLists lists(docs.handle, "docs");
            bm25::SparseRows rows;
            {
              const py::gil_scoped_release release;
              const EncoderLock lock(*self, Use::kRead);
              self->append_documents(lists.batch(), rows);
            }
            return detail::ToCsrArray(rows);
          },
          py::arg("docs"),
          "Returns a scipy.sparse.csr_array of shape (len(docs), 2**32) whose row i is the\n"
          "encode_document of docs[i] with each token at column token_index(token), columns\n"
          "ascending, int64 indices and indptr, float64 data. Tokens whose indices collide add\n"
          "their weights (about n * (n - 1) / 2**33 colliding pairs for a vocabulary of n\n"
          "tokens: 116 for 10**6); entries of exactly 0 are left out. scipy cannot multiply\n"
          "matrices this wide: score rows with BM25.scores.")
      .def(
          "encode_queries",
          [](const BM25Holder& self, const TokenListsArg& queries) {
            const detail::TokenLists lists(queries.handle, "queries");
            bm25::SparseRows rows;
            {
              const py::gil_scoped_release release;
              const EncoderLock lock(*self, Use::kRead);
              self->append_queries(lists.batch(), rows);
            }
            return detail::ToCsrArray(rows);
          },
          py::arg("queries"),
          "The rows of encode_query for each query, as encode_documents makes them. In\n"
          "documents mode every weight is positive; in occurrences mode weights may be\n"
          "negative, which vector stores refuse.")
      .def_static(
          "scores",
          [](const CsrArray& queries, const CsrArray& documents) {
            return detail::Scores(detail::ReadCsr(queries.matrix, "queries"),
                                  detail::ReadCsr(documents.matrix, "documents"));
          },
          py::arg("queries"), py::arg("documents"),
          "Returns the float64 array of shape (query rows, document rows) whose [q, d] is the\n"
          "dot product of row q of queries and row d of documents (CSR matrices such as\n"
          "encode_queries and encode_documents return), summed over their shared columns in\n"
          "ascending order: the BM25 scores that an inner-product search of a vector store\n"
          "gives for the same rows. The array is dense: score many documents in slices.")
      .def("merge", &detail::MergeLocked, py::arg("other").none(false),
           "Adds the statistics of other (documents, length total, token counts) to this\n"
           "encoder: training parts of a corpus separately and merging them gives the model of\n"
           "training it all in one encoder (the same dump). b and k1 stay this encoder's.\n"
           "ValueError when the frequency modes differ, OverflowError when a count would pass\n"
           "its limit; nothing changes then.")
      .def("dumps", Locked(&bm25::BM25::dumps),
           "Returns the JSON text that dump writes (UnicodeDecodeError when a token given as\n"
           "bytes is not UTF-8; dump writes such tokens as they are).")
      .def("__repr__", &detail::Repr,
           "Returns <vevuvuviriv.BM25 frequency=... b=... k1=... doc_count=... vocabulary=...>.")
      .def("__reduce__", &detail::Reduce,
           "Pickling and copying, under every pickle protocol: the object is rebuilt from\n"
           "__getstate__'s tuple.")
      .def(py::pickle([](const py::object& self) { return detail::GetStateOf(self); },
                      &detail::SetState),
           "Pickling and copying: the state is the model text with b, k1, the average length\n"
           "and the length total at full precision; a state from elsewhere is checked as a\n"
           "loaded model is.");
  detail::RefuseRebuilding(m.attr("BM25"), "BM25");
}

}  // namespace vevu::bindings
