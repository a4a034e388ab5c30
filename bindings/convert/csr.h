// Sparse rows between the native side and scipy: encoded rows handed to Python as a
// scipy.sparse.csr_array without copying their arrays, and CSR matrices read back, checked, for
// scoring.
//
//   const CsrMaker to_csr;                                 // before the lock is released
//   SparseRows rows;
//   { const ReleaseGil release; bm25.append_documents(batch, rows); }
//   return to_csr(rows);                                   // csr_array, shape (n, 2**32)
//   const CsrInput queries = ReadCsr(matrix, "queries");   // TypeError / ValueError naming it
//
// Everything here requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_CSR_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_CSR_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>  // int64_t

#include "native/bm25/sparse_rows.h"
#include "native/bm25/sparse_scores.h"

namespace vevu::bindings::detail {

// A scipy.sparse CSR matrix, argument or result.
struct CsrArray {
  pybind11::object matrix;
};

// Makes the csr_array results of a call. Made before the call's native work releases the
// interpreter lock: importing scipy.sparse lets the lock go, and a thread that comes back from
// its work while the program exits must find nothing left to import. The import and the matrix
// are made through ParkIfEnded (bindings/support/gil_policy.h). Throws
// pybind11::error_already_set (ImportError).
class CsrMaker {
 public:
  CsrMaker();

  // Returns the rows as a scipy.sparse.csr_array of shape (rows, 2**32) with int64 indptr and
  // indices and float64 data, moving the arrays out of `rows` (no copy of the data). The matrix
  // is flagged canonical: columns ascend within each row, without duplicates.
  CsrArray operator()(bm25::SparseRows& rows) const;

 private:
  pybind11::object csr_array_;  // the class scipy.sparse.csr_array
};

// A CSR matrix read from Python for scoring: its arrays as int64 and float64 (converted when
// they have other types), indptr as a copy of the one checked, and a view of them.
struct CsrInput {
  pybind11::array_t<int64_t> indptr;
  pybind11::array_t<int64_t> indices;
  pybind11::array_t<double> data;
  int64_t columns = 0;
  bm25::CsrView view{};
};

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
