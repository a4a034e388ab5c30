// The Python class Jieba: builds the segmenter facade and cuts, releasing the interpreter lock for
// long texts (bindings/support/gil_policy.h says where releasing pays).
//
//   jieba = vevuvuviriv.Jieba(dict_path, hmm_path, user_dict_path, idf_path, stop_word_path)
//   jieba.cut("我们在北京学习")             # list[str], concatenating back to the sentence
//   jieba.cut_for_search("北京大学")        # sub-words before each long word
//
// A data file that cannot be opened raises OSError (FileNotFoundError when it does not exist,
// IsADirectoryError for a folder), with the errno of the failed open and the path as filename; a
// malformed one raises ValueError. Either message holds the FATAL line's message text.
#include <pybind11/pybind11.h>  // class binding

#include <pybind11/stl.h>     // std::optional <-> None
#include <pybind11/typing.h>  // py::typing::List: the log list

#include <optional>  // the log list, when given
#include <string>    // paths
#include <vector>    // log lines

#include "bindings/convert/errors.h"         // ReportInto
#include "bindings/jieba_batch.h"            // CutMany
#include "bindings/jieba_cut.h"              // Sentence, CutSentence, BuildWordList
#include "bindings/jieba_extras.h"           // BindJiebaExtras
#include "bindings/jieba_state.h"            // MakeJieba
#include "bindings/module.h"                 // BindJieba
#include "bindings/support/rebuild_guard.h"  // RefuseRebuilding
#include "native/segment/jieba.h"            // the segmenter facade

namespace py = pybind11;

namespace vevu::bindings {
namespace {

constexpr const char* kCutManyDoc =
    "Cuts every text of ``texts`` as ``cut`` does and returns their word lists in order: equal\n"
    "to ``[self.cut(t) for t in texts]``, several times faster on large batches.\n\n"
    "``texts`` is a sequence of str: a list, a tuple or any other sequence (it is copied first),\n"
    "but not a single str, bytes or bytearray. Every item is checked before anything is cut: an\n"
    "item that is not a str raises TypeError, one holding a lone surrogate UnicodeEncodeError,\n"
    "one of 4 GiB of UTF-8 or more ValueError, each naming the item as ``texts[i]``.\n\n"
    "The texts are cut on all cores (a shared pool of one thread fewer than the usable cores,\n"
    "plus the calling thread) with the interpreter lock released; it is taken back only to\n"
    "build the lists, during which the cyclic garbage collector is paused and then restored.\n"
    "Equal words within one call are the same str object.";

constexpr const char* kCutForSearchManyDoc =
    "Cuts every text of ``texts`` as ``cut_for_search`` does and returns their word lists in\n"
    "order: equal to ``[self.cut_for_search(t) for t in texts]``. Takes, checks and cuts\n"
    "``texts`` as ``cut_many`` does.";

}  // namespace

void BindJieba(py::module_& m) {
  detail::JiebaClass cls(m, "Jieba");
  cls.def(py::init([](std::string dict_path, std::string hmm_path, std::string user_dict_path,
                      std::string idf_path, std::string stop_word_path,
                      const std::optional<py::typing::List<py::str>>& log,
                      const std::optional<std::string>& cache_dir) {
            detail::JiebaSource source{{std::move(dict_path), std::move(hmm_path),
                                        std::move(user_dict_path), std::move(idf_path),
                                        std::move(stop_word_path)}};
            const std::string images = cache_dir.value_or("");
            if (images.find('\0') != std::string::npos) {
              throw py::value_error("cache_dir: embedded null byte");
            }
            if (!log) return detail::MakeJieba(std::move(source), nullptr, images);
            // The lines go to the list also when building fails, before the error propagates.
            return detail::ReportInto(*log, [&](std::vector<std::string>& lines) {
              return detail::MakeJieba(std::move(source), &lines, images);
            });
          }),
          py::arg("dict_path"), py::arg("hmm_path"), py::arg("user_dict_path"), py::arg("idf_path"),
          py::arg("stop_word_path"), py::kw_only(), py::arg("log") = py::none(),
          py::arg("cache_dir") = py::none(),
          "Reads the five data files. The engine logs what it skips or refuses (a malformed\n"
          "dictionary line, the FATAL line of a refused file) on standard error; given a list\n"
          "as log, it appends those lines there instead (one str each, also when it raises).\n\n"
          "Given a folder as cache_dir (created when missing), the parsed data is kept there as\n"
          "an image named by the files' sizes and hashes, and later read from it in a few\n"
          "milliseconds instead of parsing: the same cuts. An image that is stale, damaged, of\n"
          "another format or of other files is never used (the files are parsed and the image\n"
          "written again); a folder that cannot be written only costs the parse. Writing an\n"
          "image removes all but the folder's four newest images. A data file that logs a\n"
          "skipped line is always parsed. Errors are the same as without it.")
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
          py::arg("sentence"))
      .def(
          "cut_many",
          [](const detail::JiebaHolder& self, const detail::TextsArg& texts) {
            return detail::CutMany(*self, &segment::Jieba::CutDecoded, texts.handle);
          },
          py::arg("texts"), kCutManyDoc)
      .def(
          "cut_for_search_many",
          [](const detail::JiebaHolder& self, const detail::TextsArg& texts) {
            return detail::CutMany(*self, &segment::Jieba::CutForSearchDecoded, texts.handle);
          },
          py::arg("texts"), kCutForSearchManyDoc);
  detail::BindJiebaExtras(cls);
  detail::RefuseRebuilding(cls, "Jieba");
}

}  // namespace vevu::bindings
