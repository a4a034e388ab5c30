// libFuzzer harness for the texts pass (native/batch/texts_to_bm25.h) on any input over the small
// data set: equal to cutting, filtering and the token-list calls of BM25, whatever the threads
// and chunks, and concatenating (see fuzz/texts_checks.h).
#include <cstddef>  // size_t
#include <cstdint>  // uint8_t
#include <cstdio>   // fprintf
#include <cstdlib>  // abort
#include <string>

#include "fuzz/cut_checks.h"    // SmallJieba
#include "fuzz/texts_checks.h"  // CheckTexts

namespace fuzzing = vevu::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::QuietStderr quiet;
  try {
    fuzzing::CheckTexts(fuzzing::SmallJieba(),
                        std::string(reinterpret_cast<const char*>(data), size));
  } catch (const fuzzing::PropertyViolation& e) {
    std::fprintf(stderr, "property violated: %s\n", e.what());
    std::abort();
  }
  return 0;
}
