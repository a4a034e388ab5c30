// The texts argument of the batch calls; see texts.h.
#include "bindings/convert/texts.h"

#include <stdexcept>  // std::length_error
#include <string>     // messages

#include "bindings/convert/sentence.h"  // CharsOf, CheckCuttable
#include "bindings/convert/str.h"       // HasSurrogate

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// Returns "texts[i]", how messages name an item. Made only for an error: most calls pass many
// short texts.
std::string ItemName(size_t i) { return "texts[" + std::to_string(i) + "]"; }

// Raises the UnicodeEncodeError that encoding the str `item`, which holds a surrogate, to UTF-8
// raises (the error of Jieba.cut), its reason naming the item: "... surrogates not allowed in
// texts[3]".
[[noreturn]] void RaiseSurrogateError(PyObject* item, size_t i) {
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(item, &size) != nullptr) {
    throw py::value_error(ItemName(i) + " has no UTF-8 form");  // HasSurrogate says it fails
  }
  const py::error_already_set original;
  PyObject* error = original.value().ptr();
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  if (PyUnicodeEncodeError_GetStart(error, &start) < 0 ||
      PyUnicodeEncodeError_GetEnd(error, &end) < 0) {
    throw py::error_already_set();
  }
  const auto reason = py::reinterpret_steal<py::object>(PyUnicodeEncodeError_GetReason(error));
  if (!reason) throw py::error_already_set();
  const py::str named = py::str("{} in {}").format(reason, ItemName(i));
  const auto renamed = py::reinterpret_steal<py::object>(PyObject_CallFunction(
      PyExc_UnicodeEncodeError, "sOnnO", "utf-8", item, start, end, named.ptr()));
  if (!renamed) throw py::error_already_set();
  PyErr_SetObject(PyExc_UnicodeEncodeError, renamed.ptr());
  throw py::error_already_set();
}

// Returns the characters of `item`, the i-th text, once it has passed every check.
segment::CharsView Check(PyObject* item, size_t i) {
  if (!PyUnicode_Check(item)) {
    throw py::type_error(ItemName(i) + " must be str, not " + Py_TYPE(item)->tp_name);
  }
  if (PyUnicode_READY(item) < 0) throw py::error_already_set();
  if (HasSurrogate(item)) RaiseSurrogateError(item, i);
  try {
    CheckCuttable(item);
  } catch (const std::length_error& error) {
    throw py::value_error(ItemName(i) + ": " + error.what());
  }
  return CharsOf(item);
}

}  // namespace

Texts::Texts(py::handle texts) {
  PyObject* const sequence = texts.ptr();
  if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || PyByteArray_Check(sequence) ||
      !PySequence_Check(sequence)) {
    throw py::type_error(std::string("texts must be a sequence of str, not ") +
                         Py_TYPE(sequence)->tp_name);
  }
  items_ = py::reinterpret_steal<py::tuple>(PySequence_Tuple(sequence));
  if (!items_) throw py::error_already_set();
  const auto count = static_cast<size_t>(PyTuple_GET_SIZE(items_.ptr()));
  views_.reserve(count);
  for (size_t i = 0; i < count; ++i) views_.push_back(Check(Item(i), i));
}

}  // namespace vevu::bindings::detail
