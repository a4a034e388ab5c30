// Sparse rows between the native side and scipy: encoded rows handed to Python as a
// scipy.sparse.csr_array without copying their arrays, and CSR matrices read back, checked, for
// scoring.
//
//   SparseRows rows;
//   { const ReleaseGil release; bm25.append_documents(batch, rows); }
//   return ToCsrArray(rows);                               // csr_array, shape (n, 2**32)
//   const CsrInput queries = ReadCsr(matrix, "queries");   // TypeError / ValueError naming it
//
// Everything here requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_CSR_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_CSR_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>  // size_t
#include <cstdint>  // int64_t
#include <string>   // faults

#include "native/bm25/sparse_rows.h"
#include "native/bm25/sparse_scores.h"

namespace vevu::bindings::detail {

// A scipy.sparse CSR matrix, argument or result.
struct CsrArray {
  pybind11::object matrix;
};

// Returns the rows as a scipy.sparse.csr_array of shape (rows, 2**32) with int64 indptr and
// indices and float64 data, moving the arrays out of `rows` (no copy of the data). The matrix
// is flagged canonical: columns ascend within each row, without duplicates. Called when a long
// call's native work is done, when the program may be exiting: its Python code (the import of
// scipy.sparse at the first call, the matrix's making) runs through ParkIfEnded
// (bindings/support/gil_policy.h).
CsrArray ToCsrArray(bm25::SparseRows& rows);

// A CSR matrix read from Python for scoring: its arrays as int64 and float64 (converted when
// they have other types), indptr as a copy of the one checked, and a view of them.
struct CsrInput {
  pybind11::array_t<int64_t> indptr;
  pybind11::array_t<int64_t> indices;
  pybind11::array_t<double> data;
  int64_t columns = 0;
  bm25::CsrView view{};
};

// Returns what is wrong with CSR arrays, or an empty string when nothing is: indptr holds
// `indptr_size` values (one more than the rows), starts at 0, never decreases and ends at the
// entries, of which indices and data hold as many. O(rows). The one check of every call that
// reads CSR rows from Python (ReadCsr here, the array arguments of `_search`).
inline std::string CsrFault(const int64_t* indptr, size_t indptr_size, size_t indices,
                            size_t data) {
  if (indptr_size == 0) return "indptr is empty (it holds one more value than rows)";
  if (indices != data) {
    return "indices have " + std::to_string(indices) + " values but data " + std::to_string(data);
  }
  if (indptr[0] != 0) return "indptr does not start at 0";
  const size_t rows = indptr_size - 1;
  for (size_t r = 0; r < rows; ++r) {
    if (indptr[r + 1] < indptr[r]) return "indptr decreases at " + std::to_string(r + 1);
  }
  if (indptr[rows] != static_cast<int64_t>(indices)) {
    return "indptr ends at " + std::to_string(indptr[rows]) + ", not at the " +
           std::to_string(indices) + " entries";
  }
  return {};
}

// Reads a scipy.sparse CSR matrix (csr_array or csr_matrix). Throws pybind11::type_error for
// anything else and pybind11::value_error for inconsistent arrays, naming `name`.
CsrInput ReadCsr(pybind11::handle matrix, const char* name);

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::CsrArray> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::CsrArray, const_name("scipy.sparse.csr_array"));
  bool load(handle src, bool /*convert*/) {
    value.matrix = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(vevu::bindings::detail::CsrArray result, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return result.matrix.release();
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_CSR_H_
