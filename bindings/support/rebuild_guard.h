// Refuses to rebuild a Python object of a native class in place: `__init__` or `__setstate__`
// called again on an object that is already built raises TypeError, where pybind11 alone would
// ignore the call (it cannot replace the native object under live references to it).
//
//   py::class_<BM25, std::shared_ptr<BM25>> cls(m, "BM25");
//   cls.def(py::init(...)).def(py::pickle(...));
//   RefuseRebuilding(cls, "BM25");  // after both methods are defined
//
// The wrappers keep the originals' docstrings (their signatures included) and call them for an
// object that is not built yet (a new object, or one that pickle made with __new__), so
// construction, subclasses and unpickling work as before. Requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_SUPPORT_REBUILD_GUARD_H_
#define VEVUVUVIRIV_BINDINGS_SUPPORT_REBUILD_GUARD_H_

#include <pybind11/pybind11.h>

#include <string>  // messages

namespace vevu::bindings::detail {

// True when `self` is an instance of `cls` whose native object has been built.
inline bool IsBuilt(pybind11::handle self, pybind11::handle cls) {
  if (!pybind11::isinstance(self, cls)) return false;
  auto* const instance = reinterpret_cast<pybind11::detail::instance*>(self.ptr());
  return instance->get_value_and_holder().holder_constructed();
}

// Replaces `__init__` and `__setstate__` of `cls` (named `name` in messages) with wrappers that
// raise TypeError "<name> object is already built: ..." for a built object.
inline void RefuseRebuilding(pybind11::object cls, const char* name) {
  for (const char* method : {"__init__", "__setstate__"}) {
    pybind11::object original = cls.attr(method);
    const std::string message = std::string(name) + "." + method + "() on a " + name +
                                " that is already built: create a new " + name + " instead";
    const std::string doc = pybind11::str(original.attr("__doc__"));
    // The docstring is the original's whole, signatures and all; no signature line of its own.
    pybind11::options options;
    options.disable_function_signatures();
    // pybind11 treats a function named __init__ or __setstate__ as a constructor and skips it
    // for a built object, which is what this wrapper must see: it goes by another name.
    const std::string wrapper_name = std::string("_guarded") + method;
    cls.attr(method) = pybind11::cpp_function(
        [original, cls, message](pybind11::handle self, pybind11::args args,
                                 pybind11::kwargs kwargs) -> pybind11::object {
          if (IsBuilt(self, cls)) throw pybind11::type_error(message);
          return original(self, *args, **kwargs);
        },
        pybind11::name(wrapper_name.c_str()), pybind11::is_method(cls), pybind11::doc(doc.c_str()));
  }
}

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_SUPPORT_REBUILD_GUARD_H_
