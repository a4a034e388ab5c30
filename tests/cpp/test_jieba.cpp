// The segmenter facade: the order in which it reads its files, where a failure stops it, its cuts,
// its data image and the sentence length limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "native/segment/jieba.h"
#include "native/segment/jieba_image.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::segment {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using testing::TempDir;
using Strings = std::vector<std::string>;

static_assert(!std::is_copy_constructible_v<Jieba> && !std::is_move_constructible_v<Jieba>,
              "the segmenters point into the facade");

// Each data file holds one line that its loader reports and skips, so the log shows which files
// were read, and in what order.
class JiebaTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string dict_ = dir_.Write("dict.utf8",
                                 "共和 50 nz\n和国 20 n\n共和国 400 n\n北京 300 ns\n大学 300 n\n"
                                 "京大学 5 n\n北京大学 2000 nt\n的 800 uj\n\xF8 1 n\n");
  std::string hmm_ = dir_.Write("hmm.utf8", testing::TinyHmmModel());
  std::string user_ = dir_.Write("user.utf8", "国\n\xF9\n");
  std::string idf_ = dir_.Write("idf.utf8", "北京 2.5\n\n");
  std::string stop_ = dir_.Write("stop.utf8", "的\n");
  std::string absent_ = dir_.Path("absent.utf8");
};

const char kDictError[] = "Decode \xF8 failed.";
const char kUserError[] = "Decode \xF9 failed.";
const char kIdfError[] = "lineno: 1 empty. skipped.";

TEST_F(JiebaTest, ReadsAllFilesAndCuts) {
  StderrCapture capture;
  const Jieba jieba(dict_, hmm_, user_, idf_, stop_);
  const Strings lines = LogLines(capture.Text());
  ASSERT_EQ(lines.size(), 3u) << capture.Text();
  EXPECT_TRUE(IsLogLine(lines[0], "ERROR", kDictError)) << lines[0];
  EXPECT_TRUE(IsLogLine(lines[1], "ERROR", kUserError)) << lines[1];
  EXPECT_TRUE(IsLogLine(lines[2], "ERROR", kIdfError)) << lines[2];

  Strings words{"stale"};
  jieba.Cut("北京大学的中国 a b。", words);
  EXPECT_EQ(words, (Strings{"北京大学", "的", "中", "国", " ", "a", " ", "b", "。"}));
  jieba.CutForSearch("北京大学的中国", words);
  EXPECT_EQ(words, (Strings{"北京", "大学", "京大学", "北京大学", "的", "中", "国"}));
  jieba.CutAll("共和国", words);
  EXPECT_EQ(words, (Strings{"共和", "共和国", "和国"}));
  jieba.Cut("", words);
  EXPECT_EQ(words, Strings{});

  EXPECT_EQ(jieba.GetKeywordExtractor().IdfTable().at("北京"), 2.5);
  EXPECT_EQ(jieba.GetKeywordExtractor().StopWords().count("的"), 1u);
  EXPECT_TRUE(jieba.GetDictTrie().IsUserSingleRune(0x56FD));  // 国
  EXPECT_EQ(jieba.GetMixSegment().GetDictTrie(), &jieba.GetDictTrie());
}

TEST_F(JiebaTest, EmptyUserDictionaryPathLoadsNone) {
  StderrCapture quiet;
  const Jieba jieba(dict_, hmm_, "", idf_, stop_);
  Strings words;
  jieba.Cut("中国你好", words);  // 国 is no user word here: the whole run goes to the HMM
  EXPECT_EQ(words, (Strings{"中国", "你好"}));
}

// Every open check throws OpenFailure with the path it could not open and the errno of that
// open; the other checks throw a plain CheckFailure (open_error -1 below).
TEST_F(JiebaTest, AFailedFileStopsConstructionAfterTheFilesBeforeIt) {
  const std::string malformed = dir_.Write("malformed.utf8", "a 1\n");
  const std::string folder = dir_.Path("");
  const struct {
    std::string name;
    std::string dict, hmm, user, idf, stop;
    Strings errors_before;
    std::string fatal;
    int open_error;
    std::string open_path;
  } cases[] = {
      {"main dictionary",
       absent_,
       hmm_,
       user_,
       idf_,
       stop_,
       {},
       "exp: [ifs.is_open()] false. open " + absent_ + " failed.",
       ENOENT,
       absent_},
      {"malformed main dictionary",
       malformed,
       hmm_,
       user_,
       idf_,
       stop_,
       {},
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a 1",
       -1,
       ""},
      {"user dictionary",
       dict_,
       hmm_,
       user_ + ";" + absent_,
       idf_,
       stop_,
       {kDictError, kUserError},
       "exp: [ifs.is_open()] false. open " + absent_ + " failed",
       ENOENT,
       absent_},
      {"folder as a user dictionary",
       dict_,
       hmm_,
       user_ + "|" + folder,
       idf_,
       stop_,
       {kDictError, kUserError},
       "exp: [ifs.is_open()] false. open " + folder + " failed",
       EISDIR,
       folder},
      {"hmm model",
       dict_,
       absent_,
       user_,
       idf_,
       stop_,
       {kDictError, kUserError},
       "exp: [ifile.is_open()] false. open " + absent_ + " failed",
       ENOENT,
       absent_},
      {"malformed hmm model",
       dict_,
       malformed,
       user_,
       idf_,
       stop_,
       {kDictError, kUserError},
       "exp: [tmp.size() == STATUS_SUM] false. ",
       -1,
       ""},
      {"idf file",
       dict_,
       hmm_,
       user_,
       absent_,
       stop_,
       {kDictError, kUserError},
       "exp: [ifs.is_open()] false. open " + absent_ + " failed",
       ENOENT,
       absent_},
      {"stop-word file",
       dict_,
       hmm_,
       user_,
       idf_,
       absent_,
       {kDictError, kUserError, kIdfError},
       "exp: [ifs.is_open()] false. open " + absent_ + " failed",
       ENOENT,
       absent_},
      {"empty stop-word path",
       dict_,
       hmm_,
       user_,
       idf_,
       "",
       {kDictError, kUserError, kIdfError},
       "exp: [ifs.is_open()] false. open  failed",
       ENOENT,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    try {
      Jieba jieba(c.dict, c.hmm, c.user, c.idf, c.stop);
      ADD_FAILURE() << "built";
    } catch (const util::CheckFailure& failure) {
      EXPECT_EQ(failure.what(), c.fatal);
      const auto* open = dynamic_cast<const util::OpenFailure*>(&failure);
      ASSERT_EQ(open != nullptr, c.open_error >= 0);
      if (open != nullptr) {
        EXPECT_EQ(open->Error(), c.open_error);
        EXPECT_EQ(open->Path(), c.open_path);
      }
    }
    const Strings lines = LogLines(capture.Text());
    ASSERT_EQ(lines.size(), c.errors_before.size() + 1) << capture.Text();
    for (size_t i = 0; i < c.errors_before.size(); ++i) {
      EXPECT_TRUE(IsLogLine(lines[i], "ERROR", c.errors_before[i])) << lines[i];
    }
    EXPECT_TRUE(IsLogLine(lines.back(), "FATAL", c.fatal)) << lines.back();
  }
}

// Returns the words of `ranges` as the texts of `runes`' code points, joined as UTF-8 through
// the records' own byte positions in `sentence`.
Strings RangeTexts(const std::string& sentence, const RuneStrArray& runes,
                   const std::vector<WordRange>& ranges, const RuneStr* base) {
  Strings texts;
  for (const WordRange& range : ranges) {
    const RuneStr& left = runes[static_cast<size_t>(range.left - base)];
    const RuneStr& right = runes[static_cast<size_t>(range.right - base)];
    texts.push_back(sentence.substr(left.byte_offset,
                                    right.byte_offset + right.byte_length - left.byte_offset));
  }
  return texts;
}

// The binding fills decoded sentences without byte positions: the decoded cuts must give the
// words of the string cuts while reading nothing but the code points.
TEST_F(JiebaTest, DecodedCutsReadNoBytePositions) {
  StderrCapture quiet;
  const Jieba jieba(dict_, hmm_, user_, idf_, stop_);
  // Dictionary words, a user one-character word, HMM runs, ASCII rules, separators, a 4-byte
  // character and a run longer than the inline buffers.
  const std::string sentence =
      "北京大学的中国你好，共和国 abc3.14\t😀中国。" + std::string(40, 'x') + "北京大学生";
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(sentence, runes));
  std::vector<RuneStr> blank(runes.begin(), runes.end());
  for (RuneStr& r : blank) r.byte_offset = r.byte_length = 0xFFFFFFFF;
  CutBuffers buffers;
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search ? "search cut" : "mixed cut");
    Strings expected;
    if (search) {
      jieba.CutForSearch(sentence, expected);
    } else {
      jieba.Cut(sentence, expected);
    }
    std::vector<WordRange> ranges;
    const RuneStr* const begin = blank.data();
    const RuneStr* const end = begin + blank.size();
    if (search) {
      jieba.CutForSearchDecoded(begin, end, ranges, buffers);
    } else {
      jieba.CutDecoded(begin, end, ranges, buffers);
    }
    EXPECT_EQ(RangeTexts(sentence, runes, ranges, begin), expected);
  }
}

// Every segmenter writes only its range cut; the string, Word, range and decoded-sentence forms
// come from one template and must agree with each other for each segmenter, the defaults being
// the option of the string cut.
TEST_F(JiebaTest, EveryCutFormAgreesForEverySegmenter) {
  StderrCapture quiet;
  const Jieba jieba(dict_, hmm_, user_, idf_, stop_);
  const std::string sentence = "北京大学的中国你好，共和国 abc3.14\t😀中国。" + std::string(20, 'x');
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(sentence, runes));
  const auto check = [&](const char* name, const auto& segment, auto option) {
    SCOPED_TRACE(name);
    Strings strings;
    segment.Cut(sentence, strings);
    std::vector<Word> words{Word("stale", 0, 0, 0)};
    segment.Cut(sentence, words, option);
    Strings word_texts;
    for (const Word& word : words) word_texts.push_back(word.text);
    EXPECT_EQ(word_texts, strings);
    segment.Cut(sentence, words);
    ASSERT_EQ(words.size(), strings.size());

    typename std::remove_reference_t<decltype(segment)>::Buffers buffers;
    std::vector<WordRange> decoded;
    segment.CutDecoded(runes.begin(), runes.end(), decoded, option, buffers);
    EXPECT_EQ(RangeTexts(sentence, runes, decoded, runes.begin()), strings);
    // One range without separators, by the range form with and without the default option.
    const RuneStr* const end = runes.begin() + 9;  // 北京大学的中国你好
    std::vector<WordRange> by_default;
    std::vector<WordRange> by_option;
    std::vector<WordRange> by_buffers;
    segment.Cut(runes.begin(), end, by_default);
    segment.Cut(runes.begin(), end, by_option, option);
    segment.CutDecoded(runes.begin(), end, by_buffers, option, buffers);
    const Strings range_words = RangeTexts(sentence, runes, by_default, runes.begin());
    EXPECT_EQ(RangeTexts(sentence, runes, by_option, runes.begin()), range_words);
    EXPECT_EQ(RangeTexts(sentence, runes, by_buffers, runes.begin()), range_words);
  };
  check("MPSegment", jieba.GetMPSegment(), MAX_WORD_LENGTH);
  check("HMMSegment", jieba.GetHMMSegment(), detail::NoOption{});
  check("MixSegment", jieba.GetMixSegment(), true);
  check("FullSegment", jieba.GetFullSegment(), detail::NoOption{});
  check("QuerySegment", jieba.GetQuerySegment(), true);

  // The option reaches the range cut: without the HMM, 你好 stays two dictionary-less words.
  Strings strings;
  std::vector<Word> words;
  jieba.GetMixSegment().Cut("中国你好", words, false);
  for (const Word& word : words) strings.push_back(word.text);
  EXPECT_EQ(strings, (Strings{"中", "国", "你", "好"}));
  jieba.GetMPSegment().Cut("北京大学", words, 2);
  strings.clear();
  for (const Word& word : words) strings.push_back(word.text);
  EXPECT_EQ(strings, (Strings{"北京", "大学"}));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the data decides, for comparing two facades.
Strings Answers(const Jieba& jieba) {
  Strings all;
  Strings words;
  for (const char* text : {"北京大学的中国 a b。", "共和国的人民你好", "中华国"}) {
    jieba.Cut(text, words);
    all.insert(all.end(), words.begin(), words.end());
    jieba.CutForSearch(text, words);
    all.insert(all.end(), words.begin(), words.end());
    jieba.CutAll(text, words);
    all.insert(all.end(), words.begin(), words.end());
    for (const Keyword& keyword : jieba.ExtractKeywords(text, 5)) {
      all.push_back(keyword.word + "=" + std::to_string(keyword.weight));
    }
  }
  return all;
}

// The image of clean data gives the facade of its files; an image cut short or with any one
// byte changed is never read: the files are parsed and the good image written again.
TEST(JiebaImageTest, DamagedImagesAreNeverRead) {
  TempDir dir;
  const JiebaPaths paths{
      dir.Write("dict.utf8",
                "共和 50 nz\n和国 20 n\n共和国 400 n\n北京 300 ns\n"
                "大学 300 n\n北京大学 2000 nt\n的 800 uj\n"),
      dir.Write("hmm.utf8", testing::TinyHmmModel()), dir.Write("user.utf8", "国\n人民 9 n\n"),
      dir.Write("idf.utf8", "北京 2.5\n人民 3.5\n"), dir.Write("stop.utf8", "的\n")};
  const Strings expected = Answers(Jieba(paths.dict, paths.hmm, paths.user, paths.idf, paths.stop));
  const std::string images = dir.Path("images");
  EXPECT_EQ(Answers(*LoadJieba(paths, images)), expected);  // parsed, image written
  const auto entry = std::filesystem::directory_iterator(images);
  ASSERT_NE(entry, std::filesystem::directory_iterator());
  const std::string image = entry->path().string();
  const std::string good = ReadBytes(image);
  EXPECT_EQ(Answers(*LoadJieba(paths, images)), expected);  // read back

  std::vector<std::string> damaged;
  for (const size_t size : {size_t{0}, size_t{31}, size_t{32}, good.size() / 2, good.size() - 1}) {
    damaged.push_back(good.substr(0, size));
  }
  for (size_t at = 0; at < good.size(); at += good.size() / 97 + 1) {
    damaged.push_back(good);
    damaged.back()[at] = static_cast<char>(damaged.back()[at] ^ 0x10);
  }
  for (const std::string& bytes : damaged) {
    std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(Answers(*LoadJieba(paths, images)), expected) << bytes.size();
    EXPECT_EQ(ReadBytes(image), good) << bytes.size();
  }
}

TEST(SentenceLengthTest, RefusesFourGibibytesOrMore) {
  EXPECT_NO_THROW(CheckSentenceLength(0));
  EXPECT_NO_THROW(CheckSentenceLength(UINT32_MAX));
  EXPECT_THROW(CheckSentenceLength(uint64_t{1} << 32), std::length_error);
  EXPECT_THROW(CheckSentenceLength(SIZE_MAX), std::length_error);
}

}  // namespace
}  // namespace vevu::segment
