// Module entry: the interpreter's initialisation function for `vevuvuviriv`.
#include <pybind11/pybind11.h>  // PYBIND11_MODULE: version check, module creation

#include "bindings/convert/errors.h"     // MapNativeErrors
#include "bindings/module.h"             // the classes' registration
#include "bindings/support/numpy_api.h"  // GuardNumpyApiAtExit

namespace vevu::bindings {

// The module keeps no state of its own (beyond whether numpy's C API is loaded yet): every model
// lives in the Python object that owns it.
PYBIND11_MODULE(vevuvuviriv, m) {
  detail::GuardNumpyApiAtExit();
  detail::MapNativeErrors();
  BindBM25(m);
  BindJieba(m);
  BindBM25Texts(m);
}

}  // namespace vevu::bindings
