// Batch cuts of the Python class Jieba: one call cuts a whole sequence of texts on every core
// and returns one word list per text, equal to a loop of the single cuts.
//
//   jieba.cut_many(["我们在北京学习", "", "北京大学"])   # [[...], [], [...]]
//   jieba.cut_for_search_many(texts)
//
// The natives behind them:
//
//   WordLists lists = CutMany(jieba, &segment::Jieba::CutDecoded, texts.handle);
//
// Every item is checked before anything is cut: a non-str item raises TypeError, one with a
// lone surrogate UnicodeEncodeError, one of 4 GiB of UTF-8 or more ValueError, each naming
// the item's index; an argument that is no sequence, or is a str, bytes or bytearray, raises
// TypeError. Called with the interpreter lock held; it is released while cutting, so other
// Python threads run (and may cut with the same Jieba) meanwhile. A failure leaves nothing
// behind: the partial lists are dropped and the garbage collector's state is as before.
#ifndef VEVUVUVIRIV_BINDINGS_JIEBA_BATCH_H_
#define VEVUVUVIRIV_BINDINGS_JIEBA_BATCH_H_

#include <pybind11/pybind11.h>

#include "bindings/convert/texts.h"         // TextsArg, for the callers
#include "native/segment/code_point_cut.h"  // DecodedCut
#include "native/segment/jieba.h"           // Jieba

namespace vevu::bindings::detail {

// The result of a batch cut, already a list of lists of str.
struct WordLists {
  pybind11::list list;
};

// Returns the words of every text of `texts` (a sequence of str) as cut by `cut`, one list per
// text, in order; see the top of this file for the errors. Words equal within the call are one
// str object.
WordLists CutMany(const segment::Jieba& jieba, segment::DecodedCut cut, pybind11::handle texts);

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::WordLists> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::WordLists, const_name("list[list[str]]"));
  static handle cast(vevu::bindings::detail::WordLists lists, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return lists.list.release();
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_JIEBA_BATCH_H_
