// The Python state of a BM25 and its repr; see bm25_state.h.
#include "bindings/bm25_state.h"

#include <cstddef>  // size_t
#include <cstdint>  // int64_t
#include <utility>  // std::move, std::pair

#include "bindings/bm25_guard.h"

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// The first item of every state tuple; SetState accepts only an exact int equal to it, so True or
// 1.0 in its place raise ValueError.
constexpr int kStateVersion = 1;

// Requires an actual float (or float subclass) at position `i` rather than converting, so an int
// such as 1 for b raises TypeError naming `name`.
double StateFloat(const py::tuple& state, size_t i, const char* name) {
  if (!PyFloat_Check(state[i].ptr())) {
    throw py::type_error(std::string("BM25 state: ") + name + " must be a float");
  }
  return state[i].cast<double>();
}

}  // namespace

// The exact state is copied out under the read lock, and the Python tuple is built only once the
// lock's scope has ended, because building Python objects may run code that calls this same
// encoder.
py::tuple GetState(const GuardedBM25& bm25) {
  bm25::BM25::ExactState state;
  {
    const EncoderLock lock(bm25, EncoderLock::Use::kRead);
    state = bm25.exact_state();
  }
  return py::make_tuple(kStateVersion, py::bytes(state.model), state.b, state.k1,
                        state.doc_length_average, state.doc_length_total);
}

// An object without a __dict__, or with an empty one, gets the plain 6-item tuple, so a subclass
// instance without attributes pickles like a BM25.
py::tuple GetStateOf(py::handle self) {
  py::tuple state = GetState(*self.cast<BM25Holder>());
  if (!py::hasattr(self, "__dict__")) return state;
  const py::object attributes = self.attr("__dict__");
  if (py::len(attributes) == 0) return state;
  py::tuple with_attributes(state.size() + 1);
  for (size_t i = 0; i < state.size(); ++i) with_attributes[i] = state[i];
  with_attributes[state.size()] = attributes;
  return with_attributes;
}

// Unpickling calls copyreg.__newobj__, which calls type(self).__new__(type(self)), then hands the
// third item to __setstate__.
py::tuple Reduce(py::handle self) {
  const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)), GetStateOf(self));
}

// The checks run in this order: length, attributes, version, model bytes, total int, then the
// three floats. A 7-item tuple with a non-dict seventh item fails before the version is examined.
std::pair<BM25Holder, py::dict> SetState(const py::tuple& state) {
  if (state.size() != 6 && state.size() != 7) {
    throw py::value_error("BM25 state must be a tuple of 6 items (7 with attributes), not " +
                          std::to_string(state.size()));
  }
  py::dict attributes;
  if (state.size() == 7) {
    if (!PyDict_Check(state[6].ptr())) {
      throw py::type_error("BM25 state: the attributes must be a dict");
    }
    attributes = state[6].cast<py::dict>();
  }
  if (!PyLong_CheckExact(state[0].ptr()) || !py::int_(kStateVersion).equal(state[0])) {
    throw py::value_error("BM25 state: unknown version " + py::repr(state[0]).cast<std::string>());
  }
  if (!PyBytes_Check(state[1].ptr())) throw py::type_error("BM25 state: the model must be bytes");
  if (!PyLong_Check(state[5].ptr())) throw py::type_error("BM25 state: the total must be an int");
  bm25::BM25::ExactState exact;
  exact.model = state[1].cast<std::string>();
  exact.b = StateFloat(state, 2, "b");
  exact.k1 = StateFloat(state, 3, "k1");
  exact.doc_length_average = StateFloat(state, 4, "the average");
  // For an int outside the signed 64-bit range, such as 2**63, this sets `overflow` to 1 or -1
  // instead of raising.
  int overflow = 0;
  exact.doc_length_total = PyLong_AsLongLongAndOverflow(state[5].ptr(), &overflow);
  if (overflow != 0) throw py::value_error("BM25 state: the total does not fit in 64 bits");
  return {MakeGuardedBM25(bm25::BM25::from_exact_state(exact)), attributes};
}

// Copies the five values under the read lock and formats them only after it is released, for the
// same reason as GetState.
std::string Repr(py::handle self) {
  const BM25Holder holder = self.cast<BM25Holder>();
  const GuardedBM25& bm25 = *holder;
  const char* frequency = nullptr;
  double b = 0.0;
  double k1 = 0.0;
  int32_t doc_count = 0;
  size_t vocabulary = 0;
  {
    const EncoderLock lock(bm25, EncoderLock::Use::kRead);
    frequency = bm25::BM25::frequency_name(bm25.frequency());
    b = bm25.b();
    k1 = bm25.k1();
    doc_count = bm25.doc_count();
    vocabulary = bm25.doc_token_frequency().size();
  }
  const py::handle type = py::type::handle_of(self);
  // Uses the actual type of `self`, so a subclass shows its own module and qualified name.
  const auto name = py::str("{}.{}").format(type.attr("__module__"), type.attr("__qualname__"));
  return py::str("<{} frequency={!r} b={!r} k1={!r} doc_count={} vocabulary={}>")
      .format(name, frequency, b, k1, doc_count, vocabulary)
      .cast<std::string>();
}

}  // namespace vevu::bindings::detail
