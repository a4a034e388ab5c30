// The segmenter facade: loads the five data files once and owns the dictionary, the HMM model,
// every segmenter and the keyword dictionaries.
//
//   Jieba jieba("dict.utf8", "hmm_model.utf8", "user.utf8", "idf.utf8", "stop_words.utf8");
//   std::vector<std::string> words;
//   jieba.Cut("我们在北京学习", words);         // the mixed cut, HMM on
//   jieba.CutForSearch("北京大学", words);      // sub-words before each long word
//
// The words of Cut concatenate back to the sentence exactly; separators and punctuation are
// words of their own.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_JIEBA_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_JIEBA_H_

#include <cstddef>    // size_t
#include <cstdint>    // UINT32_MAX
#include <stdexcept>  // std::length_error
#include <string>     // paths, sentences and words
#include <vector>     // word lists

#include "native/segment/data_image.h"         // ImageReader, ImageWriter
#include "native/segment/dict_trie.h"          // dict_trie_
#include "native/segment/full_segment.h"       // full_seg_
#include "native/segment/hmm_model.h"          // hmm_model_
#include "native/segment/hmm_segment.h"        // hmm_seg_
#include "native/segment/keyword_extractor.h"  // extractor_
#include "native/segment/mix_segment.h"        // mix_seg_
#include "native/segment/mp_segment.h"         // mp_seg_
#include "native/segment/query_segment.h"      // query_seg_
#include "native/segment/unicode.h"            // Word, GetStringsFromWords

namespace vevu::segment {

// Positions are 32-bit: the longest sentence that can be cut, in bytes.
inline constexpr size_t MAX_SENTENCE_BYTES = UINT32_MAX;

// Throws std::length_error when a sentence of `byte_length` bytes is too long to cut
// (4 GiB or more), before anything of it is decoded.
inline void CheckSentenceLength(size_t byte_length) {
  if (byte_length > MAX_SENTENCE_BYTES) {
    throw std::length_error("sentence too long to cut: " + std::to_string(byte_length) +
                            " bytes, at most 4294967295");
  }
}

// Working storage of the decoded-sentence cuts of the facade: one per thread, reused from call
// to call so that a cut allocates nothing once the buffers have grown.
struct CutBuffers {
  detail::QueryBuffers query;  // holds the mixed-cut buffers as well
  detail::FullBuffers full;
};

// Read-only after construction and then safe for concurrent cuts; every cut keeps its working
// data local. Owns the dictionary and the model; every segmenter borrows them through plain
// pointers, so the facade is built in place and never copied or moved.
class Jieba {
 public:
  // Reads, in this order, `dict_path`, the user dictionaries named by `user_dict_path` (none when
  // empty), `hmm_path`, `idf_path` and `stop_word_path`. Throws, after its FATAL line,
  // util::OpenFailure (path and errno) when a file cannot be opened or is a folder, and
  // util::CheckFailure when one is malformed; the members built so far are then destroyed in
  // reverse order.
  Jieba(const std::string& dict_path, const std::string& hmm_path,
        const std::string& user_dict_path, const std::string& idf_path,
        const std::string& stop_word_path)
      : dict_trie_(dict_path, user_dict_path),
        hmm_model_(hmm_path),
        mp_seg_(&dict_trie_),
        hmm_seg_(&hmm_model_),
        mix_seg_(&dict_trie_, &hmm_model_),
        full_seg_(&dict_trie_),
        query_seg_(&dict_trie_, &hmm_model_),
        extractor_(&dict_trie_, &hmm_model_, idf_path, stop_word_path) {}

  // The facade of the data read back from what Save wrote (native/segment/jieba_image.h):
  // the same cuts as the facade of the files that image was saved from. Throws ImageError for
  // an image that does not hold all of the data; the members built so far are then destroyed.
  explicit Jieba(ImageReader& in)
      : dict_trie_(in),
        hmm_model_(in),
        mp_seg_(&dict_trie_),
        hmm_seg_(&hmm_model_),
        mix_seg_(&dict_trie_, &hmm_model_),
        full_seg_(&dict_trie_),
        query_seg_(&dict_trie_, &hmm_model_),
        extractor_(&dict_trie_, &hmm_model_, in) {}

  // Writes the parsed data (dictionary, model, keyword tables) for the reading constructor.
  void Save(ImageWriter& out) const {
    dict_trie_.Save(out);
    hmm_model_.Save(out);
    extractor_.Save(out);
  }

  // The segmenters point at dict_trie_ and hmm_model_: a copy or move would point at the source.
  Jieba(const Jieba&) = delete;
  Jieba& operator=(const Jieba&) = delete;

  // Replaces `words` with the mixed cut of `sentence`, HMM on. Throws std::length_error for a
  // sentence of 4 GiB or more.
  void Cut(const std::string& sentence, std::vector<std::string>& words) const {
    CheckSentenceLength(sentence.size());
    std::vector<Word> tmp;
    mix_seg_.Cut(sentence, tmp, true);
    GetStringsFromWords(tmp, words);
  }

  // Replaces `words` with the search cut of `sentence`, HMM on. Throws std::length_error for a
  // sentence of 4 GiB or more.
  void CutForSearch(const std::string& sentence, std::vector<std::string>& words) const {
    CheckSentenceLength(sentence.size());
    std::vector<Word> tmp;
    query_seg_.Cut(sentence, tmp, true);
    GetStringsFromWords(tmp, words);
  }

  // Replaces `words` with the full cut of `sentence`. Throws std::length_error for a sentence of
  // 4 GiB or more.
  void CutAll(const std::string& sentence, std::vector<std::string>& words) const {
    CheckSentenceLength(sentence.size());
    std::vector<Word> tmp;
    full_seg_.Cut(sentence, tmp);
    GetStringsFromWords(tmp, words);
  }

  // Returns up to `top_k` keywords of `sentence` by TF-IDF, heaviest first (see
  // KeywordExtractor::Extract). Throws std::length_error for a sentence of 4 GiB or more.
  std::vector<Keyword> ExtractKeywords(const std::string& sentence, size_t top_k) const {
    CheckSentenceLength(sentence.size());
    return extractor_.Extract(sentence, top_k);
  }

  // Appends to `words` the mixed cut (HMM on) of the decoded sentence [begin, end): the words of
  // Cut, as ranges of that sequence. Requires the sentence to be shorter than 4 GiB in UTF-8.
  void CutDecoded(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
                  CutBuffers& buffers) const {
    mix_seg_.CutDecoded(begin, end, words, true, buffers.query.mix);
  }

  // Appends to `words` the search cut (HMM on) of the decoded sentence [begin, end): the words
  // of CutForSearch, as ranges of that sequence. Requires the same as CutDecoded.
  void CutForSearchDecoded(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
                           CutBuffers& buffers) const {
    query_seg_.CutDecoded(begin, end, words, true, buffers.query);
  }

  // Appends to `words` the full cut of the decoded sentence [begin, end): the words of CutAll, as
  // ranges of that sequence. Requires the same as CutDecoded.
  void CutAllDecoded(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
                     CutBuffers& buffers) const {
    full_seg_.CutDecoded(begin, end, words, FullSegment::Option{}, buffers.full);
  }

  // The parts, for native callers; each lives as long as the facade.
  const DictTrie& GetDictTrie() const { return dict_trie_; }
  const HMMModel& GetHMMModel() const { return hmm_model_; }
  const MPSegment& GetMPSegment() const { return mp_seg_; }
  const HMMSegment& GetHMMSegment() const { return hmm_seg_; }
  const MixSegment& GetMixSegment() const { return mix_seg_; }
  const FullSegment& GetFullSegment() const { return full_seg_; }
  const QuerySegment& GetQuerySegment() const { return query_seg_; }
  const KeywordExtractor& GetKeywordExtractor() const { return extractor_; }

 private:
  DictTrie dict_trie_;
  HMMModel hmm_model_;
  MPSegment mp_seg_;
  HMMSegment hmm_seg_;
  MixSegment mix_seg_;
  FullSegment full_seg_;
  QuerySegment query_seg_;
  KeywordExtractor extractor_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_JIEBA_H_
