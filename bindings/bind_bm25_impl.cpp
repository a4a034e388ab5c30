// The Python class BM25: declarations only; every method calls the native encoder directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // list <-> std::vector, std::map -> dict

#include <cstdint>  // int64_t token ids
#include <memory>   // std::shared_ptr holder
#include <string>
#include <vector>

#include "bindings/bind.h"
#include "bm25/bm25.h"

namespace py = pybind11;

namespace quarn::typing::text::pybind {

void BindBM25Impl(py::module_& m) {
  using Strings = std::vector<std::string>;
  using Ids = std::vector<int64_t>;
  // Overloads are tried in registration order: string forms come first so that an empty list
  // takes the string overload.
  py::class_<BM25, std::shared_ptr<BM25>>(m, "BM25")
      .def(py::init<double, double>(), py::arg("b") = 0.75, py::arg("k1") = 1.2)
      .def("b", py::overload_cast<>(&BM25::b, py::const_))
      .def("b", py::overload_cast<double>(&BM25::b))
      .def("k1", py::overload_cast<>(&BM25::k1, py::const_))
      .def("k1", py::overload_cast<double>(&BM25::k1))
      .def("train", py::overload_cast<const Strings&>(&BM25::train))
      .def("train", py::overload_cast<const Ids&>(&BM25::train))
      .def("load", &BM25::load)
      .def("dump", &BM25::dump)
      .def("encode_document", py::overload_cast<const Strings&>(&BM25::encode_document, py::const_))
      .def("encode_document", py::overload_cast<const Ids&>(&BM25::encode_document, py::const_))
      .def("encode_query", py::overload_cast<const Strings&>(&BM25::encode_query, py::const_))
      .def("encode_query", py::overload_cast<const Ids&>(&BM25::encode_query, py::const_));
}

}  // namespace quarn::typing::text::pybind
