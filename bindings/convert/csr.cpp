// Sparse rows to and from scipy; see csr.h.
#include "bindings/convert/csr.h"

#include <cstddef>  // size_t
#include <string>   // messages
#include <utility>  // std::move

#include "bindings/convert/numpy_vector.h"  // ToNumpy
#include "bindings/support/gil_policy.h"    // ParkIfEnded
#include "bindings/support/numpy_api.h"     // NumpyApi

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

std::string TypeName(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

CsrArray ToCsrArray(bm25::SparseRows& rows) {
  PyObject* const module = ParkIfEnded([] { return PyImport_ImportModule("scipy.sparse"); });
  if (module == nullptr) throw py::error_already_set();
  const py::object csr_array = py::reinterpret_steal<py::object>(module).attr("csr_array");
  bm25::SparseRows::Arrays arrays = rows.Release();
  const size_t count = arrays.indptr.size() - 1;
  // Only the C API up to the calls: the arguments are built without running Python code.
  const py::tuple args = py::make_tuple(py::make_tuple(ToNumpy(std::move(arrays.data)),
                                                       ToNumpy(std::move(arrays.indices)),
                                                       ToNumpy(std::move(arrays.indptr))));
  py::dict options;
  options["shape"] = py::make_tuple(count, uint64_t{1} << 32);
  options["copy"] = false;
  PyObject* const made =
      ParkIfEnded([&] { return PyObject_Call(csr_array.ptr(), args.ptr(), options.ptr()); });
  if (made == nullptr) throw py::error_already_set();
  py::object matrix = py::reinterpret_steal<py::object>(made);
  if (ParkIfEnded([&] {
        return PyObject_SetAttrString(matrix.ptr(), "has_canonical_format", Py_True);
      }) < 0) {
    throw py::error_already_set();
  }
  return CsrArray{std::move(matrix)};
}

CsrInput ReadCsr(py::handle matrix, const char* name) {
  const std::string what(name);
  const bool is_sparse = py::hasattr(matrix, "format") && py::hasattr(matrix, "indptr") &&
                         py::hasattr(matrix, "indices") && py::hasattr(matrix, "data") &&
                         py::hasattr(matrix, "shape");
  if (!is_sparse) {
    throw py::type_error(what + " must be a scipy.sparse CSR matrix, not " +
                         TypeName(matrix.ptr()));
  }
  const auto format = py::str(matrix.attr("format")).cast<std::string>();
  if (format != "csr") {
    throw py::type_error(what + " must be a scipy.sparse CSR matrix, not one in " + format +
                         " format (convert it with .tocsr())");
  }
  NumpyApi();
  using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  CsrInput input;
  // indptr is copied (it is rows + 1 values) before it is checked: another thread may write
  // into the caller's array while the scores are computed without the interpreter lock, and
  // the copy keeps every read within the entries whatever it writes. The indices and data are
  // held as they are (most often the matrix's own arrays): any value there is safe to read,
  // and holding them keeps their memory alive and their length fixed.
  const Int64s given_indptr = Int64s::ensure(matrix.attr("indptr"));
  if (!given_indptr) throw py::error_already_set();
  input.indptr = Int64s(given_indptr.size(), given_indptr.data());
  input.indices = Int64s::ensure(matrix.attr("indices"));
  input.data = Doubles::ensure(matrix.attr("data"));
  if (!input.indices || !input.data) throw py::error_already_set();
  const auto shape = py::reinterpret_borrow<py::tuple>(matrix.attr("shape"));
  const auto rows = shape[0].cast<int64_t>();
  input.columns = shape[1].cast<int64_t>();

  const auto invalid = [&](const std::string& why) {
    return py::value_error(what + " is not a valid CSR matrix: " + why);
  };
  if (given_indptr.ndim() != 1 || input.indices.ndim() != 1 || input.data.ndim() != 1) {
    throw invalid("its arrays are not one-dimensional");
  }
  if (rows < 0 || input.indptr.size() != rows + 1) throw invalid("indptr does not match the rows");
  const int64_t* indptr = input.indptr.data();
  const std::string fault =
      CsrFault(indptr, static_cast<size_t>(input.indptr.size()),
               static_cast<size_t>(input.indices.size()), static_cast<size_t>(input.data.size()));
  if (!fault.empty()) throw invalid(fault);
  input.view =
      bm25::CsrView{static_cast<size_t>(rows), indptr, input.indices.data(), input.data.data()};
  return input;
}

}  // namespace vevu::bindings::detail
