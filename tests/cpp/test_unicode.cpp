// UTF-8 decoding and the conversion of word ranges into words.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "native/segment/unicode.h"

namespace vevu::segment {
namespace {

// One expected rune from the decoder: its code point and where its bytes sit in the input. The
// rune offset and rune length are checked apart, as the index and 1.
struct Record {
  Rune rune;
  uint32_t byte_offset;
  uint32_t byte_length;
};

// Renders each byte as two uppercase hex digits and a space, so "\xE4\xBD" prints as "E4 BD ".
// That way failure messages show bytes that would not print. hex needs four chars: two digits, the
// space and the terminator.
std::string Describe(const std::string& bytes) {
  std::string out;
  char hex[4];
  for (unsigned char c : bytes) {
    snprintf(hex, sizeof(hex), "%02X ", c);
    out += hex;
  }
  return out;
}

TEST(UnicodeTest, DecodesLeniently) {
  struct Case {
    std::string input;
    std::vector<Record> expected;
  };
  // The literals are split so that "b" and "A" are not read as extra hex digits of the escape
  // before them. Offsets add up across runes, e.g. 'b' sits at byte 4 = 1 for 'a' + 3 for U+4F60.
  // In the stray-continuation case the decoder takes "A" as the second byte: 0x80 gives 0 and 0x41
  // gives 0x01.
  const std::vector<Case> cases = {
      {"", {}},
      {"\xE4\xBD\xA0", {{0x4F60, 0, 3}}},
      {"a\xE4\xBD\xA0"
       "b",
       {{'a', 0, 1}, {0x4F60, 1, 3}, {'b', 4, 1}}},
      {"\xC3\xA9\xF0\x9F\x98\x80", {{0xE9, 0, 2}, {0x1F600, 2, 4}}},
      {"\x80"
       "A",
       {{0x01, 0, 2}}},                          // stray continuation byte leads a 2-byte form
      {"\xC0\x80", {{0, 0, 2}}},                 // overlong forms pass
      {"\xED\xA0\x80", {{0xD800, 0, 3}}},        // surrogates pass
      {"\xF7\xBF\xBF\xBF", {{0x1FFFFF, 0, 4}}},  // beyond the Unicode range
  };
  for (const Case& c : cases) {
    RuneStrArray runes;
    ASSERT_TRUE(DecodeRunesInString(c.input, runes)) << Describe(c.input);
    ASSERT_EQ(runes.size(), c.expected.size()) << Describe(c.input);
    for (size_t i = 0; i < runes.size(); ++i) {
      EXPECT_EQ(runes[i].rune, c.expected[i].rune) << Describe(c.input) << "index " << i;
      EXPECT_EQ(runes[i].byte_offset, c.expected[i].byte_offset) << Describe(c.input);
      EXPECT_EQ(runes[i].byte_length, c.expected[i].byte_length) << Describe(c.input);
      // Each decoded rune covers exactly one code point, so its rune offset is its index.
      EXPECT_EQ(runes[i].rune_offset, i) << Describe(c.input);
      EXPECT_EQ(runes[i].rune_length, 1u) << Describe(c.input);
    }
    // The bare overload keeps only code points and must agree with the detailed one.
    RuneArray bare;
    ASSERT_TRUE(DecodeRunesInString(c.input, bare));
    ASSERT_EQ(bare.size(), c.expected.size());
    for (size_t i = 0; i < bare.size(); ++i) EXPECT_EQ(bare[i], c.expected[i].rune);
  }
}

TEST(UnicodeTest, FailureLeavesOutputsEmpty) {
  const std::vector<std::string> cases = {
      "ab\xE4\xBD",    // three-byte sequence cut off
      "\xC3",          // two-byte lead alone
      "\x80",          // continuation byte alone
      "\xF0\x9F\x98",  // four-byte sequence cut off
      "a\xF8\x80\x80\x80\x80",
      std::string("\xFF", 1),
  };
  for (const std::string& input : cases) {
    RuneStrArray runes;
    // The output is pre-filled, so an empty result shows that failure clears it rather than
    // leaving it untouched.
    runes.push_back(RuneStr{1, 0, 1, 0, 1});
    EXPECT_FALSE(DecodeRunesInString(input, runes)) << Describe(input);
    EXPECT_TRUE(runes.empty()) << Describe(input);
    RuneArray bare;
    bare.push_back(1);
    EXPECT_FALSE(DecodeRunesInString(input.data(), input.size(), bare)) << Describe(input);
    EXPECT_TRUE(bare.empty()) << Describe(input);
  }
}

TEST(UnicodeTest, LongInputFailingLateLeavesNoPartialResult) {
  std::string input;
  // 100 runes are more than the 16 held inline, so the result is on the heap. The last rune starts
  // at 99 * 3 = 297.
  for (int i = 0; i < 100; ++i) input += "\xE4\xBD\xA0";  // heap-sized result
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(input, runes));
  EXPECT_EQ(runes.size(), 100u);
  EXPECT_EQ(runes[99].byte_offset, 297u);
  // A lone lead byte at the very end makes the second decode fail only after 100 good runes.
  input += "\xE4";
  EXPECT_FALSE(DecodeRunesInString(input, runes));
  EXPECT_TRUE(runes.empty());
  // Capacity back at 16 shows that failure also releases the heap block.
  EXPECT_EQ(runes.capacity(), 16u);
}

TEST(UnicodeTest, WordsFromRanges) {
  // Five runes in eight bytes: "x", two three-byte runes, a space and "y".
  const std::string s = "x\xE4\xBD\xA0\xE5\xA5\xBD y";
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(s, runes));
  ASSERT_EQ(runes.size(), 5u);
  // A range's right end is inclusive: {0, 0} gives one rune "x", and {1, 4} gives four runes, from
  // byte 1 to the end.
  const std::vector<WordRange> ranges = {
      {runes.begin(), runes.begin()},
      {runes.begin() + 1, runes.begin() + 1},
      {runes.begin() + 1, runes.begin() + 4},
  };
  std::vector<Word> words = {Word("kept", 9, 9, 9)};  // appended to, never cleared
  GetWordsFromWordRanges(s, ranges, words);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].text, "kept");
  struct Expected {
    std::string text;
    uint32_t byte_offset, rune_offset, rune_length;
  };
  const std::vector<Expected> expected = {
      {"x", 0, 0, 1},
      {"\xE4\xBD\xA0", 1, 1, 1},
      {"\xE4\xBD\xA0\xE5\xA5\xBD y", 1, 1, 4},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const Word& w = words[i + 1];
    EXPECT_EQ(w.text, expected[i].text) << "range " << i;
    EXPECT_EQ(w.byte_offset, expected[i].byte_offset) << "range " << i;
    EXPECT_EQ(w.rune_offset, expected[i].rune_offset) << "range " << i;
    EXPECT_EQ(w.rune_length, expected[i].rune_length) << "range " << i;
  }

  std::vector<std::string> strs = {"a", "b", "c", "d", "e", "f"};
  // GetStringsFromWords replaces the six stale strings instead of appending to them.
  GetStringsFromWords(words, strs);
  EXPECT_EQ(strs, (std::vector<std::string>{"kept", "x", "\xE4\xBD\xA0", expected[2].text}));
  strs.clear();
  // Default-constructed words give empty strings.
  GetStringsFromWords(std::vector<Word>(2), strs);
  EXPECT_EQ(strs, (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace vevu::segment
