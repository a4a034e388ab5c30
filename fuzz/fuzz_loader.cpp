// libFuzzer harness for one data-file loader, chosen at compile time by VEVU_FUZZ_DATA_FILE
// (kDict, kUserDict, kHmmModel, kIdf or kStopWords): the input is that file's content, the other
// four files are the small fixed ones. Every input builds a working segmenter or is refused with
// util::CheckFailure (see fuzz/loader_checks.h).
#include <cstddef>  // size_t
#include <cstdint>  // uint8_t
#include <cstdio>   // fprintf
#include <cstdlib>  // abort
#include <string>

#include "fuzz/loader_checks.h"  // CheckLoader

#ifndef VEVU_FUZZ_DATA_FILE
#error "define VEVU_FUZZ_DATA_FILE as the DataFile to fuzz, e.g. kHmmModel"
#endif

namespace fuzzing = vevu::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::QuietStderr quiet;
  static const fuzzing::TempDir dir;
  try {
    fuzzing::CheckLoader(fuzzing::DataFile::VEVU_FUZZ_DATA_FILE,
                         std::string(reinterpret_cast<const char*>(data), size), dir);
  } catch (const fuzzing::PropertyViolation& e) {
    std::fprintf(stderr, "property violated: %s\n", e.what());
    std::abort();
  }
  return 0;
}
