// The token-choice arguments of the calls that cut texts into BM25 tokens (BM25.train_texts and
// encode_texts, _search.text_tokens and count_texts) and the cut's name wherever a call takes
// one (Jieba.tokenize's mode too): one converter, so every such call accepts the same values and
// refuses the others with the same messages.
//
//   .def("f", [](const std::string& cut, const FlagArg& drop_whitespace, ...) {
//     const batch::Choices choices = ChoicesArg(cut, drop_whitespace, ...);  // lock held
//   }, py::kw_only(), py::arg("cut") = "search", py::arg("drop_whitespace") = true, ...)
//
// Requires the interpreter lock (it raises Python exceptions).
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_CHOICES_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_CHOICES_H_

#include <pybind11/pybind11.h>

#include <string>  // the cut's name, messages

#include "bindings/convert/flags.h"   // FlagArg, Flag: flags that refuse None
#include "native/batch/token_rule.h"  // Choices, Cut

namespace vevu::bindings::detail {

// Returns the cut named `value` ("search" or "default"); ValueError "<name> must be 'default' or
// 'search', not <repr>" for any other.
inline batch::Cut CutArg(const std::string& value, const char* name) {
  if (value == "search") return batch::Cut::kSearch;
  if (value == "default") return batch::Cut::kDefault;
  throw pybind11::value_error(std::string(name) + " must be 'default' or 'search', not " +
                              pybind11::repr(pybind11::str(value)).cast<std::string>());
}

// Returns the choices of the keyword arguments: ValueError for an unknown cut (CutArg), TypeError
// "<flag> must be a bool, not <type>" for a flag that is None or has no truth value (Flag).
inline batch::Choices ChoicesArg(const std::string& cut, const FlagArg& drop_whitespace,
                                 const FlagArg& drop_punctuation, const FlagArg& drop_stop_words,
                                 const FlagArg& bigrams) {
  batch::Choices choices;
  choices.cut = CutArg(cut, "cut");
  choices.drop_whitespace = Flag(drop_whitespace, "drop_whitespace");
  choices.drop_punctuation = Flag(drop_punctuation, "drop_punctuation");
  choices.drop_stop_words = Flag(drop_stop_words, "drop_stop_words");
  choices.bigrams = Flag(bigrams, "bigrams");
  return choices;
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_CHOICES_H_
