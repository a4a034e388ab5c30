// The practical speed limit of a segmenter on this machine: decode UTF-8 and make one hash-map
// probe per character, nothing else.
//
//   decode_probe DICT < text    prints "<MB/s> <characters> <hits>"
//
// The speed is the median of seven passes, like the benchmark's own figures.
//
// The probe set holds the first character of every dictionary word, so the loop touches the
// same kind of table a real segmenter consults once per character.
#include <algorithm>  // std::sort of the pass times
#include <chrono>     // timing
#include <cstdint>    // uint32_t code points
#include <cstdio>     // printf
#include <fstream>    // the dictionary
#include <iostream>   // the text on standard input
#include <iterator>   // istreambuf_iterator
#include <string>
#include <unordered_set>  // the probe table
#include <vector>         // pass times

namespace {

// Decodes one code point at `p` (lenient: continuation bytes are not checked); returns its
// byte length, or 0 at a byte that cannot start a sequence or a truncated tail.
size_t Decode(const unsigned char* p, size_t left, uint32_t& rune) {
  const unsigned char b = p[0];
  if (b < 0x80) return rune = b, 1;
  if (b < 0xE0 && left >= 2) return rune = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2;
  if (b < 0xF0 && left >= 3)
    return rune = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), 3;
  if (b < 0xF8 && left >= 4) {
    rune = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_probe DICT < text\n");
    return 2;
  }
  std::unordered_set<uint32_t> first_runes;
  std::ifstream dict(argv[1]);
  for (std::string line; std::getline(dict, line);) {
    uint32_t rune = 0;
    if (!line.empty() &&
        Decode(reinterpret_cast<const unsigned char*>(line.data()), line.size(), rune)) {
      first_runes.insert(rune);
    }
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());

  std::vector<size_t> pass_ns;
  size_t characters = 0, hits = 0;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    characters = hits = 0;
    for (size_t i = 0; i < text.size();) {
      uint32_t rune = 0;
      const size_t n = Decode(bytes + i, text.size() - i, rune);
      if (n == 0) break;
      hits += first_runes.count(rune);
      ++characters;
      i += n;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    pass_ns.push_back(static_cast<size_t>(ns));
  }
  std::sort(pass_ns.begin(), pass_ns.end());
  const size_t median_ns = pass_ns[pass_ns.size() / 2];
  std::printf("%.1f %zu %zu\n", text.size() / 1e6 / (median_ns / 1e9), characters, hits);
  return 0;
}
