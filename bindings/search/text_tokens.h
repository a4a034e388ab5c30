// Registers `_search.text_tokens` (text_tokens.cpp) on the companion module.
//
//   BindTextTokens(m);  // in PYBIND11_MODULE(_search, m)
//
// The module `vevuvuviriv` registers the Jieba class the function takes; the pipeline imports it
// first.
#ifndef VEVUVUVIRIV_BINDINGS_SEARCH_TEXT_TOKENS_H_
#define VEVUVUVIRIV_BINDINGS_SEARCH_TEXT_TOKENS_H_

#include <pybind11/pybind11.h>

namespace vevu::bindings::search {

void BindTextTokens(pybind11::module_& m);

}  // namespace vevu::bindings::search

#endif  // VEVUVUVIRIV_BINDINGS_SEARCH_TEXT_TOKENS_H_
