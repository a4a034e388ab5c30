// The methods of the Python class Jieba beyond its construction and the two cuts: word offsets,
// the full cut, keywords, pickling and copying. BindJieba registers the class, then calls
// BindJiebaExtras on it.
//
//   JiebaClass cls(m, "Jieba");
//   cls.def(py::init(...)).def("cut", ...);
//   BindJiebaExtras(cls);  // tokenize, cut_all, extract_keywords, pickle, __copy__, ...
//
// Registration runs once, at import, with the interpreter lock held.
#ifndef VEVUVUVIRIV_BINDINGS_JIEBA_EXTRAS_H_
#define VEVUVUVIRIV_BINDINGS_JIEBA_EXTRAS_H_

#include <pybind11/pybind11.h>

#include "bindings/jieba_state.h"  // JiebaClass

namespace vevu::bindings::detail {

// Adds to `cls` the methods tokenize, cut_all and extract_keywords, pickling (__getstate__,
// __setstate__) and __copy__ and __deepcopy__.
void BindJiebaExtras(JiebaClass& cls);

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_JIEBA_EXTRAS_H_
