// A std::vector handed to numpy without a copy: the array's base object owns the vector.
//
//   std::vector<int64_t> ids = ...;
//   pybind11::array_t<int64_t> array = ToNumpy(std::move(ids));  // one-dimensional
//
// Requires the interpreter lock; loads numpy's C API at the module's first use
// (bindings/support/numpy_api.h). On failure (std::bad_alloc, a Python error, numpy missing) the
// vector is freed and nothing is returned.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_NUMPY_VECTOR_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_NUMPY_VECTOR_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>  // int64_t
#include <memory>   // std::unique_ptr until the capsule owns the vector
#include <utility>  // std::move
#include <vector>

#include "bindings/support/numpy_api.h"  // NumpyApi

namespace vevu::bindings::detail {

template <typename T>
pybind11::array_t<T> ToNumpy(std::vector<T>&& values) {
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  NumpyApi();
  const pybind11::capsule base(owned.get(),
                               [](void* p) { delete static_cast<std::vector<T>*>(p); });
  std::vector<T>& array = *owned.release();  // the capsule owns it now
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(array.size()), array.data(), base);
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_NUMPY_VECTOR_H_
