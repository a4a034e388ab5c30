// When a native call lets other Python threads run while it works, and how it takes the
// interpreter lock back: the module's one way to do either.
//
//   {
//     const ReleaseGil release;                  // batch calls: milliseconds of work per call
//     for (const Chunk& chunk : chunks) {
//       Work(chunk);                             // native work only: no Python object touched
//       const HoldGil hold;                      // the lock again, for a step that needs it
//       BuildResult(chunk);
//     }
//   }
//   {
//     const ReleaseGilFor release(PyUnicode_GET_LENGTH(text));  // only for long inputs
//     ...
//   }
//
// Releasing the interpreter lock costs about 40 ns when no other thread waits for it. When one
// does, every release wakes that thread through the kernel (a futex wake here, a wait there),
// which for a cut of a short text costs more than the overlap it buys: two threads sharing short
// cuts ran slower than one. So single cuts keep the lock for small inputs and release it for
// large ones; kReleaseGilFromChars is where releasing starts to pay (bench/bench_cut_batch.py's
// thread table measures both sides of it). Batch calls release it unconditionally.
//
// Taking the lock back never ends the process. CPython 3.10 ends a thread that asks for the lock
// once finalization has begun (a daemon thread still inside a native call when the program
// exits) with pthread_exit, which unwinds the thread's stack as a forced unwind: through a
// destructor, which is noexcept, that calls std::terminate (the abort at exit of
// pybind11::gil_scoped_release), and through any other frame it runs destructors and
// `catch (...)` blocks of code that is in no state to be left. So every taking back goes through
// TakeGilBack below, which catches that unwind where it starts, in the frame that asked for the
// lock, and parks the thread there for good: the thread will never run Python again, its stack
// and whatever it holds stay valid (pool workers may still be finishing its chunks), and the
// process ends when the main thread is done. CPython 3.14 does the same itself (threads asking
// for the lock during finalization hang), with the same cost: what the thread holds stays held,
// so a finalizer that waits for it (a call on an encoder that the thread was training) waits for
// good. Only CPython decides which thread must go: the
// finalizing thread itself (a finalizer that calls the module) takes the lock back as usual. A
// check of _Py_IsFinalizing() before asking would not do: finalization may begin while the
// thread waits for the lock (the main thread holds it then), and it holds for the finalizing
// thread too.
//
// The same ending awaits a thread inside Python code that a binding calls (Python code lets the
// lock go now and then): CPython's unwind would then run the destructors of the binding's frames
// without the lock, dropping Python references. Python code that a binding runs after its
// native work, when the program may be exiting, is called through ParkIfEnded, which parks the
// thread instead (the making of a csr_array, scipy's import included: convert/csr.cpp; the
// default data's paths asked for while a Jieba is pickled or unpickled: jieba_state.cpp).
// pybind11's one-time loading of numpy's C API lets the lock go and takes it back in a
// destructor of its own: the modules load it through NumpyApi (numpy_api.h), which an exit
// function keeps from meeting the end.
//
// pybind11::gil_scoped_release, gil_scoped_acquire, call_guard and the Py_*_ALLOW_THREADS
// macros take the lock back without this, so the bindings use none of them (the build refuses
// them: see CMakeLists.txt).
#ifndef VEVUVUVIRIV_BINDINGS_SUPPORT_GIL_POLICY_H_
#define VEVUVUVIRIV_BINDINGS_SUPPORT_GIL_POLICY_H_

#include <Python.h>  // PyEval_SaveThread, PyEval_RestoreThread, PyGILState_GetThisThreadState
#include <cxxabi.h>  // abi::__forced_unwind: the unwind of pthread_exit
#include <unistd.h>  // pause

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

namespace gil_detail {

// Blocks this thread until the process ends, without using the processor.
[[noreturn]] inline void Park() noexcept {
  for (;;) pause();
}

// Takes the interpreter lock for `state`, this thread's state, which released it; when the
// interpreter is being finalized by another thread (or is gone: `state` null), never returns.
inline void TakeGilBack(PyThreadState* state) noexcept {
  if (state == nullptr) Park();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // CPython ended this thread (pthread_exit): it let the lock go first. Leaving this handler
    // would abort the process ("exception not rethrown"); rethrowing would unwind the frames
    // above. Staying here is the one way out that ends nothing.
    Park();
  }
}

}  // namespace gil_detail

// Returns call(), a call of the C API that may run Python code (with the lock held), or parks
// the thread for good where CPython ends it during that code. No frame between this and the
// Python code may own anything: none of them is unwound.
template <class Call>
auto ParkIfEnded(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    gil_detail::Park();
  }
}

// Releases the interpreter lock for its lifetime. Must be constructed with the lock held, on the
// thread that destroys it.
class ReleaseGil {
 public:
  ReleaseGil() : ReleaseGil(true) {}

  // A copy would take the lock back twice.
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

  ~ReleaseGil() {
    if (saved_ != nullptr) gil_detail::TakeGilBack(saved_);
  }

 protected:
  explicit ReleaseGil(bool release) : saved_(release ? PyEval_SaveThread() : nullptr) {}

 private:
  PyThreadState* const saved_;  // this thread's state while the lock is released, else null
};

// Releases the interpreter lock for its lifetime when `chars` reaches kReleaseGilFromChars, and
// does nothing otherwise. Same requirements as ReleaseGil.
class ReleaseGilFor : public ReleaseGil {
 public:
  explicit ReleaseGilFor(std::size_t chars) : ReleaseGil(chars >= kReleaseGilFromChars) {}
};

// Holds the interpreter lock for its lifetime, on a thread of the interpreter that released it
// (inside a ReleaseGil's scope).
class HoldGil {
 public:
  HoldGil() { gil_detail::TakeGilBack(PyGILState_GetThisThreadState()); }

  // A copy would release the lock twice.
  HoldGil(const HoldGil&) = delete;
  HoldGil& operator=(const HoldGil&) = delete;

  ~HoldGil() { PyEval_SaveThread(); }
};

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_SUPPORT_GIL_POLICY_H_
