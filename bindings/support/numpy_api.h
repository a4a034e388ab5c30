// numpy's C API for this module, loaded at the first call that makes or reads an array rather
// than when the module is imported: importing numpy takes longer than everything else a short
// command does, and most commands never touch an array.
//
//   PYBIND11_MODULE(name, m) { GuardNumpyApiAtExit(); ... }
//   NumpyApi();                                   // before any pybind11 array call
//   pybind11::array_t<double> scores(shape);
//
// pybind11 loads the API at its first use itself, but lets the interpreter lock go meanwhile and
// takes it back in a noexcept destructor: a daemon thread doing so once the program is exiting
// aborts the process (bindings/support/gil_policy.h). So every first use goes through
// NumpyApi(), which counts the loads under way, and GuardNumpyApiAtExit() registers an exit
// function (the interpreter calls those before it ends daemon threads) that waits for the loads
// under way to finish and closes the door behind them: a thread other than the exiting one that
// needs the API after that, and has not got it, lets the lock go and parks for good, as every
// thread asking for the lock then would. Each extension module has its own copy of pybind11's
// loader, so each module keeps its own state here (the header's inline functions are hidden in
// each module). Everything here requires the interpreter lock, which also guards the state.
#ifndef VEVUVUVIRIV_BINDINGS_SUPPORT_NUMPY_API_H_
#define VEVUVUVIRIV_BINDINGS_SUPPORT_NUMPY_API_H_

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>  // the exit function's wait
#include <thread>  // std::this_thread::sleep_for

#include "bindings/support/gil_policy.h"  // ReleaseGil, gil_detail::Park

namespace vevu::bindings::detail {

namespace numpy_api_detail {

struct State {
  bool loaded = false;              // pybind11's loader holds the API: no lock let go any more
  int loading = 0;                  // threads inside their first load
  PyThreadState* closer = nullptr;  // the exiting thread, once the exit function ran
};

inline State& Shared() {
  static State state;
  return state;
}

// Counts a load under way for its lifetime.
class Loading {
 public:
  Loading() { ++Shared().loading; }
  Loading(const Loading&) = delete;
  Loading& operator=(const Loading&) = delete;
  ~Loading() { --Shared().loading; }
};

// The exit function: waits, letting the lock go, until no load is under way; from then on only
// this thread (the one ending the interpreter, which finalizers run on) may load.
inline void CloseAtExit() {
  State& state = Shared();
  state.closer = PyThreadState_Get();
  while (state.loading > 0) {
    const ReleaseGil release;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace numpy_api_detail

// Makes pybind11's numpy calls safe to use in this module from here on: loads numpy's C API
// when this is the first use. Throws pybind11::error_already_set when numpy cannot be imported.
inline void NumpyApi() {
  numpy_api_detail::State& state = numpy_api_detail::Shared();
  if (state.loaded) return;
  if (state.closer != nullptr && state.closer != PyThreadState_Get()) {
    PyEval_SaveThread();  // never taken back: the program is ending
    gil_detail::Park();
  }
  const numpy_api_detail::Loading loading;
  (void)pybind11::dtype::of<int64_t>();
  state.loaded = true;
}

// Registers the exit function that makes the first loads safe at exit; called by the module's
// entry, once.
inline void GuardNumpyApiAtExit() {
  pybind11::module_::import("atexit").attr("register")(
      pybind11::cpp_function(&numpy_api_detail::CloseAtExit));
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_SUPPORT_NUMPY_API_H_
