// A Python str's characters read in place, in the width CPython stores them (1, 2 or 4 bytes per
// code point), and the UTF-8 and str-building helpers written once over that width.
//
//   const size_t bytes = VisitStr(text, [](const auto* chars, size_t n) {
//     return Utf8Length(chars, n);  // chars: const Py_UCS1*, const Py_UCS2* or const Py_UCS4*
//   });
//   if (HasSurrogate(text)) ...     // no UTF-8 form
//   PyObject* word = NewStr(chars + start, count, max_char);
//
// Every function takes a ready str (PyUnicode_READY done). Reading characters needs no
// interpreter lock while the caller keeps the str alive (a str never changes); making a str
// (NewStr) needs it. Nothing here throws: NewStr reports failure as nullptr with the Python
// error set.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_STR_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_STR_H_

#include <Python.h>  // PyUnicode_* of the str object layout

#include <cstddef>      // size_t
#include <cstdint>      // uint32_t
#include <cstring>      // std::memcpy
#include <string>       // UTF-8 output
#include <type_traits>  // std::is_same_v

#include "native/util/utf8.h"  // kMaxUtf8Bytes, WriteUtf8

namespace vevu::bindings {
namespace detail {

// Returns the number of bytes of the UTF-8 form of the code point `c` (not a surrogate).
constexpr uint32_t Utf8Width(uint32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Copies `count` code points from `from` to `to`, whose type is wide enough for each of them.
template <class From, class To>
void CopyChars(const From* from, To* to, size_t count) {
  if constexpr (std::is_same_v<From, To>) {
    std::memcpy(to, from, count * sizeof(To));
  } else {
    for (size_t i = 0; i < count; ++i) to[i] = static_cast<To>(from[i]);
  }
}

}  // namespace detail

// Returns `visit(chars, length)`, where `chars` points at the characters of the ready str `text`
// in their storage width (const Py_UCS1*, const Py_UCS2* or const Py_UCS4*) and `length` is
// their count. `visit` is instantiated once per width.
template <class Visit>
decltype(auto) VisitStr(PyObject* text, Visit&& visit) {
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return visit(static_cast<const Py_UCS1*>(PyUnicode_1BYTE_DATA(text)), length);
    case PyUnicode_2BYTE_KIND:
      return visit(static_cast<const Py_UCS2*>(PyUnicode_2BYTE_DATA(text)), length);
    default:
      return visit(static_cast<const Py_UCS4*>(PyUnicode_4BYTE_DATA(text)), length);
  }
}

// Returns true when one of the `length` code points at `chars` is a surrogate (U+D800..U+DFFF),
// which has no UTF-8 form. One-byte characters never are.
template <class Char>
bool HasSurrogate(const Char* chars, size_t length) {
  if constexpr (sizeof(Char) == 1) {
    return false;
  } else {
    bool found = false;  // no early exit: the loop vectorises
    for (size_t i = 0; i < length; ++i) found |= (chars[i] & ~uint32_t{0x7FF}) == 0xD800;
    return found;
  }
}

// The same for the ready str `text`.
inline bool HasSurrogate(PyObject* text) {
  return VisitStr(text, [](const auto* chars, size_t n) { return HasSurrogate(chars, n); });
}

// Returns the length in bytes of the UTF-8 form of the `length` code points at `chars`, which
// hold no surrogate.
template <class Char>
size_t Utf8Length(const Char* chars, size_t length) {
  size_t bytes = 0;
  for (size_t i = 0; i < length; ++i) bytes += detail::Utf8Width(chars[i]);
  return bytes;
}

// The one UTF-8 encoder of the native code, under the names the binding code uses.
using util::kMaxUtf8Bytes;
using util::WriteUtf8;

// Appends the UTF-8 form of the `length` code points at `chars` (no surrogate) to `out`.
template <class Char>
void AppendUtf8(const Char* chars, size_t length, std::string& out) {
  const size_t start = out.size();
  out.resize(start + length * kMaxUtf8Bytes<Char>);
  const char* const end = WriteUtf8(chars, length, out.data() + start);
  out.resize(end != nullptr ? static_cast<size_t>(end - out.data()) : start);
}

// The same for the ready str `text`, which holds no surrogate.
inline void AppendUtf8(PyObject* text, std::string& out) {
  VisitStr(text, [&](const auto* chars, size_t n) { AppendUtf8(chars, n, out); });
}

// Returns a new str of the `count` code points at `chars`, the largest of which is `max_char`, in
// the compact form Python gives a str of that largest code point (as PyUnicode_FromKindAndData
// would); nullptr with the Python error set when it cannot be made. Needs the interpreter lock.
template <class Char>
PyObject* NewStr(const Char* chars, size_t count, Py_UCS4 max_char) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(count), max_char);
  if (str == nullptr) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      detail::CopyChars(chars, PyUnicode_1BYTE_DATA(str), count);
      break;
    case PyUnicode_2BYTE_KIND:
      detail::CopyChars(chars, PyUnicode_2BYTE_DATA(str), count);
      break;
    default:
      detail::CopyChars(chars, PyUnicode_4BYTE_DATA(str), count);
      break;
  }
  return str;
}

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_STR_H_
