// Public registration entry for the segmenter classes.
#include "bindings/bind.h"

namespace quarn::typing::text::pybind {

void BindTokenizder(pybind11::module_& m) { BindJieba(m); }

}  // namespace quarn::typing::text::pybind
