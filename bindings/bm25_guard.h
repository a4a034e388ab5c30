// The lock of each Python BM25 object. Batch calls (train_many, encode_documents,
// encode_queries) work on the encoder with the interpreter lock released, so the interpreter
// lock no longer serialises the calls on one encoder: without this lock, a thread could train or
// load an encoder while another thread's batch call reads it, or two batch calls could train it
// at once.
//
//   auto bm25 = MakeGuardedBM25(0.75, 1.2);           // what every factory of the class returns
//   { EncoderLock lock(*bm25, EncoderLock::Use::kRead); result = bm25->encode_query(tokens); }
//
// Any number of readers hold the lock together; a writer holds it alone. Build Python objects
// only after the lock is released: building them may run Python code (a garbage collection,
// a finaliser) that calls the same encoder again.
#ifndef VEVUVUVIRIV_BINDINGS_BM25_GUARD_H_
#define VEVUVUVIRIV_BINDINGS_BM25_GUARD_H_

#include <pybind11/pybind11.h>  // gil_scoped_release

#include <memory>        // std::shared_ptr
#include <shared_mutex>  // the lock
#include <utility>       // std::forward, std::move

#include "bm25/bm25.h"

namespace quarn::typing::text::pybind {

// An encoder with its lock. Every BM25 that Python sees is one of these, made by
// MakeGuardedBM25 (the constructor and unpickling go through it).
class GuardedBM25 : public BM25 {
 public:
  using BM25::BM25;
  explicit GuardedBM25(const BM25& bm25) : BM25(bm25) {}
  explicit GuardedBM25(BM25&& bm25) : BM25(std::move(bm25)) {}

  std::shared_mutex& mutex() const { return mutex_; }

 private:
  mutable std::shared_mutex mutex_;
};

// The `self` argument of every BM25 method, and any other BM25 argument. Taking the holder
// rather than a reference makes pybind11 check that the object was built: a blank instance
// (BM25.__new__(BM25), or a pickle whose state never reaches __setstate__) then raises
// RuntimeError instead of handing the method unbuilt memory. A holder argument would take None
// as an empty holder, so every BM25 argument but `self` refuses None (py::arg().none(false)).
using BM25Holder = std::shared_ptr<BM25>;

template <typename... Args>
std::shared_ptr<BM25> MakeGuardedBM25(Args&&... args) {
  return std::make_shared<GuardedBM25>(std::forward<Args>(args)...);
}

// Holds an encoder's lock for its lifetime. Taken with the interpreter lock held, it waits for
// a busy encoder with the interpreter lock released, so that the batch call holding the encoder
// can take the interpreter lock back and finish.
class EncoderLock {
 public:
  enum class Use { kRead, kWrite };

  EncoderLock(const BM25& bm25, Use use)
      : mutex_(static_cast<const GuardedBM25&>(bm25).mutex()), use_(use) {
    if (use_ == Use::kRead ? mutex_.try_lock_shared() : mutex_.try_lock()) return;
    if (PyGILState_Check() != 0) {
      pybind11::gil_scoped_release release;
      Wait();
    } else {
      Wait();
    }
  }

  // Copying would unlock twice.
  EncoderLock(const EncoderLock&) = delete;
  EncoderLock& operator=(const EncoderLock&) = delete;

  ~EncoderLock() {
    if (use_ == Use::kRead) {
      mutex_.unlock_shared();
    } else {
      mutex_.unlock();
    }
  }

 private:
  void Wait() {
    if (use_ == Use::kRead) {
      mutex_.lock_shared();
    } else {
      mutex_.lock();
    }
  }

  std::shared_mutex& mutex_;
  Use use_;
};

}  // namespace quarn::typing::text::pybind

#endif  // VEVUVUVIRIV_BINDINGS_BM25_GUARD_H_
