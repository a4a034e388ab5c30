// A Python str as the segmenter reads it: its characters in place, and the length check every
// cut makes first.
//
//   CheckCuttable(text);                            // std::length_error from 4 GiB of UTF-8 on
//   jieba::Decode(CharsOf(text), scratch);           // the str's own characters, no copy
//
// Both take a ready str (PyUnicode_READY done) and need no interpreter lock while the caller
// keeps the str alive; the view is valid as long as the str is.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_SENTENCE_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_SENTENCE_H_

#include <Python.h>  // PyUnicode_* of the str object layout

#include <cstddef>  // size_t

#include "bindings/convert/str.h"                 // VisitStr, Utf8Length
#include "csrc/tokenizer/jieba/CodePointCut.hpp"  // CharsView
#include "csrc/tokenizer/jieba/Jieba.hpp"         // MAX_SENTENCE_BYTES, CheckSentenceLength

namespace quarn::typing::text::pybind {

// Returns the characters of the ready str `text`, which holds no surrogate.
inline jieba::CharsView CharsOf(PyObject* text) {
  return jieba::CharsView{PyUnicode_DATA(text), static_cast<size_t>(PyUnicode_GET_LENGTH(text)),
                          static_cast<unsigned>(PyUnicode_KIND(text))};
}

// Throws std::length_error (ValueError in Python) when the UTF-8 form of the ready str `text`,
// which holds no surrogate, has 4 GiB or more: word positions are 32-bit. Counts the bytes only
// for strs long enough to reach that.
inline void CheckCuttable(PyObject* text) {
  if (static_cast<size_t>(PyUnicode_GET_LENGTH(text)) <= jieba::MAX_SENTENCE_BYTES / 4) return;
  jieba::CheckSentenceLength(
      VisitStr(text, [](const auto* chars, size_t n) { return Utf8Length(chars, n); }));
}

}  // namespace quarn::typing::text::pybind

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_SENTENCE_H_
