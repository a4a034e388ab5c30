// `_search.text_tokens`: the tokens of texts as strings, by the rule indexing counts
// (native/batch/text_tokens.h), so that the pipeline cuts its queries into the token space of its
// documents without a second, Python copy of the rule.
//
//   _search.text_tokens(jieba, ["我们在北京大学学习。"], cut="search", drop_whitespace=True,
//                       drop_punctuation=True, drop_stop_words=True, bigrams=False)
//
// Runs with the interpreter lock held: the texts are borrowed from their str objects. The texts
// argument is checked by the converter of the batch calls, so its errors read the same.
#include "bindings/search/text_tokens.h"

#include <pybind11/typing.h>  // the result's signature

#include <string>  // tokens, messages
#include <vector>  // a text's tokens

#include "bindings/convert/choices.h"  // ChoicesArg, FlagArg: the token choices
#include "bindings/convert/texts.h"    // TextsArg, Texts: the one converter of the batch calls
#include "native/batch/text_tokens.h"
#include "native/batch/token_rule.h"  // Choices
#include "native/segment/code_point_cut.h"
#include "native/segment/jieba.h"

namespace py = pybind11;

namespace vevu::bindings::search {
namespace {

py::typing::List<py::typing::List<py::str>> TextTokens(
    const segment::Jieba& jieba, const detail::TextsArg& texts, const std::string& cut,
    const detail::FlagArg& drop_whitespace, const detail::FlagArg& drop_punctuation,
    const detail::FlagArg& drop_stop_words, const detail::FlagArg& bigrams) {
  const batch::Choices choices =
      detail::ChoicesArg(cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams);
  const detail::Texts items(texts.handle);  // every item checked before anything is cut
  py::typing::List<py::typing::List<py::str>> result(items.Size());
  for (size_t i = 0; i < items.Size(); ++i) {
    const std::vector<std::string> tokens = batch::TextTokens(jieba, items.Views()[i], choices);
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
a run of kept words, in text order. TypeError for texts that are not a sequence of str or an
item that is not str, UnicodeEncodeError for one holding a lone surrogate, ValueError for another
cut.)doc";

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
