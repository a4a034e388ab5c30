// BM25.train_texts and BM25.encode_texts: texts cut by a Jieba and turned into BM25 statistics
// or rows in one native pass (native/batch/texts_to_bm25.h), registered once both classes exist.
//
//   model.train_texts(jieba, ["第一篇文档", "第二篇"])            # search cut, fillers and
//   rows = model.encode_texts(jieba, texts, kind="documents")     # stop words dropped
//
// Every text is checked before anything is cut; then the interpreter lock is released and the
// encoder's lock taken (exclusive for training, shared for encoding), as the other batch calls
// do (bindings/bm25_guard.h). Between chunks the calls take the interpreter lock back to check
// for Ctrl-C, which ends them with KeyboardInterrupt and the encoder as it was.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // std::optional<size_t> threads

#include <cstddef>   // size_t
#include <optional>  // threads=None
#include <string>    // messages

#include "bindings/bm25_guard.h"       // BM25Class, BM25Holder, EncoderLock
#include "bindings/convert/choices.h"  // ChoicesArg
#include "bindings/convert/csr.h"      // CsrArray, ToCsrArray
#include "bindings/convert/flags.h"    // FlagArg, Flag: flags that refuse None
#include "bindings/convert/texts.h"    // TextsArg, Texts
#include "bindings/convert/threads.h"  // ThreadsArg
#include "bindings/jieba_state.h"      // JiebaHolder
#include "bindings/module.h"
#include "bindings/support/check_signals.h"  // CheckSignals
#include "bindings/support/gil_policy.h"     // ReleaseGil
#include "native/batch/texts_to_bm25.h"
#include "native/bm25/bm25.h"
#include "native/parallel/worker_pool.h"
#include "native/segment/jieba.h"

namespace py = pybind11;

namespace vevu::bindings {
namespace detail {
namespace {

// The hooks of a call that holds `lock` with the interpreter lock released: Ctrl-C stops it
// between chunks (KeyboardInterrupt, the encoder as it was), and a training call tells the
// lock when it starts changing the encoder.
batch::Hooks HooksOf(const EncoderLock& lock) {
  return batch::Hooks{CheckSignals, [&lock] { lock.Changing(); }};
}

batch::Kind KindArg(const std::string& kind) {
  if (kind == "documents") return batch::Kind::kDocuments;
  if (kind == "queries") return batch::Kind::kQueries;
  throw py::value_error("kind must be 'documents' or 'queries', not " +
                        py::repr(py::str(kind)).cast<std::string>());
}

constexpr const char* kTrainTextsDoc =
    R"doc(Cuts each text with jieba and adds its tokens as one document, in one native pass on
`threads` threads (default: every core this process may use) without the interpreter lock.

The tokens are the words of the cut (cut="search": cut_for_search, the default; "default":
cut), less the words made only of whitespace (drop_whitespace) or only of whitespace and
punctuation (drop_punctuation; punctuation is a Unicode category P*), less jieba's stop words
(drop_stop_words: the lines of its stop-word file). bigrams=True adds, as tokens, each pair of
adjacent CJK ideographs (the blocks of the Unified Ideographs, Extensions A to H and
Compatibility Ideographs) that both lie in kept words of the plain cut (the search cut's words
inside a longer word do not count): a dropped word or any other character ends a run, two
adjacent kept words do not. A bigram equal to a word is that word's token. The defaults are
the command line's, without bigrams. The model equals train_many of those token lists,
whatever `threads`: texts without tokens are skipped. All or nothing: every text is checked
first, as cut_many checks them (TypeError for texts that are not a sequence of str, naming
texts[i] for an item, UnicodeEncodeError for a str with a lone surrogate), ValueError for an
unknown cut or threads below 1, RuntimeError "trainning tokens_vec should not be empty" for no
texts, OverflowError when a count would pass 2147483647. Ctrl-C stops the cut between chunks of
texts: KeyboardInterrupt, nothing trained.)doc";

constexpr const char* kEncodeTextsDoc =
    R"doc(Cuts each text with jieba and returns its row as encode_documents (kind="documents") or
encode_queries (kind="queries") returns it for the text's tokens: a scipy.sparse.csr_array of
shape (len(texts), 2**32), an empty row for a text without tokens. Works in one native pass on
`threads` threads (default: every core) without the interpreter lock; the result does not
depend on `threads`. The tokens are chosen as in train_texts, with the same defaults.

train=True (documents only) first adds the texts to the statistics, exactly as train_texts
does, then encodes them with the statistics so updated, cutting each text once instead of
twice: the whole indexing job in one call.

Errors as train_texts, and RuntimeError "BM25 has not been initialized" when a text has tokens
and the encoder no statistics. With train=True a failed training changes nothing. Ctrl-C
stops the cut between chunks of texts (KeyboardInterrupt; with train=True, nothing trained).)doc";

}  // namespace
}  // namespace detail

void BindBM25Texts(py::module_& m) {
  using Use = EncoderLock::Use;
  auto bm25 = py::reinterpret_borrow<BM25Class>(m.attr("BM25"));
  bm25.def(
          "train_texts",
          [](const BM25Holder& self, const detail::JiebaHolder& jieba,
             const detail::TextsArg& texts, const std::string& cut,
             const detail::FlagArg& drop_whitespace, const detail::FlagArg& drop_punctuation,
             const detail::FlagArg& drop_stop_words, const detail::FlagArg& bigrams,
             const std::optional<long long>& threads) {
            const batch::Choices choices = detail::ChoicesArg(
                cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams);
            const size_t thread_count = detail::ThreadsArg(threads);
            const detail::Texts input(texts.handle);
            const ReleaseGil release;
            // The encoder is only read until the counts are added, the last step: a fork
            // before it leaves the child an encoder it can use (bindings/bm25_guard.h).
            const EncoderLock lock(*self, Use::kPrepare);
            batch::TrainTexts(*self, *jieba, input.Views(), choices, thread_count,
                              parallel::WorkerPool::Shared(), batch::kChunkChars,
                              detail::HooksOf(lock));
          },
          py::arg("jieba").none(false), py::arg("texts"), py::kw_only(), py::arg("cut") = "search",
          py::arg("drop_whitespace") = true, py::arg("drop_punctuation") = true,
          py::arg("drop_stop_words") = true, py::arg("bigrams") = false,
          py::arg("threads") = py::none(), detail::kTrainTextsDoc)
      .def(
          "encode_texts",
          [](const BM25Holder& self, const detail::JiebaHolder& jieba,
             const detail::TextsArg& texts, const std::string& kind,
             const detail::FlagArg& train_arg, const std::string& cut,
             const detail::FlagArg& drop_whitespace, const detail::FlagArg& drop_punctuation,
             const detail::FlagArg& drop_stop_words, const detail::FlagArg& bigrams,
             const std::optional<long long>& threads) {
            const batch::Kind row_kind = detail::KindArg(kind);
            const bool train = detail::Flag(train_arg, "train");
            if (train && row_kind != batch::Kind::kDocuments) {
              throw py::value_error("train=True encodes documents: kind must be 'documents'");
            }
            const batch::Choices choices = detail::ChoicesArg(
                cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams);
            const size_t thread_count = detail::ThreadsArg(threads);
            const detail::Texts input(texts.handle);
            parallel::WorkerPool& pool = parallel::WorkerPool::Shared();
            bm25::SparseRows rows;
            {
              const ReleaseGil release;
              const EncoderLock lock(*self, train ? Use::kPrepare : Use::kRead);
              const batch::Hooks hooks = detail::HooksOf(lock);
              if (train) {
                batch::TrainAndEncodeTexts(*self, *jieba, input.Views(), choices, thread_count,
                                           pool, rows, batch::kChunkChars, hooks);
              } else {
                batch::EncodeTexts(*self, *jieba, input.Views(), choices, row_kind, thread_count,
                                   pool, rows, batch::kChunkChars, hooks);
              }
            }
            return detail::ToCsrArray(rows);
          },
          py::arg("jieba").none(false), py::arg("texts"), py::kw_only(),
          py::arg("kind") = "documents", py::arg("train") = false, py::arg("cut") = "search",
          py::arg("drop_whitespace") = true, py::arg("drop_punctuation") = true,
          py::arg("drop_stop_words") = true, py::arg("bigrams") = false,
          py::arg("threads") = py::none(), detail::kEncodeTextsDoc);
}

}  // namespace vevu::bindings
