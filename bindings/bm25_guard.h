// The lock of each Python BM25 object. Batch calls (train_many, encode_documents,
// encode_queries) work on the encoder with the interpreter lock released, so the interpreter
// lock no longer serialises the calls on one encoder: without this lock, a thread could train or
// load an encoder while another thread's batch call reads it, or two batch calls could train it
// at once.
//
//   BM25Holder bm25 = MakeGuardedBM25(0.75, 1.2);     // what every factory of the class returns
//   { EncoderLock lock(*bm25, EncoderLock::Use::kRead); result = bm25->encode_query(tokens); }
//
// The Python class is registered with GuardedBM25 as its type and BM25Holder as its holder, so
// every method receives the encoder with its lock: an encoder without one cannot reach a lock.
//
// Any number of readers hold the lock together; a writer holds it alone. Build Python objects
// only after the lock is released: building them may run Python code (a garbage collection,
// a finaliser) that calls the same encoder again. Where Python code does run under the lock (a
// signal handler between the chunks of a long call), a call on the same encoder from that code
// raises RuntimeError instead of waiting for its own thread.
//
// Fork: a child made by fork() has only the forking thread, so a lock that another thread
// held at that moment would stay held in the child for ever. The child therefore gives every
// encoder a fresh lock (a pthread_atfork handler), held again only by what the forking thread
// itself held. An encoder that a writer of the parent was changing at that moment may be half
// changed in the child: every call on it there raises RuntimeError. A writer that only reads
// before its last step (EncoderLock::Use::kPrepare, then Changing()) leaves it usable, as it
// was before that call.
#ifndef VEVUVUVIRIV_BINDINGS_BM25_GUARD_H_
#define VEVUVUVIRIV_BINDINGS_BM25_GUARD_H_

#include <pthread.h>  // pthread_atfork
#include <pybind11/pybind11.h>

#include <algorithm>      // std::find_if
#include <atomic>         // the changing and torn flags
#include <memory>         // std::shared_ptr
#include <mutex>          // the registry's lock
#include <new>            // placement new of a fresh lock in a forked child
#include <shared_mutex>   // the lock
#include <stdexcept>      // std::runtime_error
#include <unordered_set>  // the registry
#include <utility>        // std::forward, std::move
#include <vector>         // this thread's holds

#include "bindings/support/gil_policy.h"  // ReleaseGil: waiting without the interpreter lock
#include "native/bm25/bm25.h"

namespace vevu::bindings {

class GuardedBM25;

namespace guard_detail {

// An encoder lock that this thread holds.
struct Hold {
  const GuardedBM25* encoder;
  bool exclusive;
};

// The encoder locks this thread holds, innermost last.
inline std::vector<Hold>& ThreadHolds() {
  thread_local std::vector<Hold> holds;
  return holds;
}

// Returns this thread's hold of `encoder`, or nullptr.
inline const Hold* FindHold(const GuardedBM25* encoder) {
  const std::vector<Hold>& holds = ThreadHolds();
  const auto it =
      std::find_if(holds.begin(), holds.end(), [&](const Hold& h) { return h.encoder == encoder; });
  return it == holds.end() ? nullptr : &*it;
}

// Every encoder alive in this process, so that a forked child can give each a fresh lock.
// Made at first use and never destroyed: encoders may outlive the module's static objects at
// exit.
struct Registry {
  std::mutex mutex;
  std::unordered_set<GuardedBM25*> encoders;
};

void AfterForkInChild();

inline Registry& Encoders() {
  static Registry* const kRegistry = [] {
    // Holding the registry's lock across fork() keeps any other thread from being halfway
    // through adding or removing an encoder at that moment.
    pthread_atfork([] { Encoders().mutex.lock(); }, [] { Encoders().mutex.unlock(); },
                   &AfterForkInChild);
    return new Registry;
  }();
  return *kRegistry;
}

}  // namespace guard_detail

// An encoder with its lock: the C++ type of the Python class BM25, made by MakeGuardedBM25 (the
// constructor and unpickling go through it).
class GuardedBM25 : public bm25::BM25 {
 public:
  using bm25::BM25::BM25;
  explicit GuardedBM25(const bm25::BM25& bm25) : bm25::BM25(bm25) {}
  explicit GuardedBM25(bm25::BM25&& bm25) : bm25::BM25(std::move(bm25)) {}

  std::shared_mutex& mutex() const { return mutex_; }

 private:
  friend class EncoderLock;
  friend void guard_detail::AfterForkInChild();

  // Adds the encoder to the registry for its lifetime.
  class Registration {
   public:
    explicit Registration(GuardedBM25* encoder) : encoder_(encoder) {
      guard_detail::Registry& registry = guard_detail::Encoders();
      const std::lock_guard<std::mutex> lock(registry.mutex);
      registry.encoders.insert(encoder_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      guard_detail::Registry& registry = guard_detail::Encoders();
      const std::lock_guard<std::mutex> lock(registry.mutex);
      registry.encoders.erase(encoder_);
    }

   private:
    GuardedBM25* const encoder_;
  };

  // In a child just made by fork(), whose only thread is the forking one: replaces the lock,
  // which threads that the child does not have may hold, by a fresh one held as `held` (this
  // thread's hold in the parent, or nullptr) says.
  void ResetAfterFork(const guard_detail::Hold* held) {
    if (changing_.load() && (held == nullptr || !held->exclusive)) torn_.store(true);
    // The old lock is abandoned, not destroyed: destroying a held lock is undefined, and
    // dropping it costs nothing (a pthread lock owns no other resource).
    new (&mutex_) std::shared_mutex();
    if (held == nullptr) {
      changing_.store(false);
    } else if (held->exclusive) {
      mutex_.lock();
    } else {
      mutex_.lock_shared();
    }
  }

  mutable std::shared_mutex mutex_;
  // A writer holds the lock and may have started changing the encoder.
  mutable std::atomic<bool> changing_{false};
  // A forked child's copy of an encoder that was being changed: its state is unknown.
  std::atomic<bool> torn_{false};
  Registration registration_{this};
};

inline void guard_detail::AfterForkInChild() {
  Registry& registry = Encoders();
  for (GuardedBM25* encoder : registry.encoders) encoder->ResetAfterFork(FindHold(encoder));
  registry.mutex.unlock();
}

// The holder of the Python class BM25, and the `self` argument of every BM25 method and any
// other BM25 argument. Taking the holder rather than a reference makes pybind11 check that the
// object was built: a blank instance (BM25.__new__(BM25), or a pickle whose state never reaches
// __setstate__) then raises RuntimeError instead of handing the method unbuilt memory. A holder
// argument would take None as an empty holder, so every BM25 argument but `self` refuses None
// (py::arg().none(false)).
using BM25Holder = std::shared_ptr<GuardedBM25>;

// The Python class BM25 as pybind11 registers it (bindings/bm25.cpp).
using BM25Class = pybind11::class_<GuardedBM25, BM25Holder>;

template <typename... Args>
BM25Holder MakeGuardedBM25(Args&&... args) {
  return std::make_shared<GuardedBM25>(std::forward<Args>(args)...);
}

// Holds an encoder's lock for its lifetime. Taken with the interpreter lock held, it waits for
// a busy encoder with the interpreter lock released, so that the batch call holding the encoder
// can take the interpreter lock back and finish. Throws std::runtime_error (RuntimeError),
// holding nothing, when this thread already holds the encoder's lock (Python code run during
// one of its calls, which would otherwise wait for ever) or when the encoder is a forked
// child's copy of one that was being changed.
class EncoderLock {
 public:
  enum class Use {
    kRead,     // shared: the call reads the encoder
    kWrite,    // exclusive: the call may change the encoder at any moment
    kPrepare,  // exclusive: the call reads the encoder until Changing(), then changes it
  };

  EncoderLock(const GuardedBM25& encoder, Use use)
      : encoder_(encoder), exclusive_(use != Use::kRead) {
    if (encoder_.torn_.load()) {
      throw std::runtime_error(
          "this BM25 was being changed by another thread when the process forked: its state "
          "is unknown in this process (make a new one, or load a model)");
    }
    if (guard_detail::FindHold(&encoder_) != nullptr) {
      throw std::runtime_error(
          "this BM25 is busy in a call on this same thread (code run during that call, such as "
          "a signal handler, called it): call it once that call returns");
    }
    std::vector<guard_detail::Hold>& holds = guard_detail::ThreadHolds();
    holds.reserve(holds.size() + 1);  // nothing below throws once the lock is taken
    std::shared_mutex& mutex = encoder_.mutex_;
    if (!(exclusive_ ? mutex.try_lock() : mutex.try_lock_shared())) {
      if (PyGILState_Check() != 0) {
        const ReleaseGil release;
        Wait();
      } else {
        Wait();
      }
    }
    holds.push_back(guard_detail::Hold{&encoder_, exclusive_});
    if (use == Use::kWrite) Changing();
  }

  // Copying would unlock twice.
  EncoderLock(const EncoderLock&) = delete;
  EncoderLock& operator=(const EncoderLock&) = delete;

  ~EncoderLock() {
    std::vector<guard_detail::Hold>& holds = guard_detail::ThreadHolds();
    holds.erase(std::find_if(holds.begin(), holds.end(),
                             [&](const guard_detail::Hold& h) { return h.encoder == &encoder_; }));
    if (exclusive_) {
      encoder_.changing_.store(false);
      encoder_.mutex_.unlock();
    } else {
      encoder_.mutex_.unlock_shared();
    }
  }

  // Says that the writer holding this lock (Use::kPrepare) starts changing the encoder.
  void Changing() const { encoder_.changing_.store(true); }

 private:
  void Wait() {
    if (exclusive_) {
      encoder_.mutex_.lock();
    } else {
      encoder_.mutex_.lock_shared();
    }
  }

  const GuardedBM25& encoder_;
  const bool exclusive_;
};

}  // namespace vevu::bindings

#endif  // VEVUVUVIRIV_BINDINGS_BM25_GUARD_H_
