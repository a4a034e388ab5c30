// Registers `_search.text_tokens` (text_tokens.cpp) on the companion module; the token choices
// of its arguments.
//
//   BindTextTokens(m);  // in PYBIND11_MODULE(_search, m)
//
// The module `vevuvuviriv` registers the Jieba class the function takes; the pipeline imports it
// first.
#ifndef VEVUVUVIRIV_BINDINGS_SEARCH_TEXT_TOKENS_H_
#define VEVUVUVIRIV_BINDINGS_SEARCH_TEXT_TOKENS_H_

#include <pybind11/pybind11.h>

#include <string>  // the cut's name

#include "native/batch/token_rule.h"  // Choices

namespace vevu::bindings::search {

void BindTextTokens(pybind11::module_& m);

// Returns the token choices of the Python arguments; ValueError for a cut other than "search"
// or "default". Shared by every call that takes them (text_tokens, count_texts).
batch::Choices ChoicesOf(const std::string& cut, bool drop_whitespace, bool drop_punctuation,
                         bool drop_stop_words, bool bigrams);

}  // namespace vevu::bindings::search

#endif  // VEVUVUVIRIV_BINDINGS_SEARCH_TEXT_TOKENS_H_
