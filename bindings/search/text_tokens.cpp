// `_search.text_tokens`: the tokens of texts as strings, by the rule indexing counts
// (native/batch/text_tokens.h), so that the pipeline cuts its queries into the token space of its
// documents without a second, Python copy of the rule.
//
//   _search.text_tokens(jieba, ["我们在北京大学学习。"], cut="search", drop_whitespace=True,
//                       drop_punctuation=True, drop_stop_words=True, bigrams=False)
//
// Runs with the interpreter lock held: the texts are borrowed from their str objects.
#include "bindings/search/text_tokens.h"

#include <Python.h>  // PyUnicode_* of the str object layout

#include <pybind11/typing.h>  // the result's signature

#include <string>  // tokens, messages
#include <vector>  // a text's tokens

#include "bindings/texts_arg.h"  // TextsArg: any object, checked here item by item
#include "native/batch/text_tokens.h"
#include "native/batch/texts_to_bm25.h"  // Choices, Cut
#include "native/segment/code_point_cut.h"
#include "native/segment/jieba.h"

namespace py = pybind11;

namespace vevu::bindings::search {
namespace {

// Returns the Python choices as the native ones; ValueError for an unknown cut.
batch::Choices ChoicesOf(const std::string& cut, bool drop_whitespace, bool drop_punctuation,
                         bool drop_stop_words, bool bigrams) {
  batch::Choices choices;
  if (cut == "search") {
    choices.cut = batch::Cut::kSearch;
  } else if (cut == "default") {
    choices.cut = batch::Cut::kDefault;
  } else {
    throw py::value_error("cut must be 'default' or 'search', not " +
                          py::repr(py::str(cut)).cast<std::string>());
  }
  choices.drop_whitespace = drop_whitespace;
  choices.drop_punctuation = drop_punctuation;
  choices.drop_stop_words = drop_stop_words;
  choices.bigrams = bigrams;
  return choices;
}

// Returns the characters of texts[i] in place; TypeError for a non-str item, and the
// UnicodeEncodeError of str.encode for one that holds a lone surrogate (no UTF-8 form).
segment::CharsView CharsOf(PyObject* item, size_t i) {
  if (!PyUnicode_Check(item)) {
    throw py::type_error("texts[" + std::to_string(i) + "] must be str, not " +
                         Py_TYPE(item)->tp_name);
  }
  if (PyUnicode_READY(item) != 0) throw py::error_already_set();
  // The UTF-8 form is cached in the str; its failure is the error a cut of the text raises.
  if (PyUnicode_AsUTF8AndSize(item, nullptr) == nullptr) throw py::error_already_set();
  return segment::CharsView{PyUnicode_DATA(item), static_cast<size_t>(PyUnicode_GET_LENGTH(item)),
                            static_cast<unsigned>(PyUnicode_KIND(item))};
}

py::typing::List<py::typing::List<py::str>> TextTokens(const segment::Jieba& jieba,
                                                       const detail::TextsArg& texts,
                                                       const std::string& cut, bool drop_whitespace,
                                                       bool drop_punctuation, bool drop_stop_words,
                                                       bool bigrams) {
  const batch::Choices choices =
      ChoicesOf(cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams);
  const py::object items = py::reinterpret_steal<py::object>(
      PySequence_Fast(texts.handle.ptr(), "texts must be a sequence of str"));
  if (!items) throw py::error_already_set();
  const size_t count = static_cast<size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
  py::typing::List<py::typing::List<py::str>> result(count);
  for (size_t i = 0; i < count; ++i) {
    // Borrowed from `items`, which holds every item for the call.
    PyObject* const item = PySequence_Fast_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    const std::vector<std::string> tokens = batch::TextTokens(jieba, CharsOf(item, i), choices);
    py::list row(tokens.size());
    for (size_t j = 0; j < tokens.size(); ++j) row[j] = py::str(tokens[j]);
    result[i] = std::move(row);
  }
  return result;
}

constexpr const char* kTextTokensDoc =
    R"doc(Returns the BM25 tokens of each text (a sequence of str), exactly those that
BM25.train_texts and encode_texts count with the same choices: the words of the cut ("search":
cut_for_search, "default": cut) without those made only of whitespace (drop_whitespace) or of
whitespace and punctuation (drop_punctuation) and without the Jieba's stop words
(drop_stop_words), in cut order; then, with bigrams, each pair of adjacent CJK ideographs within
a run of kept words, in text order. TypeError for texts that are not a sequence or an item that is not str, UnicodeEncodeError
for one holding a lone surrogate, ValueError for another cut.)doc";

}  // namespace

void BindTextTokens(py::module_& m) {
  // The signature names the module's Jieba class only once that class is registered.
  py::module_::import("vevuvuviriv");
  m.def("text_tokens", &TextTokens, py::arg("jieba"), py::arg("texts"), py::kw_only(),
        py::arg("cut") = "search", py::arg("drop_whitespace") = true,
        py::arg("drop_punctuation") = true, py::arg("drop_stop_words") = true,
        py::arg("bigrams") = false, kTextTokensDoc);
}

}  // namespace vevu::bindings::search
