// When a native call lets other Python threads run while it works.
//
// Releasing the interpreter lock costs about 40 ns when no other thread waits for it. When one
// does, every release wakes that thread through the kernel (a futex wake here, a wait there),
// which for a cut of a short text costs more than the overlap it buys: two threads sharing short
// cuts ran slower than one. So calls keep the lock for small inputs and release it for large
// ones; kReleaseGilFromChars is where releasing starts to pay (bench/bench.py's thread rows
// measure it).
//
//   {
//     const ReleaseGilFor release(PyUnicode_GET_LENGTH(text));
//     ...  // native work only: no Python object is touched while the lock may be released
//   }
//
// Batch calls, which do milliseconds of work per call, release the lock unconditionally.
#ifndef VEVUVUVIRIV_BINDINGS_GIL_POLICY_H_
#define VEVUVUVIRIV_BINDINGS_GIL_POLICY_H_

#include <pybind11/pybind11.h>  // gil_scoped_release

#include <cstddef>   // std::size_t
#include <optional>  // the release is held only above the threshold

namespace quarn::typing::text::pybind {

// Inputs of at least this many characters are worked on with the interpreter lock released.
inline constexpr std::size_t kReleaseGilFromChars = 1000;

// Releases the interpreter lock for its lifetime when `chars` reaches kReleaseGilFromChars,
// and does nothing otherwise. Must be constructed with the lock held.
class ReleaseGilFor {
 public:
  explicit ReleaseGilFor(std::size_t chars) {
    if (chars >= kReleaseGilFromChars) release_.emplace();
  }

 private:
  std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace quarn::typing::text::pybind

#endif  // VEVUVUVIRIV_BINDINGS_GIL_POLICY_H_
