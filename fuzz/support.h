// What every fuzz property check shares: the exception of a broken property, a std::cerr that
// discards engine and parser messages, and the temporary folder of data files and dumped models.
//
//   fuzzing::QuietStderr quiet;  // messages go nowhere until `quiet` goes
//   fuzzing::TempDir dir;        // tests/cpp/temp_dir.h
//   detail::Require(a == b, "a differs from b");  // throws PropertyViolation when false
//
// The checks themselves: fuzz/bm25_checks.h (BM25::load), fuzz/cut_checks.h (the cuts, over
// fuzz/reference_segmenter.h) and fuzz/loader_checks.h (the data files and number reading). Each
// takes one input and throws PropertyViolation when a property fails; an input is fine when the
// operation either succeeds and every property holds, or fails with one of the exceptions its
// interface names. Memory and undefined-behaviour faults are left to the sanitizers of the
// build.
#ifndef VEVUVUVIRIV_FUZZ_SUPPORT_H_
#define VEVUVUVIRIV_FUZZ_SUPPORT_H_

#include <iostream>   // std::cerr, silenced
#include <stdexcept>  // std::logic_error
#include <streambuf>  // the discarding buffer
#include <string>     // messages

#include "tests/cpp/temp_dir.h"  // testing::TempDir

namespace vevu::fuzzing {

using testing::TempDir;

// A broken property; what() names it and the values involved.
class PropertyViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

// Throws PropertyViolation with `what` when `holds` is false.
inline void Require(bool holds, const std::string& what) {
  if (!holds) throw PropertyViolation(what);
}

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace detail

// Sends std::cerr to a discarding buffer until destroyed. Not safe for concurrent use: it swaps
// the process-wide buffer. Copying would restore it twice.
class QuietStderr {
 public:
  QuietStderr() : saved_(std::cerr.rdbuf(&null_)) {}
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr() { std::cerr.rdbuf(saved_); }

 private:
  detail::NullBuffer null_;
  std::streambuf* saved_;
};

}  // namespace vevu::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_SUPPORT_H_
