// Public registration entry for the class BM25.
#include "bindings/bind.h"

namespace quarn::typing::text::pybind {

void BindBM25(pybind11::module_& m) { BindBM25Impl(m); }

}  // namespace quarn::typing::text::pybind
