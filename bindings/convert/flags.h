// A bool keyword argument that refuses None: pybind11's bool conversion takes None as False, so
// drop_whitespace=None would quietly mean "keep whitespace". Its signature text stays "bool".
//
//   .def("f", [](const FlagArg& bigrams) { const bool on = Flag(bigrams, "bigrams"); ... },
//        py::kw_only(), py::arg("bigrams") = false)
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_FLAGS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_FLAGS_H_

#include <pybind11/pybind11.h>  // handle, type_caster

#include <string>  // messages

namespace vevu::bindings::detail {

// The argument as given; Flag converts it.
struct FlagArg {
  pybind11::handle handle;
};

// Returns the truth value of `arg` as pybind11's bool conversion gives it (True, False, and
// what has a truth value of its own, such as 0 and 1); raises TypeError "<name> must be a bool,
// not <type>" for None and for what that conversion refuses. Requires the interpreter lock.
inline bool Flag(const FlagArg& arg, const char* name) {
  pybind11::detail::make_caster<bool> caster;
  if (arg.handle.is_none() || !caster.load(arg.handle, true)) {
    throw pybind11::type_error(std::string(name) + " must be a bool, not " +
                               Py_TYPE(arg.handle.ptr())->tp_name);
  }
  return pybind11::detail::cast_op<bool>(caster);
}

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::FlagArg> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::FlagArg, const_name("bool"));
  bool load(handle src, bool /*convert*/) {
    value.handle = src;
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_FLAGS_H_
