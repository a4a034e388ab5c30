// A Python str as the segmenter reads it: its characters in place, and the length check every
// cut makes first.
//
//   CheckCuttable(text);                            // std::length_error from 4 GiB of UTF-8 on
//   segment::Decode(CharsOf(text), scratch);           // the str's own characters, no copy
//
// Both take a ready str (PyUnicode_READY done) and need no interpreter lock while the caller
// keeps the str alive; the view is valid as long as the str is.
#ifndef VEVUVUVIRIV_BINDINGS_CUT_TEXT_H_
#define VEVUVUVIRIV_BINDINGS_CUT_TEXT_H_

#include <Python.h>  // PyUnicode_* of the str object layout

#include <cstddef>  // size_t

#include "bindings/py_str.h"                // VisitStr, Utf8Length
#include "native/segment/code_point_cut.h"  // CharsView
#include "native/segment/jieba.h"           // MAX_SENTENCE_BYTES, CheckSentenceLength

namespace vevu::bindings {

// Returns the characters of the ready str `text`, which holds no surrogate.
inline segment::CharsView CharsOf(PyObject* text) {
  return segment::CharsView{PyUnicode_DATA(text), static_cast<size_t>(PyUnicode_GET_LENGTH(text)),
                            static_cast<unsigned>(PyUnicode_KIND(text))};
}

// Throws std::length_error (ValueError in Python) when the UTF-8 form of the ready str `text`,
// which holds no surrogate, has 4 GiB or more: word positions are 32-bit. Counts the bytes only
// for strs long enough to reach that.
inline void CheckCuttable(PyObject* text) {
  if (static_cast<size_t>(PyUnicode_GET_LENGTH(text)) <= segment::MAX_SENTENCE_BYTES / 4) return;
  segment::CheckSentenceLength(
      VisitStr(text, [](const auto* chars, size_t n) { return Utf8Length(chars, n); }));
}

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_CUT_TEXT_H_
