// A std::vector handed to numpy without a copy: the array's base object owns the vector; and
// numpy's C API loaded when a module is imported.
//
//   PYBIND11_MODULE(name, m) { LoadNumpyApi(); ... }
//   std::vector<int64_t> ids = ...;
//   pybind11::array_t<int64_t> array = ToNumpy(std::move(ids));  // one-dimensional
//
// Requires the interpreter lock. On failure (std::bad_alloc, a Python error) the vector is
// freed and nothing is returned.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_NUMPY_VECTOR_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_NUMPY_VECTOR_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>  // int64_t
#include <memory>   // std::unique_ptr until the capsule owns the vector
#include <utility>  // std::move
#include <vector>

namespace vevu::bindings::detail {

// Loads numpy's C API for this module (each extension module has its own copy). pybind11 loads
// it at its first use and lets the interpreter lock go meanwhile, taking it back in a noexcept
// destructor, which aborts the process if the program is exiting then
// (bindings/support/gil_policy.h): a daemon thread's first call that makes or reads an array,
// started as the program ends, did. So a module loads it when imported, where its first use
// cannot meet the end. Throws pybind11::error_already_set when numpy cannot be imported.
inline void LoadNumpyApi() { (void)pybind11::dtype::of<int64_t>(); }

template <typename T>
pybind11::array_t<T> ToNumpy(std::vector<T>&& values) {
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  const pybind11::capsule base(owned.get(),
                               [](void* p) { delete static_cast<std::vector<T>*>(p); });
  std::vector<T>& array = *owned.release();  // the capsule owns it now
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(array.size()), array.data(), base);
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_NUMPY_VECTOR_H_
