// When a native call lets other Python threads run while it works.
//
// Releasing the interpreter lock costs about 40 ns when no other thread waits for it. When one
// does, every release wakes that thread through the kernel (a futex wake here, a wait there),
// which for a cut of a short text costs more than the overlap it buys: two threads sharing short
// cuts ran slower than one. So calls keep the lock for small inputs and release it for large
// ones; kReleaseGilFromChars is where releasing starts to pay (bench/bench_cut_batch.py's thread
// table measures both sides of it).
//
//   {
//     const ReleaseGilFor release(PyUnicode_GET_LENGTH(text));
//     ...  // native work only: no Python object is touched while the lock may be released
//   }
//
// Batch calls, which do milliseconds of work per call, release the lock unconditionally.
#ifndef VEVUVUVIRIV_BINDINGS_SUPPORT_GIL_POLICY_H_
#define VEVUVUVIRIV_BINDINGS_SUPPORT_GIL_POLICY_H_

#include <Python.h>  // PyEval_SaveThread, PyEval_RestoreThread

#include <cstddef>  // std::size_t

namespace vevu::bindings {

// Inputs of at least this many characters are worked on with the interpreter lock released.
// Two threads sharing one Jieba, cutting news text in pieces of a given length, against one
// thread (2 cores, medians of 5 rounds of 8 MB, both cuts; keeping the lock / releasing it):
// 60 characters 0.95-0.98x / 0.76-0.78x with 1.8x the CPU time, 150: 0.83-0.97x / 0.76-0.94x,
// 200: 0.86-0.91x / 1.05-1.10x with 1.2-1.3x the CPU time, 250: 1.00-1.05x / 1.01-1.11x,
// 300: 0.91-0.96x / 1.11-1.18x with 1.0-1.4x the CPU time, 600: 0.97-0.99x / 1.28-1.54x at
// about equal CPU time. Releasing starts to pay at 200-250 characters; 300 leaves a margin.
inline constexpr std::size_t kReleaseGilFromChars = 300;

// Releases the interpreter lock for its lifetime when `chars` reaches kReleaseGilFromChars,
// and does nothing otherwise. Must be constructed with the lock held, on the thread that
// destroys it.
class ReleaseGilFor {
 public:
  explicit ReleaseGilFor(std::size_t chars)
      : saved_(chars >= kReleaseGilFromChars ? PyEval_SaveThread() : nullptr) {}

  // A copy would take the lock back twice.
  ReleaseGilFor(const ReleaseGilFor&) = delete;
  ReleaseGilFor& operator=(const ReleaseGilFor&) = delete;

  ~ReleaseGilFor() {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  }

 private:
  PyThreadState* const saved_;  // this thread's state while the lock is released, else null
};

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_SUPPORT_GIL_POLICY_H_
