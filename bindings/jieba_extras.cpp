// The methods of the Python class Jieba beyond construction and the two cuts; see jieba_extras.h.
#include "bindings/jieba_extras.h"

#include <cstddef>           // size_t
#include <initializer_list>  // tuple items
#include <string>            // the mode, the UTF-8 text
#include <utility>           // std::move: the pickle state
#include <vector>            // spans, keywords

#include "bindings/convert/choices.h"     // CutArg: the mode's cut
#include "bindings/convert/flags.h"       // FlagArg, Flag: a flag that refuses None
#include "bindings/convert/sentence.h"    // CheckCuttable
#include "bindings/convert/str.h"         // VisitStr, AppendUtf8
#include "bindings/jieba_cut.h"           // Sentence, CutSentence, WordStr
#include "bindings/jieba_state.h"         // GetJiebaState, SetJiebaState, SourceOf
#include "bindings/support/gil_policy.h"  // ReleaseGilFor, ParkIfEnded

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

struct TokensName {
  static constexpr auto name = py::detail::const_name("list[tuple[str, int, int]]");
};
struct KeywordsName {
  static constexpr auto name = py::detail::const_name("list[str] | list[tuple[str, float]]");
};

// The words of a cut with their offsets, already a Python list of (word, start, end).
using WordOffsetList = TypedList<TokensName>;
// Keywords, already a Python list of str or of (str, float).
using KeywordList = TypedList<KeywordsName>;

// Returns a new object made by a CPython call that returned `object` (nullptr with the error
// set when it failed), or throws that error.
py::object Owned(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Returns a new tuple of the given new objects, which are str, int or float. Such a tuple cannot
// be part of a reference cycle, so it is taken off the cyclic collector's list at once (the
// collector would untrack it itself at its first pass): collections while a long result is built
// then no longer walk every tuple made so far.
py::object AtomicTuple(std::initializer_list<py::object*> items) {
  py::object tuple = Owned(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (py::object* item : items) PyTuple_SET_ITEM(tuple.ptr(), i++, item->release().ptr());
  PyObject_GC_UnTrack(tuple.ptr());
  return tuple;
}

// Step 4 of tokenize: returns the list of (word, start, end) of the words `spans` of the ready
// str `text`, end exclusive, in characters. Needs the interpreter lock.
WordOffsetList BuildWordOffsetList(PyObject* text, const std::vector<WordSpan>& spans) {
  WordOffsetList result{py::reinterpret_steal<py::list>(
      Owned(PyList_New(static_cast<Py_ssize_t>(spans.size()))).release())};
  VisitStr(text, [&](const auto* chars, size_t /*length*/) {
    OneCharStrs singles;
    for (size_t i = 0; i < spans.size(); ++i) {
      const WordSpan& span = spans[i];
      py::object word = Owned(WordStr(chars, span, singles));
      py::object start = Owned(PyLong_FromUnsignedLong(span.start));
      py::object end = Owned(PyLong_FromUnsignedLong(span.start + span.count));
      PyList_SET_ITEM(result.list.ptr(), static_cast<Py_ssize_t>(i),
                      AtomicTuple({&word, &start, &end}).release().ptr());
    }
  });
  return result;
}

WordOffsetList Tokenize(const JiebaHolder& self, const Sentence& sentence,
                        const std::string& mode) {
  const bool search = CutArg(mode, "mode") == batch::Cut::kSearch;
  return CutSentence(
      sentence,
      [&](CutScratch& scratch) {
        if (search) {
          self->CutForSearchDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
        } else {
          self->CutDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
        }
      },
      BuildWordOffsetList);
}

WordList CutAll(const JiebaHolder& self, const Sentence& sentence) {
  return CutSentence(
      sentence,
      [&](CutScratch& scratch) {
        self->CutAllDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
      },
      BuildWordList);
}

// Returns the keywords as a list of str, or of (str, weight) when `with_weights`.
KeywordList BuildKeywordList(const std::vector<segment::Keyword>& keywords, bool with_weights) {
  KeywordList result{py::reinterpret_steal<py::list>(
      Owned(PyList_New(static_cast<Py_ssize_t>(keywords.size()))).release())};
  for (size_t i = 0; i < keywords.size(); ++i) {
    const segment::Keyword& keyword = keywords[i];
    py::object word = Owned(PyUnicode_DecodeUTF8(
        keyword.word.data(), static_cast<Py_ssize_t>(keyword.word.size()), "strict"));
    if (with_weights) {
      py::object weight = Owned(PyFloat_FromDouble(keyword.weight));
      word = AtomicTuple({&word, &weight});
    }
    PyList_SET_ITEM(result.list.ptr(), static_cast<Py_ssize_t>(i), word.release().ptr());
  }
  return result;
}

KeywordList ExtractKeywords(const JiebaHolder& self, const Sentence& sentence, py::ssize_t top_k,
                            const FlagArg& with_weights_arg) {
  const bool with_weights = Flag(with_weights_arg, "with_weights");
  if (top_k < 0) {
    throw py::value_error("top_k must be 0 or more, not " + std::to_string(top_k));
  }
  sentence.RaiseIfInvalid();
  PyObject* const text = sentence.text.ptr();
  std::vector<segment::Keyword> keywords;
  {
    const ReleaseGilFor release(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    CheckCuttable(text);
    std::string utf8;
    AppendUtf8(text, utf8);
    keywords = self->ExtractKeywords(utf8, static_cast<size_t>(top_k));
  }
  return BuildKeywordList(keywords, with_weights);
}

}  // namespace

void BindJiebaExtras(JiebaClass& cls) {
  cls.def("tokenize", &Tokenize, py::arg("text"), py::kw_only(), py::arg("mode") = "default",
          "Returns the words of text with their positions, as a list of (word, start, end) in\n"
          "text order: text[start:end] == word, offsets in characters (code points, as str\n"
          "indexing counts them). mode 'default' gives the words of cut, which tile the text;\n"
          "'search' those of cut_for_search, each sub-word with its own offsets inside its\n"
          "word. ValueError for another mode; text as for cut.")
      .def("cut_all", &CutAll, py::arg("text"),
           "Returns every dictionary word of text, overlapping ones included, in order of start\n"
           "(shorter before longer at one start), plus each character that no dictionary word\n"
           "covers. Words may overlap, so they do not concatenate back to the text. text as for\n"
           "cut.")
      .def("extract_keywords", &ExtractKeywords, py::arg("text"), py::arg("top_k") = 20,
           py::kw_only(), py::arg("with_weights") = false,
           "Returns up to top_k keywords of text by TF-IDF, heaviest first (equal weights in\n"
           "order of first occurrence), as str, or as (word, weight) with with_weights.\n"
           "Candidates are the words of cut with two or more characters, at least one a letter\n"
           "or an ideograph (not only digits, punctuation or symbols), that are not stop words.\n"
           "weight = count / number of candidates in the text * idf, the idf of the loaded idf\n"
           "file, or for a word missing from it the mean idf (sum of the file's idfs over its\n"
           "lines; 0 for a file without lines). ValueError for a negative top_k; text as for\n"
           "cut.")
      .def(py::pickle([](const JiebaHolder& self) { return GetJiebaState(SourceOf(self)); },
                      &SetJiebaState),
           "Pickling: the state is the five constructor paths, each as given, except that a file\n"
           "of the installed default data (vevuvuviriv_data.default_paths()) is stored as None\n"
           "and found again where the pickle is loaded, on any machine with the package\n"
           "installed. Loading reads the files again and raises what the constructor raises.")
      .def(
          "__reduce__",
          [](const py::object& self) -> py::tuple {
            // A subclass's __getstate__ may be Python code, which a program's exit may end
            // this thread in: called through ParkIfEnded, nothing owned in between.
            PyObject* const made = ParkIfEnded(
                [&self] { return PyObject_CallMethod(self.ptr(), "__getstate__", nullptr); });
            if (made == nullptr) throw py::error_already_set();
            py::object state = py::reinterpret_steal<py::object>(made);
            // copyreg.__newobj__ is what protocols 2 and above use by default; naming it here
            // gives protocols 0 and 1 the same blank instance to call __setstate__ on.
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::handle_of(self)), std::move(state));
          },
          "Returns (copyreg.__newobj__, (type(self),), self.__getstate__()), so that every "
          "pickle protocol rebuilds the object through __setstate__.")
      .def(
          "__copy__", [](const JiebaHolder& self) { return self; },
          "Returns this object: a Jieba never changes after construction, so a copy can share "
          "it.")
      .def(
          "__deepcopy__", [](const JiebaHolder& self, const py::dict& /*memo*/) { return self; },
          py::arg("memo"), "Returns this object, as __copy__ does.");
}

}  // namespace vevu::bindings::detail
