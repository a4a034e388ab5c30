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

#include <pybind11/numpy.h>  // the scores array

#include <cstdint>      // int64_t token ids
#include <functional>   // std::less: the lock order of a merge
#include <memory>       // std::shared_ptr holder
#include <optional>     // the parse_errors list of load
#include <string>       // messages
#include <string_view>  // token_index of a str
#include <utility>      // std::forward
#include <vector>       // int token lists, parse reports

#include "bindings/bm25_guard.h"             // GuardedBM25, EncoderLock
#include "bindings/bm25_state.h"             // pickling and repr
#include "bindings/convert/csr.h"            // CsrArray, ToCsrArray, ReadCsr
#include "bindings/convert/errors.h"         // ReportInto
#include "bindings/convert/paths.h"          // FilePath
#include "bindings/convert/token_lists.h"    // TokenList, TokenListsArg, ToDict
#include "bindings/module.h"                 // BindBM25
#include "bindings/support/gil_policy.h"     // ReleaseGil
#include "bindings/support/numpy_api.h"      // NumpyApi
#include "bindings/support/rebuild_guard.h"  // RefuseRebuilding
#include "native/bm25/bm25.h"
#include "native/bm25/sparse_rows.h"
#include "native/bm25/sparse_scores.h"  // SparseDotScores

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// The method of BM25 `method`, called under the encoder's lock: shared for a const method,
// exclusive for one that changes the encoder. Results are converted after the lock is released.
template <typename R, typename... Args>
auto Locked(R (bm25::BM25::*method)(Args...) const) {
  // The wrapper takes the arguments by value, as the method's own parameter types, and forwards
  // them on; the encoder is read under a shared lock, so several const calls can run together
  // while none that write does.
  return [method](const BM25Holder& self, Args... args) -> R {
    const EncoderLock lock(*self, EncoderLock::Use::kRead);
    // The result is returned as R and converted to Python only after this lambda returns, so the
    // lock is already gone when pybind11 builds the Python object.
    return ((*self).*method)(std::forward<Args>(args)...);
  };
}

// Overload for non-const methods: the setters, train and load change the encoder, so they need the
// exclusive lock.
template <typename R, typename... Args>
auto Locked(R (bm25::BM25::*method)(Args...)) {
  return [method](const BM25Holder& self, Args... args) -> R {
    // Exclusive: it waits until every shared or exclusive holder of this encoder has finished,
    // including a batch call running without the interpreter lock.
    const EncoderLock lock(*self, EncoderLock::Use::kWrite);
    return ((*self).*method)(std::forward<Args>(args)...);
  };
}

// Returns the mode named `name`; throws ValueError naming the allowed ones for any other.
bm25::BM25::Frequency FrequencyArg(const py::str& name) {
  // parse_frequency writes through its reference only on success; this default is never returned,
  // because a failed parse throws below.
  bm25::BM25::Frequency frequency = bm25::BM25::Frequency::kOccurrences;
  if (!bm25::BM25::parse_frequency(name.cast<std::string>(), frequency)) {
    // py::repr quotes the given text, so a bad name such as Docs gives a message ending in "not
    // 'Docs'".
    throw py::value_error("frequency must be 'occurrences' or 'documents', not " +
                          py::repr(name).cast<std::string>());
  }
  return frequency;
}

// BM25.load: the parser's reports go to standard error, or into the list `parse_errors`
// (appended also when the load fails; the reports are UTF-8 with their odd bytes escaped).
void Load(const BM25Holder& self, const std::string& json_text,
          const std::optional<py::typing::List<py::str>>& parse_errors) {
  // Without a list, the parser's reports go to standard error, and no report vector needs to be
  // set up.
  if (!parse_errors) {
    const EncoderLock lock(*self, EncoderLock::Use::kWrite);
    self->load(json_text);
    return;
  }
  // ReportInto owns the vector of reports and moves them into the caller's list after the
  // callback, also when load throws.
  ReportInto(*parse_errors, [&](std::vector<std::string>& reports) {
    // The lock is taken inside the callback, so it is released before ReportInto touches the
    // Python list.
    const EncoderLock lock(*self, EncoderLock::Use::kWrite);
    self->load(json_text, reports);
  });
}

// Adds the statistics of `other` to `self` under both locks, taken in address order so that
// two merges in opposite directions cannot wait for each other.
void MergeLocked(const BM25Holder& self_holder, const BM25Holder& other_holder) {
  // self is the encoder that changes, and other is only read, so other's lock can be shared.
  GuardedBM25& self = *self_holder;
  const GuardedBM25& other = *other_holder;
  // Merging an encoder into itself takes a single exclusive lock, rather than two locks on one
  // encoder.
  if (&self == &other) {
    const EncoderLock lock(self, EncoderLock::Use::kWrite);
    self.merge(other);
    return;
  }
  // Both encoders are locked in order of their addresses. Two threads running a.merge(b) and
  // b.merge(a) then both start with the same encoder, so neither can hold one lock while waiting
  // for the other.
  const bool self_first = std::less<const bm25::BM25*>()(&self, &other);
  // Example: if self has the lower address, self is locked first (exclusive) and other second
  // (shared). Otherwise other is locked first (shared) and self second (exclusive).
  const EncoderLock first(self_first ? self : other,
                          self_first ? EncoderLock::Use::kWrite : EncoderLock::Use::kRead);
  const EncoderLock second(self_first ? other : self,
                           self_first ? EncoderLock::Use::kRead : EncoderLock::Use::kWrite);
  // Both locks are held during the merge and are released in reverse order when the function
  // returns, also when merge throws.
  self.merge(other);
}

// Returns the scores of every query row against every document row as a float64 array of
// shape (query rows, document rows), computed with the interpreter lock released. Throws
// pybind11::value_error when the two have different numbers of columns.
py::array_t<double> Scores(const CsrInput& queries, const CsrInput& documents) {
  // Rows from encode_documents and encode_queries are 2**32 columns wide. Scoring them against a
  // matrix of any other width is refused here, before any entry is read.
  if (queries.columns != documents.columns) {
    throw py::value_error("queries have " + std::to_string(queries.columns) +
                          " columns but documents " + std::to_string(documents.columns));
  }
  NumpyApi();
  // Example: 3 query rows and 5 document rows make a C-ordered 3 x 5 array, 15 doubles, and entry
  // [q, d] is row q against row d.
  py::array_t<double> scores(
      {static_cast<py::ssize_t>(queries.view.rows), static_cast<py::ssize_t>(documents.view.rows)});
  // The pointer is taken while the interpreter lock is still held. The array object stays owned by
  // this function, so the memory stays valid after the lock is released.
  double* const out = scores.mutable_data();
  {
    // Only the CSR views and the output pointer are used inside this block, and none of them is a
    // Python object. Held input arrays keep their memory alive while the lock is released.
    const ReleaseGil release;
    bm25::SparseDotScores(queries.view, documents.view, out);
  }
  // The interpreter lock is taken back when the block closes, before the array is returned to
  // Python.
  return scores;
}

}  // namespace
}  // namespace vevu::bindings::detail

namespace vevu::bindings {

void BindBM25(py::module_& m) {
  using detail::CsrArray;
  using detail::Locked;
  using detail::TokenList;
  using detail::TokenListsArg;
  using Ids = std::vector<int64_t>;
  using Use = EncoderLock::Use;
  // Overloads are tried in registration order: string forms come first so that an empty list
  // takes the string overload. The methods added to the original thirteen come after them.
  BM25Class(m, "BM25", R"doc(BM25 sparse-vector encoder.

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
             // The frequency name is checked before the encoder is built, so a bad name raises
             // ValueError and no object is made.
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
            // Exclusive, with the interpreter lock held: a single list is trained directly, and no
            // other Python thread runs meanwhile.
            const EncoderLock lock(*self, Use::kWrite);
            // The views point into the texts of the caller's tokens, and the argument keeps those
            // texts alive until this call returns.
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
            // Only a shared lock: dump reads the statistics, so other reads may run alongside it,
            // but a change waits for it to finish.
            const EncoderLock lock(*self, Use::kRead);
            const ReleaseGil release;  // the text is built and written natively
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
            // Declared outside the locked block so that the lock can end before ToDict creates
            // Python objects.
            bm25::BM25::SparsePositions weights;
            {
              const EncoderLock lock(*self, Use::kRead);
              weights = self->encode_document(tokens.views);
            }
            // ToDict pairs each weight with the caller's own token object from tokens, so it needs
            // the list as well as the weights.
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
            // As in encode_document, the weights outlive the lock, so the dict is built without
            // holding the encoder.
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
            // Only the mode is read under the lock; frequency_name is static and turns it into its
            // text.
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
          [](const BM25Holder& self) {
            const EncoderLock lock(*self, Use::kRead);
            // The count of distinct keys in the token-frequency table; the size is returned as an
            // unsigned integer, which pybind11 turns into a Python int.
            return self->doc_token_frequency().size();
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
            // Conversion reads Python objects, so it runs before the interpreter lock is released.
            // It copies every token text into the list's own storage, so the native call below
            // touches no Python object.
            const detail::TokenLists lists(docs.handle, "docs");
            // The interpreter lock is released before the encoder lock is taken, so a wait for the
            // encoder does not stop other Python threads.
            const ReleaseGil release;
            // Declared after the release, so it is destroyed first: the encoder is unlocked before
            // the interpreter lock is taken back. In the other order, this thread would hold the
            // encoder while waiting for the interpreter lock, and the thread holding that lock may
            // itself be waiting for the encoder (train locks with it held).
            const EncoderLock lock(*self, Use::kWrite);
            // All lists go to the encoder in one call; whether a failure leaves the statistics
            // unchanged depends on that call, and the docstring states all or nothing.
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
            // Converted with the interpreter lock held, as in train_many, and before any lock on
            // the encoder is taken.
            const detail::TokenLists lists(docs.handle, "docs");
            // Rows are filled natively, then handed to ToCsrArray once both locks are out of the
            // way.
            bm25::SparseRows rows;
            {
              const ReleaseGil release;
              // Shared, so several encode calls can run together; the lock is released before the
              // interpreter lock is taken back, as in train_many.
              const EncoderLock lock(*self, Use::kRead);
              self->append_documents(lists.batch(), rows);
            }
            // Built with the interpreter lock held again, since it imports scipy.sparse and
            // creates arrays.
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
            // The name "queries" is what a TypeError reports, as in queries[i][j].
            const detail::TokenLists lists(queries.handle, "queries");
            bm25::SparseRows rows;
            {
              const ReleaseGil release;
              const EncoderLock lock(*self, Use::kRead);
              // Appends one row per query to rows, in the order of the lists.
              self->append_queries(lists.batch(), rows);
            }
            // Same result layout as encode_documents, so the two can be passed to scores.
            return detail::ToCsrArray(rows);
          },
          py::arg("queries"),
          "The rows of encode_query for each query, as encode_documents makes them. In\n"
          "documents mode every weight is positive; in occurrences mode weights may be\n"
          "negative, which vector stores refuse.")
      .def_static(
          "scores",
          [](const CsrArray& queries, const CsrArray& documents) {
            // Both matrices are read and checked with the interpreter lock held, queries first, so
            // an invalid queries argument raises before documents is looked at.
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
