// The texts argument of the batch calls that take Python str texts (Jieba.cut_many,
// BM25.train_texts, ...), taken as it is: the call checks it itself, so that its errors can name
// the offending item (`texts[i]`). Its signature text is the stub's.
//
//   .def("cut_many", [](const JiebaHolder& self, const TextsArg& texts) { ... texts.handle ... })
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_TEXTS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_TEXTS_H_

#include <pybind11/pybind11.h>  // handle, type_caster

namespace quarn::typing::text::pybind::detail {

struct TextsArg {
  pybind11::handle handle;
};

}  // namespace quarn::typing::text::pybind::detail

namespace pybind11::detail {

template <>
struct type_caster<quarn::typing::text::pybind::detail::TextsArg> {
  PYBIND11_TYPE_CASTER(quarn::typing::text::pybind::detail::TextsArg,
                       const_name("collections.abc.Sequence[str]"));
  bool load(handle src, bool /*convert*/) {
    value.handle = src;
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_TEXTS_H_
