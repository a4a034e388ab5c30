// libFuzzer harness for the loaders' number reading: util::StrToDouble must read any bytes as
// strtod does (see fuzz/loader_checks.h).
#include <cstddef>  // size_t
#include <cstdint>  // uint8_t
#include <cstdio>   // fprintf
#include <cstdlib>  // abort
#include <string>

#include "fuzz/loader_checks.h"  // CheckStrToDouble

namespace fuzzing = vevu::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    fuzzing::CheckStrToDouble(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const fuzzing::PropertyViolation& e) {
    std::fprintf(stderr, "property violated: %s\n", e.what());
    std::abort();
  }
  return 0;
}
