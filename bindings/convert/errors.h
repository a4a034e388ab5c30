// Native failures and reports turned into Python, in one place. The engine and the encoder carry
// what went wrong as data (util::OpenFailure holds the path and errno, util::CheckFailure the
// FATAL line's message, BM25::load and the Jieba constructor collect their reports and log lines
// as strings); this file decides once what Python sees of them.
//
//   PYBIND11_MODULE(vevuvuviriv, m) { MapNativeErrors(); ... }   // once, for the whole module
//   ReportInto(log, [&](std::vector<std::string>& lines) { return Build(&lines); });
//   Raise(PyExc_ValueError, message);       // a message whose bytes need not be UTF-8
//
// The mapping, for any call of the module that lets a native exception out:
//   util::OpenFailure  -> the OSError subclass of its errno (FileNotFoundError for ENOENT,
//                           IsADirectoryError for EISDIR, OSError for 0), its message as the
//                           text and its path as filename;
//   util::CheckFailure -> ValueError with its message (a malformed data file);
// any other exception keeps pybind11's own mapping (std::runtime_error -> RuntimeError,
// std::overflow_error -> OverflowError, std::length_error -> ValueError, ...). Messages and paths
// are bytes: what is not UTF-8 in a message shows as backslash escapes, a path decodes as
// os.fsdecode would. Everything here requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_ERRORS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_ERRORS_H_

#include <pybind11/pybind11.h>

#include <exception>    // std::exception_ptr: a failed step still hands its lines over
#include <optional>     // the result of a step, until its lines are handed over
#include <string>       // messages
#include <type_traits>  // std::is_void_v
#include <utility>      // std::move
#include <vector>       // lines

namespace vevu::bindings::detail {

// Registers the mapping above for the calls of this module only (a module-local translator:
// other extensions in the process keep theirs). Call once, when the module is made.
void MapNativeErrors();

// Returns `bytes` as a Python str, what is not UTF-8 shown as backslash escapes.
pybind11::str MessageText(const std::string& bytes);

// Raises `type` with `message` (as MessageText makes it) as its one argument.
[[noreturn]] void Raise(PyObject* type, const std::string& message);

// Appends each line to the Python list `list` as a str (as MessageText makes it), in order.
void AppendLines(pybind11::handle list, const std::vector<std::string>& lines);

// Returns `run(lines)` for a native step that collects its reports or log lines into `lines`
// instead of writing them to standard error, after appending those lines to the Python list
// `list`; when the step throws, the lines it collected go to the list first, then the exception
// propagates. `run` is called with the interpreter lock held (it may release it) and should
// release any lock of its own before it returns, as the lines are handed over after it.
template <class Run>
auto ReportInto(pybind11::handle list, Run&& run) {
  std::vector<std::string> lines;
  std::exception_ptr failure;
  using Result = decltype(run(lines));
  if constexpr (std::is_void_v<Result>) {
    try {
      run(lines);
    } catch (...) {
      failure = std::current_exception();
    }
    AppendLines(list, lines);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(run(lines));
    } catch (...) {
      failure = std::current_exception();
    }
    AppendLines(list, lines);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_ERRORS_H_
