// Prints every engine cut of every input, so that two builds of the engine can be compared byte
// for byte (bench/golden.py drives it and keeps the hash).
//
//   golden_engine DICT HMM USER_DICTS IDF STOP_WORDS < inputs
//
// Inputs are records "<byte count>\n<bytes>". For each input it prints one line per cut: a tag,
// then each word as "<text>@<byte offset>:<rune offset>+<rune length>" separated by 0x1F, with
// line feeds inside words shown as "\n"; and a line with the word graph of the input's first
// separator-free run.
#include <cstddef>   // size_t
#include <iostream>  // inputs and outputs
#include <iterator>  // istreambuf_iterator
#include <string>    // inputs and words
#include <utility>   // (word, tag) pairs
#include <vector>    // word lists

#include "native/segment/jieba.h"  // the facade and every segmenter

namespace segment = vevu::segment;

namespace {

std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

void PrintWords(const char* tag, const std::vector<segment::Word>& words) {
  std::cout << tag;
  for (const segment::Word& w : words) {
    std::cout << '\x1F' << Shown(w.text) << '@' << w.byte_offset << ':' << w.rune_offset << '+'
              << w.rune_length;
  }
  std::cout << '\n';
}

void PrintStrings(const char* tag, const std::vector<std::string>& words) {
  std::cout << tag;
  for (const std::string& w : words) std::cout << '\x1F' << Shown(w);
  std::cout << '\n';
}

std::string Text(const segment::DictUnit* unit) {
  if (unit == nullptr) return "-";
  std::string out;
  for (const segment::Rune r : unit->word) out += std::to_string(r) + ".";
  return out + "/" + unit->tag;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: golden_engine DICT HMM USER_DICTS IDF STOP_WORDS < inputs\n";
    return 2;
  }
  const segment::Jieba engine(argv[1], argv[2], argv[3], argv[4], argv[5]);
  const std::string all((std::istreambuf_iterator<char>(std::cin)),
                        std::istreambuf_iterator<char>());
  std::ios::sync_with_stdio(false);
  std::vector<segment::Word> words;
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> tagged;
  for (size_t pos = 0; pos < all.size();) {
    const size_t eol = all.find('\n', pos);
    const size_t length = std::stoul(all.substr(pos, eol - pos));
    const std::string input = all.substr(eol + 1, length);
    pos = eol + 1 + length;

    engine.GetMPSegment().Cut(input, words, segment::MAX_WORD_LENGTH);
    PrintWords("mp", words);
    engine.GetMPSegment().Cut(input, words, 3);
    PrintWords("mp3", words);
    engine.GetMPSegment().Cut(input, strings);
    PrintStrings("mps", strings);
    engine.GetHMMSegment().Cut(input, words);
    PrintWords("hmm", words);
    engine.GetMixSegment().Cut(input, words, false);
    PrintWords("mix0", words);
    engine.GetMixSegment().Cut(input, words, true);
    PrintWords("mix1", words);
    engine.GetQuerySegment().Cut(input, words, false);
    PrintWords("query0", words);
    engine.GetQuerySegment().Cut(input, words, true);
    PrintWords("query1", words);
    engine.GetFullSegment().Cut(input, words);
    PrintWords("full", words);
    engine.Cut(input, strings);
    PrintStrings("cut", strings);
    engine.CutForSearch(input, strings);
    PrintStrings("search", strings);
    engine.CutAll(input, strings);
    PrintStrings("all", strings);
    tagged.clear();
    engine.GetMixSegment().Tag(input, tagged);
    std::cout << "tag";
    for (const auto& [word, tag] : tagged) std::cout << '\x1F' << Shown(word) << '/' << tag;
    std::cout << '\n';
    tagged.clear();
    engine.GetMPSegment().Tag(input, tagged);
    std::cout << "mptag";
    for (const auto& [word, tag] : tagged) std::cout << '\x1F' << Shown(word) << '/' << tag;
    std::cout << '\n';

    // The word graph of the first separator-free run (at most 300 code points).
    segment::RuneStrArray runes;
    if (segment::DecodeRunesInString(input, runes)) {
      size_t n = 0;
      while (n < runes.size() && n < 300 && runes[n].rune != ' ' && runes[n].rune != '\n') ++n;
      std::vector<segment::Dag> dags;
      engine.GetDictTrie().Find(runes.begin(), runes.begin() + n, dags, segment::MAX_WORD_LENGTH);
      std::cout << "dag";
      for (const segment::Dag& dag : dags) {
        std::cout << '\x1F' << dag.rune.rune << '#' << dag.rune.byte_offset;
        for (const segment::DagMatch& m : dag.matches)
          std::cout << ' ' << m.first << Text(m.second);
      }
      std::cout << '\n';
      std::cout << "find";
      for (size_t i = 0; i + 1 < n; ++i) {
        std::cout << '\x1F'
                  << Text(engine.GetDictTrie().Find(runes.begin() + i, runes.begin() + i + 2));
      }
      std::cout << '\n';
    }
  }
  return 0;
}
