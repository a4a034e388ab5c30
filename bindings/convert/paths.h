// A file path argument: str, bytes or an os.PathLike, as the bytes handed to the system.
//
//   .def("dump", [](const Holder& self, const FilePath& path) { ... path.path ... })
//
// Its signature text is "str | bytes | os.PathLike". Requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_PATHS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_PATHS_H_

#include <pybind11/pybind11.h>

#include <string>   // the path's bytes
#include <utility>  // std::move

namespace vevu::bindings::detail {

// The path's bytes: a str as UTF-8, bytes as they are, after os.fspath for a path object.
struct FilePath {
  std::string path;
};

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::FilePath> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::FilePath, const_name("str | bytes | os.PathLike"));

  // Takes what std::string's caster takes (str as UTF-8, bytes), after os.fspath for a path
  // object.
  bool load(handle src, bool convert) {
    object path = reinterpret_borrow<object>(src);
    if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr())) {
      if (!hasattr(src, "__fspath__")) return false;
      path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
      if (!path) throw error_already_set();
    }
    make_caster<std::string> text;
    if (!text.load(path, convert)) return false;
    value.path = cast_op<std::string&&>(std::move(text));
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_PATHS_H_
