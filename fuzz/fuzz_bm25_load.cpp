// libFuzzer harness for BM25::load and for the state that unpickling restores: any bytes either
// load or fail with the exceptions load names, and fail alike as the model text of a state; a
// loaded model encodes, and dumps and loads back unchanged (see fuzz/bm25_checks.h).
#include <cstddef>  // size_t
#include <cstdint>  // uint8_t
#include <cstdio>   // fprintf
#include <cstdlib>  // abort
#include <string>

#include "fuzz/bm25_checks.h"  // CheckBm25Load

namespace fuzzing = vevu::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::QuietStderr quiet;
  static const fuzzing::TempDir dir;
  try {
    fuzzing::CheckBm25Load(std::string(reinterpret_cast<const char*>(data), size), dir);
  } catch (const fuzzing::PropertyViolation& e) {
    std::fprintf(stderr, "property violated: %s\n", e.what());
    std::abort();
  }
  return 0;
}
