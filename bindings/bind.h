// Registration functions that put the module's classes into a pybind11 module.
//
//   PYBIND11_MODULE(vevuvuviriv, m) {
//     vevu::bindings::BindBM25(m);
//     vevu::bindings::BindTokenizder(m);
//     vevu::bindings::BindBM25Texts(m);
//   }
#ifndef VEVUVUVIRIV_BINDINGS_BIND_H_
#define VEVUVUVIRIV_BINDINGS_BIND_H_

#include <pybind11/pybind11.h>  // pybind11::module_

namespace vevu::bindings {

// Registers the class BM25; forwards to BindBM25Impl.
void BindBM25(pybind11::module_& m);
void BindBM25Impl(pybind11::module_& m);

// Registers the segmenter classes (today Jieba); forwards to BindJieba.
void BindTokenizder(pybind11::module_& m);
void BindJieba(pybind11::module_& m);

// Adds to BM25 the methods that take a Jieba (train_texts, encode_texts); both classes must be
// registered first.
void BindBM25Texts(pybind11::module_& m);

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_BIND_H_
