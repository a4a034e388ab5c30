// The Python class Jieba (registered once the segmenter facade is in place).
#include "bindings/bind.h"

namespace quarn::typing::text::pybind {

void BindJieba(pybind11::module_& /*m*/) {}

}  // namespace quarn::typing::text::pybind
