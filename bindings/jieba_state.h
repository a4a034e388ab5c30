// Building the facade of a Python Jieba from its five data paths, and the state that pickle and
// copy carry: the same five paths, the default data named by reference.
//
//   JiebaHolder jieba = MakeJieba(JiebaSource{{dict, hmm, user, idf, stop}});
//   pybind11::tuple state = GetJiebaState(SourceOf(jieba));  // (1, path or None, ... x5)
//   JiebaHolder again = SetJiebaState(state);                 // reads the five files again
//
// A path that is the installed default data's file for its argument (vevuvuviriv_data's
// default_paths()) is stored as None and resolved again where the state is loaded, so a pickle
// travels to another machine or environment with the package installed; every other path is
// stored exactly as given (a str, or bytes when it is not UTF-8). A state from an untrusted
// pickle can name files and nothing else: its items are checked for type before anything is
// imported or read. Everything here requires the interpreter lock.
#ifndef VEVUVUVIRIV_BINDINGS_JIEBA_STATE_H_
#define VEVUVUVIRIV_BINDINGS_JIEBA_STATE_H_

#include <pybind11/pybind11.h>

#include <array>   // the five paths
#include <memory>  // std::shared_ptr
#include <string>  // paths
#include <vector>  // log lines

#include "native/segment/jieba.h"  // segment::Jieba

namespace vevu::bindings::detail {

// The holder of the Python class Jieba, and the `self` argument of every Jieba method and the
// `jieba` argument of BM25's texts methods. Taking the holder rather than a reference makes
// pybind11 check that the object was built: a blank instance (Jieba.__new__(Jieba), or a pickle
// whose state never reaches __setstate__) then raises RuntimeError instead of handing the method
// unbuilt memory. A holder argument would take None as an empty holder, so every Jieba argument
// but `self` refuses None (py::arg().none(false)). Its deleter is the JiebaSource below.
using JiebaHolder = std::shared_ptr<segment::Jieba>;

// The pybind11 class of Jieba (bindings/jieba.cpp): the facade, held by JiebaHolder.
using JiebaClass = pybind11::class_<segment::Jieba, JiebaHolder>;

// The five paths a facade was built from, in constructor order, as UTF-8 bytes. It is the
// deleter of the facade's holder, so that std::get_deleter finds the paths again from the
// holder alone while the facade itself stays the engine's own class.
struct JiebaSource {
  static constexpr const char* kNames[] = {"dict_path", "hmm_path", "user_dict_path", "idf_path",
                                           "stop_word_path"};
  std::array<std::string, 5> paths;

  void operator()(segment::Jieba* jieba) const { std::default_delete<segment::Jieba>()(jieba); }
};

// Builds the facade from `source`, which its holder keeps. Raises ValueError for a path holding
// a NUL byte (it would name a different file); throws util::OpenFailure when a file cannot be
// opened and util::CheckFailure for a malformed one, which reach Python as OSError
// (FileNotFoundError, IsADirectoryError, ...) and ValueError (convert/errors.h). A facade that
// fails to build is destroyed member by member and never returned. The engine's log lines (skipped
// dictionary lines, the FATAL line of a refused file) go to standard error, or, when `log` is
// given, into it (one line each, without its line feed; also when building fails). A non-empty
// `cache_dir` names the folder of data images (native/segment/jieba_image.h): the data is read
// from its image there when one matches the files, and its image written there after a parse.
JiebaHolder MakeJieba(JiebaSource source, std::vector<std::string>* log = nullptr,
                      const std::string& cache_dir = "");

// Returns the source kept by `jieba`'s holder; throws std::logic_error for a facade not made by
// MakeJieba.
const JiebaSource& SourceOf(const JiebaHolder& jieba);

// Returns the state (1, dict_path, hmm_path, user_dict_path, idf_path, stop_word_path) of
// `source`, with None for a path that is the default data's file for its argument (an empty
// user_dict_path stays ""). Without the package vevuvuviriv_data or its data, no path is.
pybind11::tuple GetJiebaState(const JiebaSource& source);

// Rebuilds the facade of `state`, resolving None through vevuvuviriv_data's default_paths().
// A state naming the default dictionary is read through the data images in
// vevuvuviriv_data.cache_dir() (created there when missing). Raises ValueError for a tuple of other
// length or version or a None user_dict_path, TypeError for a path that is not str, bytes or None,
// both before anything is imported or read; then ImportError without the package vevuvuviriv_data,
// and what MakeJieba raises.
JiebaHolder SetJiebaState(const pybind11::tuple& state);

}  // namespace vevu::bindings::detail

#endif  // VEVUVUVIRIV_BINDINGS_JIEBA_STATE_H_
