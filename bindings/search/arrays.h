// The array arguments of the companion module `_search`: numpy arrays taken as they are (never
// converted: a conversion would copy memory-mapped index files on every call) and checked, and
// CSR query rows checked and made safe to read without the interpreter lock.
//
//   Array<int64_t> indptr = ArrayArg(indptr_arg, "indptr", Judge::kCall);  // TypeError if wrong
//   const CheckedCsr queries = CsrArg(indptr, indices, data, "q_indptr, q_indices and q_data");
//   { const ReleaseGil release; Use(queries.View()); }
//
// Every function needs the interpreter lock (it raises Python exceptions).
#ifndef VEVUVUVIRIV_BINDINGS_SEARCH_ARRAYS_H_
#define VEVUVUVIRIV_BINDINGS_SEARCH_ARRAYS_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>  // size_t
#include <cstdint>  // int32_t, int64_t
#include <string>   // messages
#include <vector>   // the copied indptr

#include "bindings/convert/csr.h"        // CsrFault: the one check of CSR rows
#include "bindings/support/numpy_api.h"  // NumpyApi
#include "native/bm25/posting_lists.h"   // CsrView

namespace vevu::bindings::search {

namespace py = pybind11;

// An array argument as the caller passed it: pybind11 accepts any object, so that ArrayArg can
// say what is wrong with it. Its signature text names the dtype the call needs.
template <typename T>
struct NdArray {
  py::handle handle;
};

}  // namespace vevu::bindings::search

namespace pybind11::detail {

template <typename T>
struct type_caster<vevu::bindings::search::NdArray<T>> {
  PYBIND11_TYPE_CASTER(vevu::bindings::search::NdArray<T>, const_name("numpy.typing.NDArray[") +
                                                               npy_format_descriptor<T>::name +
                                                               const_name("]"));
  bool load(handle src, bool /*convert*/) {
    value.handle = src;
    return true;
  }
};

}  // namespace pybind11::detail

namespace vevu::bindings::search {
// Which exception a wrong argument raises: TypeError for a wrong kind of object in the calls
// that compute, ValueError throughout check(), whose whole job is to judge arrays from files.
enum class Judge { kCall, kCheck };

[[noreturn]] inline void Refuse(Judge judge, const std::string& message) {
  if (judge == Judge::kCheck) throw py::value_error(message);
  throw py::type_error(message);
}

template <typename T>
const char* DtypeName();
template <>
inline const char* DtypeName<int64_t>() {
  return "int64";
}
template <>
inline const char* DtypeName<int32_t>() {
  return "int32";
}
template <>
inline const char* DtypeName<double>() {
  return "float64";
}

// One array argument, borrowed from the caller (who keeps it alive for the call).
template <typename T>
struct Array {
  const T* data;
  size_t size;
};

// Returns `object` as an Array, or raises naming `name`, what it must be and what it is.
template <typename T>
Array<T> ArrayArg(const NdArray<T>& argument, const char* name, Judge judge) {
  const py::handle object = argument.handle;
  detail::NumpyApi();
  const std::string expected = std::string(name) +
                               " must be a one-dimensional C-contiguous numpy array of " +
                               DtypeName<T>() + ", not ";
  if (!py::isinstance<py::array>(object)) Refuse(judge, expected + Py_TYPE(object.ptr())->tp_name);
  const auto array = py::reinterpret_borrow<py::array>(object);
  if (!py::isinstance<py::array_t<T, py::array::c_style>>(object) || array.ndim() != 1) {
    const std::string dtype = py::str(array.dtype()).cast<std::string>();
    const std::string shape = py::str(object.attr("shape")).cast<std::string>();
    const bool contiguous = (array.flags() & py::array::c_style) != 0;
    Refuse(judge, expected + (contiguous ? "an " : "a non-contiguous ") + "array of " + dtype +
                      " with shape " + shape);
  }
  return Array<T>{static_cast<const T*>(array.data()), static_cast<size_t>(array.size())};
}

// CSR rows as a call reads them without the interpreter lock: a copy of the indptr that was
// checked, and the caller's indices and data. Another thread may write into the caller's arrays
// meanwhile; the copy keeps every read within the entries, whatever it writes (a wrong answer
// at worst). Moving keeps the view valid (the copy's storage moves with it).
struct CheckedCsr {
  std::vector<int64_t> indptr;
  const int64_t* indices;
  const double* data;

  bm25::CsrView View() const {
    return bm25::CsrView{indptr.size() - 1, indptr.data(), indices, data};
  }
};

// Returns the CSR rows once their copied indptr passed CsrFault (bindings/convert/csr.h); raises
// ValueError "<what> are not valid CSR rows: <fault>".
inline CheckedCsr CsrArg(const Array<int64_t>& indptr, const Array<int64_t>& indices,
                         const Array<double>& data, const std::string& what) {
  CheckedCsr csr{std::vector<int64_t>(indptr.data, indptr.data + indptr.size), indices.data,
                 data.data};
  const std::string fault =
      detail::CsrFault(csr.indptr.data(), csr.indptr.size(), indices.size, data.size);
  if (!fault.empty()) throw py::value_error(what + " are not valid CSR rows: " + fault);
  return csr;
}

}  // namespace vevu::bindings::search

#endif  // VEVUVUVIRIV_BINDINGS_SEARCH_ARRAYS_H_
