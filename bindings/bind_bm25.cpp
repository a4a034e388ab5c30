// Public registration entry for the class BM25.
#include "bindings/bind.h"

namespace vevu::bindings {

void BindBM25(pybind11::module_& m) { BindBM25Impl(m); }

}  // namespace vevu::bindings
