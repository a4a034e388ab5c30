// Byte-string helpers of the engine: an ASCII white-space test, trimming, splitting and strtod.
//
//   std::vector<std::string> fields;
//   util::Split("x|y;z", fields, "|;");  // {"x", "y", "z"}
//   util::SplitPieces<4> pieces;
//   util::SplitViews("a 1 n", ' ', pieces);  // the same rules, as views: "a", "1", "n"
//   std::string line = " \tword\r";
//   util::Trim(line);                    // "word"
//   std::string scratch;
//   util::StrToDouble("12.5 n", scratch);     // 12.5, as strtod reads it
//
// Only the six ASCII white-space characters count as space, whatever the process locale.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_STRING_UTIL_H_
#define VEVUVUVIRIV_NATIVE_UTIL_STRING_UTIL_H_

#include <charconv>      // std::from_chars, the fast path of StrToDouble
#include <clocale>       // the decimal point strtod uses
#include <cstddef>       // size_t
#include <cstdint>       // uint32_t
#include <cstdlib>       // strtod
#include <string>        // byte strings
#include <string_view>   // pieces that point into their source
#include <system_error>  // std::errc
#include <vector>        // split results

namespace vevu::util {

// Returns true for space, tab, line feed, vertical tab, form feed and carriage return (the
// classic-locale isspace set), false for every other code, including all codes above 127.
inline bool IsSpace(uint32_t ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Removes white space (IsSpace) from both ends of `s`; bytes of 0x80 and above are never space.
inline void Trim(std::string& s) {
  size_t end = s.size();
  while (end > 0 && IsSpace(static_cast<unsigned char>(s[end - 1]))) --end;
  size_t begin = 0;
  while (begin < end && IsSpace(static_cast<unsigned char>(s[begin]))) ++begin;
  s.erase(end);
  s.erase(0, begin);
}

// Replaces `res` with the pieces of `src` between bytes that occur in `pattern`. Adjacent
// separators give empty pieces, a leading separator an empty first piece, a trailing one no
// extra piece; after `maxsplit` pieces the rest of `src`, separators included, is one more piece.
inline void Split(const std::string& src, std::vector<std::string>& res, const std::string& pattern,
                  size_t maxsplit = std::string::npos) {
  res.clear();
  if (src.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t pos = src.find_first_of(pattern, start);
    if (pos == std::string::npos || res.size() >= maxsplit) break;
    res.push_back(src.substr(start, pos - start));
    start = pos + 1;
    if (start >= src.size()) return;
  }
  res.push_back(src.substr(start));
}

// The first N pieces of a split, as views into the split text; size() counts every piece,
// including those past N that are not kept. Valid while the split text lives.
template <size_t N>
class SplitPieces {
 public:
  size_t size() const { return count_; }

  // Requires i < min(size(), N).
  std::string_view operator[](size_t i) const { return pieces_[i]; }

  void clear() { count_ = 0; }
  void push_back(std::string_view piece) {
    if (count_ < N) pieces_[count_] = piece;
    ++count_;
  }

 private:
  std::string_view pieces_[N];
  size_t count_ = 0;
};

// Split of `src` at every byte `separator` by the rules of Split (no maxsplit), into `res`
// without copying: "a  b" gives "a", "" and "b"; "a " gives only "a".
template <size_t N>
void SplitViews(std::string_view src, char separator, SplitPieces<N>& res) {
  res.clear();
  if (src.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t pos = src.find(separator, start);
    if (pos == std::string_view::npos) break;
    res.push_back(src.substr(start, pos - start));
    start = pos + 1;
    if (start >= src.size()) return;
  }
  res.push_back(src.substr(start));
}

// Returns what strtod returns for `text` (the value of its longest numeric prefix, 0 when it has
// none; leading white space skipped), using `scratch` for a NUL-terminated copy when needed.
// Plain decimal numbers ("-12.5", "3e-7", ".5") in the "." locale are read by std::from_chars,
// which rounds exactly as strtod does and is many times faster; everything else (signs other
// than a leading "-", hex, inf and nan, white space, out-of-range values, another decimal
// point) goes to strtod.
inline double StrToDouble(std::string_view text, std::string& scratch) {
  const size_t digit = !text.empty() && text[0] == '-' ? 1 : 0;
  const bool plain = digit < text.size() &&
                     ((text[digit] >= '0' && text[digit] <= '9') || text[digit] == '.') &&
                     !(text[digit] == '0' && digit + 1 < text.size() &&
                       (text[digit + 1] == 'x' || text[digit + 1] == 'X'));
  if (plain) {
    const char* point = std::localeconv()->decimal_point;
    if (point[0] == '.' && point[1] == '\0') {
      double value = 0.0;
      const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      if (result.ec == std::errc()) return value;
    }
  }
  scratch.assign(text);
  return std::strtod(scratch.c_str(), nullptr);
}

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_STRING_UTIL_H_
