// Public registration entry for the segmenter classes.
#include "bindings/bind.h"

namespace vevu::bindings {

void BindTokenizder(pybind11::module_& m) { BindJieba(m); }

}  // namespace vevu::bindings
