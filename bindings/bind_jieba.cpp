// The Python class Jieba: builds the segmenter facade and cuts, releasing the interpreter lock for
// long texts (bindings/gil_policy.h says where releasing pays).
//
//   jieba = vevuvuviriv.Jieba(dict_path, hmm_path, user_dict_path, idf_path, stop_word_path)
//   jieba.cut("我们在北京学习")             # list[str], concatenating back to the sentence
//   jieba.cut_for_search("北京大学")        # sub-words before each long word
//
// A data file that cannot be opened raises OSError (FileNotFoundError when it does not exist,
// IsADirectoryError for a folder), with the errno of the failed open and the path as filename; a
// malformed one raises ValueError. Either message holds the FATAL line's message text.
#include <pybind11/pybind11.h>  // class binding

#include <memory>  // std::shared_ptr holder
#include <string>  // paths

#include "bindings/bind.h"                 // BindJieba
#include "bindings/jieba_cut.h"            // Sentence, CutSentence, BuildWordList
#include "bindings/jieba_extras.h"         // BindJiebaExtras
#include "bindings/jieba_state.h"          // MakeJieba
#include "csrc/tokenizer/jieba/Jieba.hpp"  // the segmenter facade

namespace py = pybind11;

namespace quarn::typing::text::pybind {

void BindJieba(py::module_& m) {
  detail::JiebaClass cls(m, "Jieba");
  cls.def(py::init([](std::string dict_path, std::string hmm_path, std::string user_dict_path,
                      std::string idf_path, std::string stop_word_path) {
            return detail::MakeJieba(detail::JiebaSource{
                {std::move(dict_path), std::move(hmm_path), std::move(user_dict_path),
                 std::move(idf_path), std::move(stop_word_path)}});
          }),
          py::arg("dict_path"), py::arg("hmm_path"), py::arg("user_dict_path"), py::arg("idf_path"),
          py::arg("stop_word_path"))
      .def(
          "cut",
          [](const detail::JiebaHolder& self, const detail::Sentence& sentence) {
            return detail::CutSentence(
                sentence,
                [&](detail::CutScratch& scratch) {
                  self->CutDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
                },
                detail::BuildWordList);
          },
          py::arg("sentence"))
      .def(
          "cut_for_search",
          [](const detail::JiebaHolder& self, const detail::Sentence& sentence) {
            return detail::CutSentence(
                sentence,
                [&](detail::CutScratch& scratch) {
                  self->CutForSearchDecoded(scratch.Begin(), scratch.End(), scratch.words,
                                            scratch.buffers);
                },
                detail::BuildWordList);
          },
          py::arg("sentence"));
  detail::BindJiebaExtras(cls);
}

}  // namespace quarn::typing::text::pybind
