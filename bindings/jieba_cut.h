// The steps every Jieba method that cuts a Python str shares: the argument conversion (a
// Sentence, bindings/convert/sentence.h), the per-thread working storage, decoding the str's
// characters for the engine, measuring the words found, and building result lists of str straight
// from the str's characters.
//
//   .def("cut", [](const JiebaHolder& self, const Sentence& sentence) {
//     return CutSentence(sentence, [&](CutScratch& s) {
//       self->CutDecoded(s.Begin(), s.End(), s.words, s.buffers);   // step 2: the cut itself
//     }, BuildWordList);                                           // step 4: list[str]
//   })
//
// Word positions are indices into the str, in code points. The interpreter lock is released for
// the native steps (decode, cut, measure) by the policy of bindings/support/gil_policy.h; a cut's
// result is built with it held. Errors reach Python as exceptions; a failed call leaves nothing
// behind but the thread's reusable scratch.
#ifndef VEVUVUVIRIV_BINDINGS_JIEBA_CUT_H_
#define VEVUVUVIRIV_BINDINGS_JIEBA_CUT_H_

#include <pybind11/pybind11.h>  // casters, error_already_set

#include <array>    // the one-character str table
#include <cstddef>  // size_t
#include <vector>   // word lists

#include "bindings/convert/sentence.h"      // Sentence, CharsOf, CheckCuttable
#include "bindings/convert/str.h"           // reading and making strs
#include "bindings/support/gil_policy.h"    // ReleaseGilFor
#include "native/segment/code_point_cut.h"  // scratch, decoding, word spans
#include "native/segment/jieba.h"           // Jieba

namespace vevu::bindings::detail {

// A Python list whose element type the signature names: `Name::name` is its pybind11
// description, e.g. const_name("list[str]").
template <class Name>
struct TypedList {
  pybind11::list list;
};

struct WordsName {
  static constexpr auto name = pybind11::detail::const_name("list[str]");
};

// The words of a cut, already a Python list of str.
using WordList = TypedList<WordsName>;

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <class Name>
struct type_caster<vevu::bindings::detail::TypedList<Name>> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::TypedList<Name>, Name::name);

  static handle cast(vevu::bindings::detail::TypedList<Name> result, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return result.list.release();
  }
};

}  // namespace pybind11::detail

namespace vevu::bindings::detail {

// The per-thread scratch, its decoding and the measured words are the engine's
// (native/segment/code_point_cut.h), shared with the batch cuts.
using segment::CutScratch;
using segment::WordSpan;

// The one-character words of one result list, by code point: punctuation and function words come
// back many times in one sentence and share one str, as Python itself shares those below 256.
// Holds borrowed references (the list owns them), so it lives no longer than the list's building.
class OneCharStrs {
 public:
  // Returns a new reference to the str of the one code point at `chars`, or nullptr with the
  // Python error set. Needs the interpreter lock.
  template <class Char>
  PyObject* Get(const Char* chars) {
    const Py_UCS4 ch = chars[0];
    if (ch < 0x100) return PyUnicode_FromOrdinal(static_cast<int>(ch));
    Entry& entry = entries_[ch % kEntries];
    if (entry.str != nullptr && entry.ch == ch) {
      Py_INCREF(entry.str);
      return entry.str;
    }
    entry = Entry{ch, NewStr(chars, 1, ch)};
    return entry.str;
  }

 private:
  static constexpr size_t kEntries = 64;
  struct Entry {
    Py_UCS4 ch = 0;
    PyObject* str = nullptr;
  };
  std::array<Entry, kEntries> entries_{};
};

// Returns a new reference to the str of the word `span` of the characters `chars`, or nullptr
// with the Python error set. Needs the interpreter lock.
template <class Char>
PyObject* WordStr(const Char* chars, const WordSpan& span, OneCharStrs& singles) {
  const Char* first = chars + span.start;
  return span.count == 1 ? singles.Get(first) : NewStr(first, span.count, span.max_char);
}

// Returns the list of the words `spans` of the ready str `text`, each a new str
// made straight from its characters. Needs the interpreter lock.
inline WordList BuildWordList(PyObject* text, const std::vector<WordSpan>& spans) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(spans.size()));
  if (list == nullptr) throw pybind11::error_already_set();
  WordList result{pybind11::reinterpret_steal<pybind11::list>(list)};
  VisitStr(text, [&](const auto* chars, size_t /*length*/) {
    OneCharStrs singles;
    for (size_t i = 0; i < spans.size(); ++i) {
      PyObject* item = WordStr(chars, spans[i], singles);
      if (item == nullptr) throw pybind11::error_already_set();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
  });
  return result;
}

// Cuts `sentence` with `cut` (step 2, which fills scratch.words from the decoded sentence) with
// the interpreter lock released by the policy, then returns `build(text, spans)` (step 4, with
// the lock held) for the str and its measured words. Raises the sentence's conversion error, if
// any, first; a sentence of 4 GiB or more of UTF-8 raises ValueError (std::length_error).
template <class Cut, class Build>
auto CutSentence(const Sentence& sentence, Cut&& cut, Build&& build) {
  sentence.RaiseIfInvalid();
  PyObject* const text = sentence.text.ptr();
  segment::ScratchLease lease;
  CutScratch& scratch = lease.Get();
  {
    const ReleaseGilFor release(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    CheckCuttable(text);
    segment::Decode(CharsOf(text), scratch);
    scratch.words.clear();
    cut(scratch);
    scratch.spans.clear();
    segment::MeasureSpans(scratch, scratch.spans);
  }
  return build(text, scratch.spans);
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_JIEBA_CUT_H_
