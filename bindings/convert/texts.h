// The texts argument of the batch calls that take Python str texts (Jieba.cut_many,
// Jieba.cut_for_search_many, BM25.train_texts, BM25.encode_texts): taken as it is by pybind11,
// then checked whole by Texts, whose errors name the offending item (`texts[i]`). One converter,
// so every such call accepts the same arguments and refuses the others with the same messages.
//
//   .def("cut_many", [](const JiebaHolder& self, const TextsArg& arg) {
//     const Texts texts(arg.handle);        // every item checked before anything is cut
//     { const ReleaseGil release; Cut(texts.Views()); }
//   })
//
// Texts needs the interpreter lock to be built and destroyed; its views may be read without it
// while the object lives (a str never changes, and the object holds every one).
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_TEXTS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_TEXTS_H_

#include <pybind11/pybind11.h>  // handle, tuple, type_caster

#include <cstddef>  // size_t
#include <vector>   // the views

#include "native/segment/code_point_cut.h"  // CharsView

namespace vevu::bindings::detail {

// The argument as given; Texts checks it.
struct TextsArg {
  pybind11::handle handle;
};

// The texts of one batch call, checked: a tuple of the items, which keeps every str alive and in
// place whatever happens to the caller's sequence while the interpreter lock is released, and
// views of their characters as the segmenter reads them.
class Texts {
 public:
  // Reads `texts`: any sequence of str (a list, a tuple, ...; copied into a tuple first) except
  // a str, bytes or bytearray. Raises, naming the first bad item:
  //   TypeError "texts must be a sequence of str, not <type>" for anything else;
  //   TypeError "texts[i] must be str, not <type>" for an item that is no str;
  //   UnicodeEncodeError, the one encoding the item to UTF-8 raises (what Jieba.cut raises),
  //     its reason ending " in texts[i]", for a str holding a lone surrogate;
  //   ValueError "texts[i]: <why>" for a str of 4 GiB of UTF-8 or more (word positions are
  //     32-bit).
  explicit Texts(pybind11::handle texts);

  size_t Size() const { return views_.size(); }
  // The i-th str, borrowed from this object.
  PyObject* Item(size_t i) const { return PyTuple_GET_ITEM(items_.ptr(), i); }
  const std::vector<segment::CharsView>& Views() const { return views_; }

 private:
  pybind11::tuple items_;
  std::vector<segment::CharsView> views_;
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

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_TEXTS_H_
