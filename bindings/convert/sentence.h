// A Python str as the segmenter reads it: the sentence argument of the single cuts (Sentence),
// its characters in place, and the length check every cut makes first.
//
//   .def("cut", [](const JiebaHolder& self, const Sentence& sentence) {
//     sentence.RaiseIfInvalid();                    // a lone surrogate, bytes that are no UTF-8
//     CheckCuttable(text);                          // std::length_error from 4 GiB of UTF-8 on
//     segment::Decode(CharsOf(text), scratch);        // the str's own characters, no copy
//   })
//
// CharsOf and CheckCuttable take a ready str (PyUnicode_READY done) and need no interpreter lock
// while the caller keeps the str alive; the view is valid as long as the str is. Converting a
// Sentence needs the lock.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_SENTENCE_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_SENTENCE_H_

#include <Python.h>             // PyUnicode_* of the str object layout
#include <pybind11/pybind11.h>  // the Sentence caster

#include <cstddef>   // size_t
#include <optional>  // a pending conversion error

#include "bindings/convert/str.h"           // VisitStr, Utf8Length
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

namespace detail {

// A sentence argument as a Python str: the argument itself, or the strict UTF-8 decoding of a
// `bytes` or `bytearray` argument. When a str holds lone surrogates (it has no UTF-8 form) or
// the bytes do not decode, `error` holds the Python exception, raised by RaiseIfInvalid rather
// than reported as a type mismatch. The cut reads the str's characters directly: a str is
// immutable and this object keeps it alive for the call.
struct Sentence {
  pybind11::object text;
  std::optional<pybind11::error_already_set> error;

  void RaiseIfInvalid() const {
    if (error.has_value()) throw *error;
  }
};

}  // namespace detail
}  // namespace vevu::bindings

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::Sentence> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::Sentence, const_name("str"));

  // Accepts str, bytes and bytearray; anything else is a type mismatch.
  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    if (obj == nullptr) return false;
    if (PyUnicode_Check(obj)) {
      if (PyUnicode_READY(obj) < 0) {
        value.error.emplace();  // takes the pending MemoryError
        return true;
      }
      if (vevu::bindings::HasSurrogate(obj)) {
        Py_ssize_t size = 0;
        if (PyUnicode_AsUTF8AndSize(obj, &size) == nullptr) {
          value.error.emplace();  // takes the pending UnicodeEncodeError
          return true;
        }
      }
      value.text = reinterpret_borrow<object>(obj);
      return true;
    }
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
      data = PyBytes_AS_STRING(obj);
      size = PyBytes_GET_SIZE(obj);
    } else if (PyByteArray_Check(obj)) {
      data = PyByteArray_AS_STRING(obj);
      size = PyByteArray_GET_SIZE(obj);
    } else {
      return false;
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(data, size, "strict");
    if (decoded == nullptr) {
      value.error.emplace();  // takes the pending UnicodeDecodeError
      return true;
    }
    value.text = reinterpret_steal<object>(decoded);
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_SENTENCE_H_
