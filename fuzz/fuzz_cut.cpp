// libFuzzer harness for the segmenter's cuts on arbitrary bytes over the small fixed data set:
// the mixed cut tiles the input, the search cut holds it in order, undecodable input gives no
// words, and the input's lines cut as a batch on worker threads get the words of their own cuts
// (see fuzz/cut_checks.h).
#include <cstddef>  // size_t
#include <cstdint>  // uint8_t
#include <cstdio>   // fprintf
#include <cstdlib>  // abort
#include <string>

#include "fuzz/cut_checks.h"  // CheckCut, CheckCutInChunks, SmallJieba

namespace fuzzing = vevu::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::QuietStderr quiet;
  try {
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzzing::CheckCut(fuzzing::SmallJieba(), input);
    fuzzing::CheckCutInChunks(fuzzing::SmallJieba(), input);
  } catch (const fuzzing::PropertyViolation& e) {
    std::fprintf(stderr, "property violated: %s\n", e.what());
    std::abort();
  }
  return 0;
}
