// Ctrl-C during long native work that runs with the interpreter lock released.
//
//   {
//     const ReleaseGil release;
//     for (const Chunk& chunk : chunks) { Work(chunk); CheckSignals(); }  // between steps
//   }
//
// CheckSignals takes the interpreter lock back (HoldGil, gil_policy.h: a thread that may not have
// it any more, the program exiting, stays here for good), runs the handlers of the signals that
// arrived since the last check (Python runs them on the main thread only: elsewhere this does
// nothing), and throws pybind11::error_already_set with the exception a handler raised
// (KeyboardInterrupt for Ctrl-C by default), which ends the work as any failure does. A handler
// runs Python code that may call anything: call this between steps, where the work's state is
// whole.
#ifndef VEVUVUVIRIV_BINDINGS_SUPPORT_CHECK_SIGNALS_H_
#define VEVUVUVIRIV_BINDINGS_SUPPORT_CHECK_SIGNALS_H_

#include <Python.h>  // PyErr_CheckSignals
#include <pybind11/pybind11.h>

#include "bindings/support/gil_policy.h"  // HoldGil

namespace vevu::bindings {

// Requires the interpreter lock released by this thread.
inline void CheckSignals() {
  const HoldGil hold;
  if (PyErr_CheckSignals() < 0) throw pybind11::error_already_set();
}

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_SUPPORT_CHECK_SIGNALS_H_
