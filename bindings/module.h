// Registration functions that put the module's classes into a pybind11 module, one per Python
// class file (bm25.cpp, jieba.cpp) and the methods that join the two (bm25_texts.cpp).
//
//   PYBIND11_MODULE(vevuvuviriv, m) {
//     vevu::bindings::BindBM25(m);
//     vevu::bindings::BindJieba(m);
//     vevu::bindings::BindBM25Texts(m);
//   }
//
// Each runs once, at import, with the interpreter lock held.
#ifndef VEVUVUVIRIV_BINDINGS_MODULE_H_
#define VEVUVUVIRIV_BINDINGS_MODULE_H_

#include <pybind11/pybind11.h>  // pybind11::module_

namespace vevu::bindings {

// Registers the class BM25 (bindings/bm25.cpp).
void BindBM25(pybind11::module_& m);

// Registers the class Jieba (bindings/jieba.cpp).
void BindJieba(pybind11::module_& m);

// Adds to BM25 the methods that take a Jieba (train_texts, encode_texts); both classes must be
// registered first.
void BindBM25Texts(pybind11::module_& m);

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_MODULE_H_
