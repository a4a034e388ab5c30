// Module entry of `vevuvuviriv_pipeline._search`: posting lists of BM25 rows and the exact top-k
// search over them (native/bm25/posting_lists.h, native/bm25/top_k.h), for the local index of the
// pipeline.
//
//   columns, starts, rows, weights = _search.postings(indptr, indices, data)
//   _search.check(columns, starts, rows, weights, n_rows)      # arrays read back from disk
//   ids, scores = _search.top_k(columns, starts, rows, weights, n_rows,
//                               q_indptr, q_indices, q_data, k)
//
// Every array is a one-dimensional, C-contiguous numpy array of exactly the stated dtype (never
// converted: a conversion would copy memory-mapped index files on every call). Arguments are
// checked with the interpreter lock held; the work runs without it, on the module's own worker
// pool and the calling thread, and stays interruptible (Ctrl-C) between steps.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // std::optional threads

#include <cstddef>   // size_t
#include <cstdint>   // int32_t, int64_t
#include <limits>    // std::numeric_limits
#include <optional>  // threads=None
#include <string>    // messages
#include <utility>   // std::move
#include <vector>    // shapes

#include "bindings/convert/numpy_vector.h"   // ToNumpy
#include "bindings/convert/threads.h"        // ThreadsArg
#include "bindings/search/arrays.h"          // NdArray, ArrayArg, CsrArg
#include "bindings/search/segments.h"        // BindSegments
#include "bindings/search/text_tokens.h"     // BindTextTokens
#include "bindings/support/check_signals.h"  // CheckSignals: Ctrl-C between steps
#include "bindings/support/gil_policy.h"     // ReleaseGil
#include "bindings/support/numpy_api.h"      // NumpyApi, GuardNumpyApiAtExit
#include "native/bm25/posting_lists.h"
#include "native/bm25/top_k.h"
#include "native/parallel/worker_pool.h"

namespace py = pybind11;

namespace vevu::bindings::search {

// Results: one-dimensional arrays, and the signature text the stub repeats.
struct PostingArrays {
  py::tuple arrays;  // columns, starts, rows, weights
};
struct TopKArrays {
  py::tuple arrays;  // ids, scores
};

}  // namespace vevu::bindings::search

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::search::PostingArrays> {
  PYBIND11_TYPE_CASTER(vevu::bindings::search::PostingArrays,
                       const_name("tuple[numpy.typing.NDArray[numpy.int64], "
                                  "numpy.typing.NDArray[numpy.int64], "
                                  "numpy.typing.NDArray[numpy.int32], "
                                  "numpy.typing.NDArray[numpy.float64]]"));
  static handle cast(vevu::bindings::search::PostingArrays result, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return result.arrays.release();
  }
};

template <>
struct type_caster<vevu::bindings::search::TopKArrays> {
  PYBIND11_TYPE_CASTER(vevu::bindings::search::TopKArrays,
                       const_name("tuple[numpy.typing.NDArray[numpy.int64], "
                                  "numpy.typing.NDArray[numpy.float64]]"));
  static handle cast(vevu::bindings::search::TopKArrays result, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return result.arrays.release();
  }
};

}  // namespace pybind11::detail

namespace vevu::bindings::search {
namespace {

constexpr int64_t kColumnEnd = int64_t{1} << 32;  // columns are unsigned 32-bit values
constexpr int64_t kMostRows = std::numeric_limits<int32_t>::max();

// Returns n_rows, or raises ValueError when it is no row count posting lists can hold.
size_t RowsArg(int64_t n_rows) {
  if (n_rows < 0 || n_rows > kMostRows) {
    throw py::value_error("n_rows must be in [0, 2147483647], not " + std::to_string(n_rows));
  }
  return static_cast<size_t>(n_rows);
}

// The lists a top_k or check call names: cheap consistency of the four arrays' lengths and
// ends (the O(entries) checks are check()'s). Raises ValueError.
bm25::PostingsView PostingsArg(const Array<int64_t>& columns, const Array<int64_t>& starts,
                               const Array<int32_t>& rows, const Array<double>& weights,
                               size_t row_count) {
  const auto invalid = [](const std::string& why) {
    return py::value_error("posting lists are inconsistent: " + why);
  };
  if (starts.size != columns.size + 1) {
    throw invalid("starts has " + std::to_string(starts.size) + " values for " +
                  std::to_string(columns.size) + " columns (it needs one more)");
  }
  if (weights.size != rows.size) {
    throw invalid("weights has " + std::to_string(weights.size) + " values but rows " +
                  std::to_string(rows.size));
  }
  if (starts.data[0] != 0) throw invalid("starts does not begin at 0");
  if (starts.data[columns.size] != static_cast<int64_t>(rows.size)) {
    throw invalid("starts ends at " + std::to_string(starts.data[columns.size]) + ", not at the " +
                  std::to_string(rows.size) + " postings");
  }
  return bm25::PostingsView{columns.size, columns.data, starts.data,
                            rows.data,    weights.data, row_count};
}

PostingArrays Postings(const NdArray<int64_t>& indptr_arg, const NdArray<int64_t>& indices_arg,
                       const NdArray<double>& data_arg, const std::optional<long long>& threads) {
  const auto indptr = ArrayArg<int64_t>(indptr_arg, "indptr", Judge::kCall);
  const auto indices = ArrayArg<int64_t>(indices_arg, "indices", Judge::kCall);
  const auto data = ArrayArg<double>(data_arg, "data", Judge::kCall);
  // The build runs on one thread: a counting pass and a gather, both bound by memory, which a
  // second thread on the same memory bus speeds up little. Validated for the callers' sake.
  (void)detail::ThreadsArg(threads);
  const CheckedCsr checked = CsrArg(indptr, indices, data, "indptr, indices and data");
  const bm25::CsrView documents = checked.View();
  if (documents.rows > static_cast<size_t>(kMostRows)) {
    throw py::value_error("posting lists hold at most 2147483647 rows, not " +
                          std::to_string(documents.rows));
  }
  bm25::PostingLists::Arrays arrays;
  size_t bad = indices.size;  // the first column outside [0, 2**32), if any
  {
    const ReleaseGil release;
    for (size_t i = 0; i < indices.size; ++i) {
      if (indices.data[i] < 0 || indices.data[i] >= kColumnEnd) {
        bad = i;
        break;
      }
    }
    if (bad == indices.size) arrays = bm25::PostingLists::Build(documents, CheckSignals).Release();
  }
  if (bad != indices.size) {
    throw py::value_error("indices[" + std::to_string(bad) + "] is " +
                          std::to_string(indices.data[bad]) + ", not a column in [0, 2**32)");
  }
  return PostingArrays{py::make_tuple(
      detail::ToNumpy(std::move(arrays.columns)), detail::ToNumpy(std::move(arrays.starts)),
      detail::ToNumpy(std::move(arrays.rows)), detail::ToNumpy(std::move(arrays.weights)))};
}

// What check() finds wrong in the O(entries) pass over lists of `postings` postings (the
// length of rows, which starts[count] matched when checked: read again, it might have changed
// since), or an empty message.
std::string FindFault(const bm25::PostingsView& lists, size_t postings) {
  for (size_t c = 0; c < lists.count; ++c) {
    const int64_t column = lists.columns[c];
    if (column < 0 || column >= kColumnEnd) {
      return "columns[" + std::to_string(c) + "] is " + std::to_string(column) +
             ", not a column in [0, 2**32)";
    }
    if (c > 0 && column <= lists.columns[c - 1]) {
      return "columns do not ascend at " + std::to_string(c);
    }
    if (lists.starts[c + 1] < lists.starts[c]) {
      return "starts decreases at " + std::to_string(c + 1);
    }
  }
  for (size_t p = 0; p < postings; ++p) {
    const int32_t row = lists.rows[p];
    if (row < 0 || static_cast<size_t>(row) >= lists.row_count) {
      return "rows[" + std::to_string(p) + "] is " + std::to_string(row) + ", not in [0, " +
             std::to_string(lists.row_count) + ")";
    }
  }
  return {};
}

void Check(const NdArray<int64_t>& columns_arg, const NdArray<int64_t>& starts_arg,
           const NdArray<int32_t>& rows_arg, const NdArray<double>& weights_arg, int64_t n_rows) {
  const auto rows = ArrayArg<int32_t>(rows_arg, "rows", Judge::kCheck);
  const bm25::PostingsView lists =
      PostingsArg(ArrayArg<int64_t>(columns_arg, "columns", Judge::kCheck),
                  ArrayArg<int64_t>(starts_arg, "starts", Judge::kCheck), rows,
                  ArrayArg<double>(weights_arg, "weights", Judge::kCheck), RowsArg(n_rows));
  std::string fault;
  {
    const ReleaseGil release;
    fault = FindFault(lists, rows.size);
  }
  if (!fault.empty()) throw py::value_error("posting lists are corrupt: " + fault);
}

TopKArrays TopKCall(const NdArray<int64_t>& columns_arg, const NdArray<int64_t>& starts_arg,
                    const NdArray<int32_t>& rows_arg, const NdArray<double>& weights_arg,
                    int64_t n_rows, const NdArray<int64_t>& q_indptr_arg,
                    const NdArray<int64_t>& q_indices_arg, const NdArray<double>& q_data_arg,
                    int64_t k, const std::optional<long long>& threads) {
  const bm25::PostingsView lists =
      PostingsArg(ArrayArg<int64_t>(columns_arg, "columns", Judge::kCall),
                  ArrayArg<int64_t>(starts_arg, "starts", Judge::kCall),
                  ArrayArg<int32_t>(rows_arg, "rows", Judge::kCall),
                  ArrayArg<double>(weights_arg, "weights", Judge::kCall), RowsArg(n_rows));
  const CheckedCsr checked = CsrArg(ArrayArg<int64_t>(q_indptr_arg, "q_indptr", Judge::kCall),
                                    ArrayArg<int64_t>(q_indices_arg, "q_indices", Judge::kCall),
                                    ArrayArg<double>(q_data_arg, "q_data", Judge::kCall),
                                    "q_indptr, q_indices and q_data");
  const bm25::CsrView queries = checked.View();
  if (k < 0) throw py::value_error("k must be at least 0, not " + std::to_string(k));
  const size_t thread_count = detail::ThreadsArg(threads);
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(queries.rows),
                                       static_cast<py::ssize_t>(k)};
  detail::NumpyApi();
  py::array_t<int64_t> ids(shape);
  py::array_t<double> scores(shape);
  int64_t* const ids_out = ids.mutable_data();
  double* const scores_out = scores.mutable_data();
  {
    const ReleaseGil release;
    bm25::TopK(lists, queries, static_cast<size_t>(k), thread_count, parallel::WorkerPool::Shared(),
               ids_out, scores_out, CheckSignals);
  }
  return TopKArrays{py::make_tuple(std::move(ids), std::move(scores))};
}

constexpr const char* kPostingsDoc =
    R"doc(Returns the posting lists of CSR rows (indptr int64 [n + 1], indices int64 [nnz], columns
in [0, 2**32) in any order within a row, data float64 [nnz]) as four arrays: columns int64 [m],
the distinct columns ascending; starts int64 [m + 1], from 0 to nnz; rows int32 [nnz] and
weights float64 [nnz], the postings of columns[c] at [starts[c], starts[c + 1]), rows
ascending. TypeError for an argument that is not a one-dimensional C-contiguous array of its
dtype, ValueError for inconsistent rows, a column outside [0, 2**32) or more than 2147483647
rows. Works without the interpreter lock, on one thread whatever `threads` says (a counting
sort bound by memory bandwidth, which a second core barely shortens; 10**7 entries take a few
hundred milliseconds); Ctrl-C interrupts it between its passes.)doc";

constexpr const char* kCheckDoc =
    R"doc(Checks posting lists read back from storage for n_rows rows, in one pass over them:
dtypes and shapes, columns ascending in [0, 2**32), starts ascending from 0 to len(rows),
len(weights) == len(rows), every row in [0, n_rows). Raises ValueError naming the first fault.
top_k trusts lists that passed this check (or came from postings()): it checks only their
lengths, and lists that would fail here may make it read out of bounds, as may lists another
thread writes into during the call (the query rows are copied once checked: writes into them
can only change the answer).)doc";

constexpr const char* kTopKDoc =
    R"doc(Returns (ids, scores), each of shape (len(q_indptr) - 1, k): for every query row (CSR
arrays int64, int64, float64), the k rows with the highest inner product with it, best first,
ties by row; a row is ranked only when it holds one of the query's columns, and -1 (score 0.0)
fills the places no row takes. Each score is the sum of the query's weight times the row's
weight over the query's entries in their order, bit for bit BM25.scores' value. Trusts the
posting lists beyond their lengths (see check). Works on `threads` threads (default: every
core) without the interpreter lock; the result does not depend on threads.)doc";

}  // namespace

PYBIND11_MODULE(_search, m) {
  detail::GuardNumpyApiAtExit();
  m.doc() =
      "Posting lists of sparse BM25 rows, the exact top-k inner-product search, and the BM25 "
      "tokens of texts.";
  m.def("postings", &Postings, py::arg("indptr"), py::arg("indices"), py::arg("data"),
        py::arg("threads") = py::none(), kPostingsDoc);
  m.def("check", &Check, py::arg("columns"), py::arg("starts"), py::arg("rows"), py::arg("weights"),
        py::arg("n_rows"), kCheckDoc);
  m.def("top_k", &TopKCall, py::arg("columns"), py::arg("starts"), py::arg("rows"),
        py::arg("weights"), py::arg("n_rows"), py::arg("q_indptr"), py::arg("q_indices"),
        py::arg("q_data"), py::arg("k"), py::arg("threads") = py::none(), kTopKDoc);
  BindTextTokens(m);
  BindSegments(m);
}

}  // namespace vevu::bindings::search
