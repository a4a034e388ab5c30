// Native failures and reports turned into Python; see errors.h.
#include "bindings/convert/errors.h"

#include <exception>  // std::exception_ptr, std::rethrow_exception

#include "native/util/logger.h"  // CheckFailure, OpenFailure

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// Sets the OSError subclass that matches `error` (errno; 0 for none known), with `message` as
// its text and `path` as its filename, as the pending Python error.
void SetOsError(int error, const std::string& message, const std::string& path) {
  const auto filename = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!filename) throw py::error_already_set();
  // OSError(errno, text, filename) constructs the subclass that matches errno.
  const auto exception = py::reinterpret_steal<py::object>(PyObject_CallFunction(
      PyExc_OSError, "iOO", error, MessageText(message).ptr(), filename.ptr()));
  if (!exception) throw py::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

// The module's translator: sets the Python error of the native exception `failure` when it is
// one this file maps, and rethrows it otherwise (pybind11 then tries its own mapping).
void Translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const util::OpenFailure& open) {
    SetOsError(open.Error(), open.what(), open.Path());
  } catch (const util::CheckFailure& check) {
    PyErr_SetObject(PyExc_ValueError, MessageText(check.what()).ptr());
  }
}

}  // namespace

void MapNativeErrors() { py::register_local_exception_translator(&Translate); }

py::str MessageText(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

void Raise(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, MessageText(message).ptr());
  throw py::error_already_set();
}

void AppendLines(py::handle list, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (PyList_Append(list.ptr(), MessageText(line).ptr()) != 0) throw py::error_already_set();
  }
}

}  // namespace vevu::bindings::detail
