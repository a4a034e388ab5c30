// libFuzzer harness for the JSON parser and writer: any bytes must parse without a memory or
// undefined-behaviour fault, and the text written for the result must read back unchanged.
#include <cstddef>    // size_t
#include <cstdint>    // uint8_t
#include <iostream>   // std::cerr, silenced
#include <stdexcept>  // the conversion exceptions the parser may throw
#include <streambuf>  // the discarding buffer
#include <string>

#include "native/json/json.h"

namespace {

namespace json = vevu::json;

// Discards everything and counts the bytes, so that the harness can tell whether the parser
// reported anything.
class CountingNullBuffer : public std::streambuf {
 public:
  size_t count = 0;

 protected:
  int overflow(int c) override {
    ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<size_t>(n);
    return n;
  }
};

CountingNullBuffer& Silence() {
  static CountingNullBuffer buffer;
  static std::streambuf* const previous = std::cerr.rdbuf(&buffer);
  (void)previous;
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingNullBuffer& messages = Silence();
  const std::string text(reinterpret_cast<const char*>(data), size);
  json::JSON value;
  try {
    value = json::JSON::Load(text);
  } catch (const std::invalid_argument&) {
    return 0;  // "stol" or "stod": no digits to convert
  } catch (const std::out_of_range&) {
    return 0;  // "stol" or "stod": the number does not fit
  }

  const json::JSON copy(value);
  const std::string written = copy.dump(1, "  ");
  for (const auto& member : copy.Entries()) (void)member.second.dump(0, "\t");

  // Non-finite floats are written as inf or nan, which no parser reads back.
  if (written.find("inf") != std::string::npos || written.find("nan") != std::string::npos) {
    return 0;
  }
  // A value that is a bare number only parses with something after it.
  const size_t before = messages.count;
  const json::JSON again = json::JSON::Load(written + " ");
  if (messages.count != before || again.dump(1, "  ") != written) __builtin_trap();
  return 0;
}
