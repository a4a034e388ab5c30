// The `threads=` argument of the batch calls: None for every usable core, else a count of at
// least 1.
//
//   const size_t threads = ThreadsArg(threads_argument);  // before releasing the lock
//
// Requires the interpreter lock (it raises Python exceptions).
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_THREADS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_THREADS_H_

#include <pybind11/pybind11.h>

#include <cstddef>   // size_t
#include <optional>  // threads=None
#include <string>    // messages

#include "native/parallel/worker_pool.h"  // UsableCores

namespace vevu::bindings::detail {

// Returns the number of threads to use: all usable cores for None; ValueError below 1.
inline size_t ThreadsArg(const std::optional<long long>& threads) {
  if (!threads.has_value()) return parallel::UsableCores();
  if (*threads < 1) {
    throw pybind11::value_error("threads must be at least 1, not " + std::to_string(*threads));
  }
  return static_cast<size_t>(*threads);
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_THREADS_H_
