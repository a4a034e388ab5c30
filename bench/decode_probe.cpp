// The practical speed limit of a segmenter on this machine: decode UTF-8 and make one hash-map
// probe per character, nothing else.
//
//   decode_probe DICT < text    prints "<MB/s> <characters> <hits> <two-thread speed-up>"
//
// The speed is the median of seven passes, like the benchmark's own figures. The speed-up is
// that of the same loop run by two threads on the two halves of the text: how much parallelism
// the machine offers at the moment, with nothing shared between the threads.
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
#include <thread>         // the two-thread pass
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

  // Returns the median nanoseconds of seven passes of `pass`.
  const auto median_ns = [](const auto& pass) {
    std::vector<size_t> pass_ns;
    for (int round = 0; round < 7; ++round) {
      const auto start = std::chrono::steady_clock::now();
      pass();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      pass_ns.push_back(static_cast<size_t>(ns));
    }
    std::sort(pass_ns.begin(), pass_ns.end());
    return pass_ns[pass_ns.size() / 2];
  };
  // Decodes and probes bytes [begin, end); counts into `characters` and `hits` at the end (the
  // two threads' counters share a cache line).
  const auto probe = [&](size_t begin, size_t end, size_t& characters, size_t& hits) {
    size_t count = 0, found = 0;
    for (size_t i = begin; i < end;) {
      uint32_t rune = 0;
      const size_t n = Decode(bytes + i, end - i, rune);
      if (n == 0) break;
      found += first_runes.count(rune);
      ++count;
      i += n;
    }
    characters = count;
    hits = found;
  };

  size_t characters = 0, hits = 0;
  const size_t one_ns = median_ns([&] { probe(0, text.size(), characters, hits); });
  // The second half starts at a character boundary.
  size_t middle = text.size() / 2;
  while (middle < text.size() && (bytes[middle] & 0xC0) == 0x80) ++middle;
  const size_t two_ns = median_ns([&] {
    size_t c[2] = {}, h[2] = {};
    std::thread other([&] { probe(middle, text.size(), c[1], h[1]); });
    probe(0, middle, c[0], h[0]);
    other.join();
  });
  std::printf("%.1f %zu %zu %.2f\n", text.size() / 1e6 / (one_ns / 1e9), characters, hits,
              static_cast<double>(one_ns) / static_cast<double>(two_ns));
  return 0;
}
