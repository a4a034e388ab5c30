// The Python class BM25: its methods call the native encoder directly. Lists of str tokens are
// handed over as views of their UTF-8 texts, and string results are keyed by the caller's own
// token objects, so no token is copied into a std::string on the way in or decoded on the way
// out; the accepted arguments, overloads, errors and results are those of pybind11's standard
// conversions of std::vector<std::string> and std::map<std::string, double>.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // list <-> std::vector, std::map -> dict

#include <cstddef>      // size_t
#include <cstdint>      // int64_t token ids, uintptr_t
#include <memory>       // std::shared_ptr holder
#include <string>       // UTF-8 of non-ASCII tokens
#include <string_view>  // token views
#include <vector>       // token lists

#include "bindings/bind.h"
#include "bindings/py_str.h"  // HasSurrogate, AppendUtf8
#include "bm25/bm25.h"

namespace py = pybind11;

namespace quarn::typing::text::pybind::detail {
namespace {

// A list[str] argument: each item a str (its UTF-8 text), bytes or bytearray (its bytes), in
// order. `views[i]` is the text of `items[i]`; it points into the item itself (an ASCII str,
// bytes) or into `arena` (the UTF-8 of another str, a copy of a bytearray, which could change
// before the encoder runs). Holds a reference to every item, since a garbage collection while
// the result is built may run code that empties the argument.
struct TokenList {
  TokenList() = default;
  // Copies would release the references twice.
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;
  ~TokenList() { Release(); }

  // Drops every item; requires the interpreter lock.
  void Release() {
    for (PyObject* item : items) Py_DECREF(item);
    items.clear();
  }

  std::vector<PyObject*> items;  // owned references
  std::vector<std::string_view> views;
  std::string arena;
};

// A dict[str, float] result.
struct WeightDict {
  py::dict dict;
};

// Returns the dict of `weights`, keyed by the tokens at their positions in `tokens`: the token
// object itself for an exact str, else the strict UTF-8 decoding of its text (which raises
// UnicodeDecodeError for bytes that are not UTF-8). Inserted in the order of `weights`.
WeightDict ToDict(const TokenList& tokens, const BM25::SparsePositions& weights) {
  WeightDict result;
  for (const auto& [position, weight] : weights) {
    PyObject* const item = tokens.items[position];
    py::object key;
    if (PyUnicode_CheckExact(item)) {
      key = py::reinterpret_borrow<py::object>(item);
    } else {
      const std::string_view text = tokens.views[position];
      key = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
      if (!key) throw py::error_already_set();
    }
    const auto value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(weight));
    if (!value) throw py::error_already_set();
    if (PyDict_SetItem(result.dict.ptr(), key.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

}  // namespace
}  // namespace quarn::typing::text::pybind::detail

namespace pybind11::detail {

template <>
struct type_caster<quarn::typing::text::pybind::detail::TokenList> {
  PYBIND11_TYPE_CASTER(quarn::typing::text::pybind::detail::TokenList,
                       io_name("collections.abc.Sequence", "list") + const_name("[str]"));

  // Accepts what the list caster of std::vector<std::string> accepts: a sequence other than
  // str or bytes (and, when converting, a generator, set or dict view, read into a tuple first),
  // whose items all load as std::string would.
  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_vector(src)) return false;
    if (isinstance<sequence>(src)) return LoadItems(src);
    if (!convert) return false;
    return LoadItems(tuple(reinterpret_borrow<iterable>(src)));
  }

 private:
  bool LoadItems(handle seq) {
    const auto s = reinterpret_borrow<sequence>(seq);
    value.Release();
    value.views.clear();
    value.arena.clear();
    const size_t count = s.size();
    value.items.reserve(count);
    value.views.reserve(count);
    PyObject* const obj = seq.ptr();
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
      // Read in place: nothing here runs Python code, so the list cannot change meanwhile.
      PyObject** const items = PySequence_Fast_ITEMS(obj);
      const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(obj));
      value.arena.reserve(ArenaBound(items, n));
      for (size_t i = 0; i < n; ++i) {
        if (!LoadItem(items[i])) return false;
      }
      return true;
    }
    for (const auto& item : seq) {
      if (!LoadItem(item.ptr())) return false;
    }
    return true;
  }

  // Returns an upper bound of the arena bytes that the n items at `items` need.
  static size_t ArenaBound(PyObject* const* items, size_t n) {
    size_t bound = 0;
    for (size_t i = 0; i < n; ++i) {
      PyObject* item = items[i];
      if (PyUnicode_Check(item) && PyUnicode_IS_READY(item) && !PyUnicode_IS_ASCII(item)) {
        const int kind = PyUnicode_KIND(item);
        bound += static_cast<size_t>(PyUnicode_GET_LENGTH(item)) * (kind == 1 ? 2 : kind + 1);
      } else if (PyByteArray_Check(item)) {
        bound += static_cast<size_t>(PyByteArray_GET_SIZE(item));
      }
    }
    return bound;
  }

  // Adds the text of one item, as std::string's caster would take it: a str as UTF-8 (refused
  // when it has none), bytes and bytearray byte for byte; anything else is refused.
  bool LoadItem(PyObject* obj) {
    namespace s = quarn::typing::text::pybind;
    std::string& arena = value.arena;
    const char* const old_data = arena.data();
    const size_t offset = arena.size();
    const char* text = nullptr;  // nullptr: the bytes appended to the arena
    size_t size = 0;
    if (PyUnicode_Check(obj)) {
      if (PyUnicode_READY(obj) < 0) {
        PyErr_Clear();
        return false;
      }
      if (PyUnicode_IS_ASCII(obj)) {
        text = static_cast<const char*>(PyUnicode_DATA(obj));
        size = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
      } else {
        if (s::HasSurrogate(obj)) return false;
        s::AppendUtf8(obj, arena);
      }
    } else if (PyBytes_Check(obj)) {
      text = PyBytes_AS_STRING(obj);
      size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    } else if (PyByteArray_Check(obj)) {
      arena.append(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    } else {
      return false;
    }
    if (text == nullptr) {
      if (arena.data() != old_data) Rebase(old_data, offset);
      size = arena.size() - offset;
      text = size > 0 ? arena.data() + offset : "";  // an empty view never points at the arena
    }
    value.views.emplace_back(text, size);
    Py_INCREF(obj);
    value.items.push_back(obj);
    return true;
  }

  // Points the views into the first `size` bytes of the arena's old block at its new one.
  void Rebase(const char* old_data, size_t size) {
    const auto old_begin = reinterpret_cast<uintptr_t>(old_data);
    for (std::string_view& view : value.views) {
      const auto at = reinterpret_cast<uintptr_t>(view.data());
      if (at >= old_begin && at - old_begin < size) {
        view = std::string_view(value.arena.data() + (at - old_begin), view.size());
      }
    }
  }
};

template <>
struct type_caster<quarn::typing::text::pybind::detail::WeightDict> {
  PYBIND11_TYPE_CASTER(quarn::typing::text::pybind::detail::WeightDict,
                       io_name("collections.abc.Mapping", "dict") + const_name("[str, float]"));

  static handle cast(quarn::typing::text::pybind::detail::WeightDict weights,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return weights.dict.release();
  }
};

}  // namespace pybind11::detail

namespace quarn::typing::text::pybind {

void BindBM25Impl(py::module_& m) {
  using detail::TokenList;
  using Ids = std::vector<int64_t>;
  // Overloads are tried in registration order: string forms come first so that an empty list
  // takes the string overload.
  py::class_<BM25, std::shared_ptr<BM25>>(m, "BM25")
      .def(py::init<double, double>(), py::arg("b") = 0.75, py::arg("k1") = 1.2)
      .def("b", py::overload_cast<>(&BM25::b, py::const_))
      .def("b", py::overload_cast<double>(&BM25::b))
      .def("k1", py::overload_cast<>(&BM25::k1, py::const_))
      .def("k1", py::overload_cast<double>(&BM25::k1))
      .def("train", [](BM25& self, const TokenList& tokens) { self.train(tokens.views); })
      .def("train", py::overload_cast<const Ids&>(&BM25::train))
      .def("load", &BM25::load)
      .def("dump", &BM25::dump)
      .def("encode_document",
           [](const BM25& self, const TokenList& tokens) {
             return detail::ToDict(tokens, self.encode_document(tokens.views));
           })
      .def("encode_document", py::overload_cast<const Ids&>(&BM25::encode_document, py::const_))
      .def("encode_query",
           [](const BM25& self, const TokenList& tokens) {
             return detail::ToDict(tokens, self.encode_query(tokens.views));
           })
      .def("encode_query", py::overload_cast<const Ids&>(&BM25::encode_query, py::const_));
}

}  // namespace quarn::typing::text::pybind
