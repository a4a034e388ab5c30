// The texts argument of the batch calls that take Python str texts (Jieba.cut_many,
// BM25.train_texts, ...), taken as it is: the call checks it itself, so that its errors can name
// the offending item (`texts[i]`). Its signature text is the stub's.
//
//   .def("cut_many", [](const JiebaHolder& self, const TextsArg& texts) { ... texts.handle ... })
#ifndef VEVUVUVIRIV_BINDINGS_TEXTS_ARG_H_
#define VEVUVUVIRIV_BINDINGS_TEXTS_ARG_H_

#include <pybind11/pybind11.h>  // handle, type_caster

namespace vevu::bindings::detail {

struct TextsArg {
  pybind11::handle handle;
};

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::TextsArg> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::TextsArg,
                       const_name("collections.abc.Sequence[str]"));
  bool load(handle src, bool /*convert*/) {
    value.handle = src;
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_TEXTS_ARG_H_
