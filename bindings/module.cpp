// Module entry: the interpreter's initialisation function for `vevuvuviriv`.
#include <pybind11/pybind11.h>  // PYBIND11_MODULE: version check, module creation

#include "bindings/convert/errors.h"        // MapNativeErrors
#include "bindings/convert/numpy_vector.h"  // LoadNumpyApi
#include "bindings/module.h"                // the classes' registration

namespace vevu::bindings {

// The module keeps no state of its own: every model lives in the Python object that owns it.
PYBIND11_MODULE(vevuvuviriv, m) {
  detail::LoadNumpyApi();
  detail::MapNativeErrors();
  BindBM25(m);
  BindJieba(m);
  BindBM25Texts(m);
}

}  // namespace vevu::bindings
