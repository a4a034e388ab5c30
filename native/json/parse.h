// The lenient parser of JSON text: JSON::Load never throws for syntax; it reports each problem
// (on std::cerr, or into ParseOptions::reports) and returns a fallback value. Number conversions
// may throw std::invalid_argument or std::out_of_range.
//
//   json::JSON back = json::JSON::Load("{\"a\" : [1, 2.5]}");
//
// Stateless between calls: any number of calls may run at once.
#ifndef VEVUVUVIRIV_NATIVE_JSON_PARSE_H_
#define VEVUVUVIRIV_NATIVE_JSON_PARSE_H_

#include <cmath>     // std::pow for exponents
#include <cstddef>   // std::size_t
#include <cstdint>   // std::int64_t, std::uint32_t
#include <iostream>  // std::cerr for parser messages
#include <string>    // std::stol, std::stod
#include <vector>    // collected reports

#include "native/json/value.h"
#include "native/util/utf8.h"  // AppendUtf8 of \u escapes, WellFormedUtf8Length of reports

namespace vevu::json {

// How JSON::Load reads beyond its fixed rules. The defaults give the plain behaviour: reports on
// std::cerr, \u escapes kept as their six characters. The pointers are borrowed for the call.
struct ParseOptions {
  // Decodes each \uXXXX escape of a string into the UTF-8 of its code point, a high and a low
  // surrogate escape in a row into the one code point they stand for. A surrogate escape
  // without its partner is a syntax problem: it is reported ("ERROR: String: Lone surrogate in
  // unicode escape, found '\ud800'"), kept as its six characters, and the string that holds it
  // is recorded in `lone_surrogates`.
  bool decode_unicode_escapes = false;
  // When set, each report is appended as one string instead of being written on std::cerr:
  // the line without its line feed, each control byte of it (below 0x20, and 0x7F) and each
  // byte outside well-formed UTF-8 written as \xNN, so that a report is one line of UTF-8.
  std::vector<std::string>* reports = nullptr;
  // When set (and decoding), receives every string value that holds a lone surrogate escape, as
  // the value holds it.
  std::vector<std::string>* lone_surrogates = nullptr;
};

namespace detail {

// Deepest nesting of arrays and objects that the parser accepts.
constexpr std::size_t kMaxDepth = 512;

// Parser state beyond the offset: the current nesting depth and whether the limit was hit, in
// which case every open rule returns at once and Load yields Null.
struct ParseState {
  std::size_t depth = 0;
  bool too_deep = false;
  const ParseOptions* options = nullptr;  // nullptr: the defaults
};

// Whitespace as isspace sees it in the POSIX locale, independent of the process locale.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool IsNumberEnd(char c) { return IsSpace(c) || c == ',' || c == ']' || c == '}'; }

// The text's byte at `offset`; the zero byte at and (defensively) beyond the end.
inline char At(const std::string& text, std::size_t offset) {
  return offset < text.size() ? text[offset] : '\0';
}

// The value of the four hex digits at `offset` (which the caller has checked).
inline std::uint32_t HexValue(const std::string& text, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[offset + i];
    const std::uint32_t digit = IsDigit(c)               ? static_cast<std::uint32_t>(c - '0')
                                : (c >= 'a' && c <= 'f') ? static_cast<std::uint32_t>(c - 'a' + 10)
                                                         : static_cast<std::uint32_t>(c - 'A' + 10);
    value = value << 4 | digit;
  }
  return value;
}

inline bool IsHighSurrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
inline bool IsLowSurrogate(std::uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

// True when the text at `offset` is a \u escape of a low surrogate.
inline bool LowSurrogateAt(const std::string& text, std::size_t offset) {
  if (At(text, offset) != '\\' || At(text, offset + 1) != 'u') return false;
  for (std::size_t i = 2; i < 6; ++i) {
    if (!IsHexDigit(At(text, offset + i))) return false;
  }
  return IsLowSurrogate(HexValue(text, offset + 2));
}

inline void SkipSpace(const std::string& text, std::size_t& offset) {
  while (offset < text.size() && IsSpace(text[offset])) ++offset;
}

// Returns `line` with each control byte (below 0x20, and 0x7F) and each byte that is not part
// of well-formed UTF-8 written as \xNN: a report that fits in one line of UTF-8 text.
inline std::string Visible(const std::string& line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    const std::size_t length = util::WellFormedUtf8Length(
        reinterpret_cast<const unsigned char*>(line.data()) + i, line.size() - i);
    if (length > 0 && c >= 0x20 && c != 0x7F) {
      out.append(line, i, length);
      i += length;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    ++i;
  }
  return out;
}

// Reports one parser message: `message`, the quoted bytes, then "'" (and a line feed on
// std::cerr), in one insertion; or appends it to the caller's reports.
inline void Report(const ParseState& state, const char* message, const std::string& found) {
  std::string line = message;
  line += found;
  line += '\'';
  if (state.options != nullptr && state.options->reports != nullptr) {
    state.options->reports->push_back(Visible(line));
    return;
  }
  line += '\n';
  std::cerr << line;
}

inline void Report(const ParseState& state, const char* message, char found) {
  Report(state, message, std::string(1, found));
}

// Moves one past the byte at `offset`, but never beyond the end of the text.
inline void StepPast(const std::string& text, std::size_t& offset) {
  if (offset < text.size()) ++offset;
}

JSON parse_next(const std::string& text, std::size_t& offset, ParseState& state);

// Requires At(text, offset) == '['.
inline JSON parse_array(const std::string& text, std::size_t& offset, ParseState& state) {
  JSON result = Array();
  ++offset;
  SkipSpace(text, offset);
  if (At(text, offset) == ']') {
    ++offset;
    return result;
  }
  for (std::uint32_t index = 0;; ++index) {
    JSON element = parse_next(text, offset, state);
    if (state.too_deep) return JSON();
    result[index] = std::move(element);
    SkipSpace(text, offset);
    char c = At(text, offset);
    if (c == ',') {
      ++offset;
      continue;
    }
    if (c == ']') {
      ++offset;
      return result;
    }
    Report(state, "ERROR: Array: Expected ',' or ']', found '", c);
    return Array();
  }
}

// Requires At(text, offset) == '{'.
inline JSON parse_object(const std::string& text, std::size_t& offset, ParseState& state) {
  JSON result = Object();
  ++offset;
  SkipSpace(text, offset);
  if (At(text, offset) == '}') {
    ++offset;
    return result;
  }
  for (;;) {
    JSON key = parse_next(text, offset, state);
    if (state.too_deep) return JSON();
    bool is_string = false;
    std::string name = key.AsString(is_string);
    SkipSpace(text, offset);
    char c = At(text, offset);
    if (c != ':') {
      Report(state, "Error: Object: Expected colon, found '", c);
      return result;
    }
    ++offset;
    SkipSpace(text, offset);
    JSON value = parse_next(text, offset, state);
    if (state.too_deep) return JSON();
    result[name] = std::move(value);
    SkipSpace(text, offset);
    c = At(text, offset);
    if (c == ',') {
      ++offset;
      continue;
    }
    if (c == '}') {
      ++offset;
      return result;
    }
    Report(state, "ERROR: Object: Expected comma, found '", c);
    return result;
  }
}

// Requires At(text, offset) == '"'. An unterminated string reports the zero byte and returns the
// bytes collected so far, with the offset at the end of the text.
inline JSON parse_string(const std::string& text, std::size_t& offset, const ParseState& state) {
  JSON result;
  std::string bytes;
  bool lone_surrogate = false;
  ++offset;
  for (;;) {
    if (offset >= text.size()) {
      Report(state, "ERROR: String: Expected closing quote, found '", '\0');
      result = bytes;
      return result;
    }
    char c = text[offset];
    if (c == '"') {
      ++offset;
      break;
    }
    if (c != '\\') {
      bytes += c;
      ++offset;
      continue;
    }
    ++offset;
    if (offset >= text.size()) {
      Report(state, "ERROR: String: Expected escape character, found '", '\0');
      result = bytes;
      return result;
    }
    switch (text[offset]) {
      case '"':
        bytes += '"';
        break;
      case '/':
        bytes += '/';
        break;
      case 'b':
        bytes += '\b';
        break;
      case 'f':
        bytes += '\f';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case 'u': {
        for (std::size_t i = 1; i <= 4; ++i) {
          char digit = At(text, offset + i);
          if (!IsHexDigit(digit)) {
            Report(state, "ERROR: String: Expected hex character in unicode escape, found '",
                   digit);
            result = std::string();
            return result;
          }
        }
        if (state.options == nullptr || !state.options->decode_unicode_escapes) {
          // Kept undecoded: a backslash, 'u' and the four hex digits.
          bytes.append(text, offset - 1, 6);
          offset += 4;
          break;
        }
        std::uint32_t code = HexValue(text, offset + 1);
        offset += 4;
        if (IsLowSurrogate(code) || (IsHighSurrogate(code) && !LowSurrogateAt(text, offset + 1))) {
          Report(state, "ERROR: String: Lone surrogate in unicode escape, found '",
                 text.substr(offset - 5, 6));
          bytes.append(text, offset - 5, 6);
          lone_surrogate = true;
          break;
        }
        if (IsHighSurrogate(code)) {
          code = 0x10000 + ((code - 0xD800) << 10) + (HexValue(text, offset + 3) - 0xDC00);
          offset += 6;
        }
        util::AppendUtf8(code, bytes);
        break;
      }
      default:
        bytes += '\\';
        break;
    }
    ++offset;
  }
  if (lone_surrogate && state.options->lone_surrogates != nullptr) {
    state.options->lone_surrogates->push_back(bytes);
  }
  result = bytes;
  return result;
}

// Requires At(text, offset) to be a digit or '-'. On success leaves the offset on the byte that
// ended the number.
inline JSON parse_number(const std::string& text, std::size_t& offset, const ParseState& state) {
  std::string mantissa;
  bool floating = false;
  char c = At(text, offset);
  while (c == '-' || c == '.' || IsDigit(c)) {
    floating = floating || c == '.';
    mantissa += c;
    ++offset;
    c = At(text, offset);
  }
  StepPast(text, offset);
  bool has_exponent = false;
  std::string exponent;
  if (c == 'e' || c == 'E') {
    has_exponent = true;
    char sign = At(text, offset);
    if (sign == '-') {
      exponent += '-';
      ++offset;
    } else if (sign == '+') {
      ++offset;
    }
    c = At(text, offset);
    while (IsDigit(c)) {
      exponent += c;
      ++offset;
      c = At(text, offset);
    }
    StepPast(text, offset);
    if (!IsNumberEnd(c)) {
      Report(state, "ERROR: Number: Expected a number for exponent, found '", c);
      return JSON();
    }
  } else if (!IsNumberEnd(c)) {
    Report(state, "ERROR: Number: unexpected character '", c);
    return JSON();
  }
  --offset;

  JSON result;
  long power = has_exponent ? std::stol(exponent) : 0;
  if (floating) {
    result = std::stod(mantissa) * std::pow(10.0, static_cast<double>(power));
  } else if (has_exponent) {
    result = static_cast<double>(std::stol(mantissa)) * std::pow(10.0, static_cast<double>(power));
  } else {
    result = static_cast<std::int64_t>(std::stol(mantissa));
  }
  return result;
}

// Requires At(text, offset) == 't' or 'f'.
inline JSON parse_bool(const std::string& text, std::size_t& offset, const ParseState& state) {
  JSON result;
  if (text.compare(offset, 4, "true") == 0) {
    offset += 4;
    result = true;
  } else if (text.compare(offset, 5, "false") == 0) {
    offset += 5;
    result = false;
  } else {
    Report(state, "ERROR: Bool: Expected 'true' or 'false', found '", text.substr(offset, 5));
  }
  return result;
}

// Requires At(text, offset) == 'n'.
inline JSON parse_null(const std::string& text, std::size_t& offset, const ParseState& state) {
  if (text.compare(offset, 4, "null") == 0) {
    offset += 4;
  } else {
    Report(state, "ERROR: Null: Expected 'null', found '", text.substr(offset, 4));
  }
  return JSON();
}

// Skips whitespace and parses one value by its first byte. Requires offset <= text.size().
inline JSON parse_next(const std::string& text, std::size_t& offset, ParseState& state) {
  SkipSpace(text, offset);
  char c = At(text, offset);
  if (c == '{' || c == '[') {
    if (state.depth >= kMaxDepth) {
      Report(state, "ERROR: Parse: Nesting deeper than 512 levels, found '", c);
      state.too_deep = true;
      return JSON();
    }
    ++state.depth;
    JSON result = c == '{' ? parse_object(text, offset, state) : parse_array(text, offset, state);
    --state.depth;
    return result;
  }
  if (c == '"') return parse_string(text, offset, state);
  if (c == 't' || c == 'f') return parse_bool(text, offset, state);
  if (c == 'n') return parse_null(text, offset, state);
  if (c == '-' || IsDigit(c)) return parse_number(text, offset, state);
  Report(state, "ERROR: Parse: Unknown starting character '", c);
  return JSON();
}

}  // namespace detail

inline JSON JSON::Load(const std::string& text) { return Load(text, ParseOptions()); }

inline JSON JSON::Load(const std::string& text, const ParseOptions& options) {
  std::size_t offset = 0;
  detail::ParseState state;
  state.options = &options;
  JSON result = detail::parse_next(text, offset, state);
  if (state.too_deep) return JSON();
  return result;
}

}  // namespace vevu::json

#endif  // VEVUVUVIRIV_NATIVE_JSON_PARSE_H_
