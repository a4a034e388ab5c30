// The Python state of a BM25 (what pickle and copy carry) and its repr.
//
//   py::tuple state = GetState(bm25);                  // (1, model bytes, b, k1, average, total)
//   py::tuple reduced = Reduce(self);                  // what pickle and copy call
//   auto [again, attributes] = SetState(state);        // the same encoder, exactly
//
// An instance of a Python subclass with attributes of its own adds its __dict__ as a seventh
// item, which unpickling restores.
// The state is the model text that `dumps` writes (mode, document count, token table) plus the
// scalars at full precision: b, k1, the average document length and the length total. A state
// from an untrusted pickle is trusted no more than a model file: its text must load completely.
// Everything here requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_BM25_STATE_H_
#define VEVUVUVIRIV_BINDINGS_BM25_STATE_H_

#include <pybind11/pybind11.h>

#include <string>   // the repr
#include <utility>  // std::pair

#include "bindings/bm25_guard.h"  // GuardedBM25, BM25Holder

namespace vevu::bindings::detail {

// Returns the state tuple of `bm25`, read under its read lock.
pybind11::tuple GetState(const GuardedBM25& bm25);

// Returns the state of the Python object `self`: GetState of its encoder, and its __dict__ as a
// seventh item when it has a non-empty one (a subclass's attributes).
pybind11::tuple GetStateOf(pybind11::handle self);

// Returns (copyreg.__newobj__, (type(self),), GetStateOf(self)): what pickling and copying use
// under every protocol. Without it, protocols 0 and 1 go through copyreg._reduce_ex, which calls
// pybind11's base type with the object and ends the process.
pybind11::tuple Reduce(pybind11::handle self);

// Returns the encoder of `state` and the attributes to give its object (an empty dict for a
// state of 6 items). Throws pybind11::type_error or pybind11::value_error for a tuple that is
// not a state of this format, and what BM25::from_exact_state throws for its model and scalars.
std::pair<BM25Holder, pybind11::dict> SetState(const pybind11::tuple& state);

// Returns "<vevuvuviriv.BM25 frequency='occurrences' b=0.75 k1=1.2 doc_count=2 vocabulary=3>"
// for `self` (with its own module and class name for a subclass).
std::string Repr(pybind11::handle self);

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_BM25_STATE_H_
