// Spreads the chunks of one batch over pool workers and the calling thread, and hands the
// finished chunks to the calling thread in order.
//
//   std::vector<Words> cut(chunks.size());
//   OrderedParallelFor(WorkerPool::Shared(), chunks.size(), {/*helpers=*/1, /*window=*/8},
//       [&](size_t k) { cut[k] = Cut(chunks[k]); },   // on a worker or the calling thread
//       [&](size_t k) { Emit(cut[k]); cut[k] = {}; });  // on the calling thread, k = 0, 1, ...
//
// `work(k)` runs exactly once for each k in [0, count), on any thread; `consume(k)` runs on the
// calling thread, in increasing k, once work(k) has finished. While the next chunk is not done
// the calling thread does unclaimed chunks itself, so the batch finishes even when no worker
// is free (a pool of zero workers, or workers busy with other batches): the caller never waits
// for a task that has not started, only for chunks a running worker has claimed.
//
// At most `window` chunks are claimed beyond the last consumed one, which bounds the memory of
// finished but unconsumed results. Workers never wait inside a batch: one that finds the window
// full returns to the pool, and the caller posts a new helper as consuming frees room.
//
// Errors: an exception thrown by work(k) is kept and rethrown on the calling thread when chunk
// k's turn comes, before consume(k); the chunks before it have been consumed, later ones are
// abandoned. An exception from consume(k) ends the batch the same way. Either way the call
// returns only after every worker has left the batch, so work and consume may capture
// references to the caller's locals.
#ifndef VEVUVUVIRIV_NATIVE_PARALLEL_ORDERED_PARALLEL_FOR_H_
#define VEVUVUVIRIV_NATIVE_PARALLEL_ORDERED_PARALLEL_FOR_H_

#include <algorithm>           // std::min
#include <condition_variable>  // the caller waits for claimed chunks
#include <cstddef>             // size_t
#include <cstdint>             // uint8_t
#include <exception>           // std::exception_ptr
#include <functional>          // std::function
#include <memory>              // std::shared_ptr: the batch outlives late helpers
#include <mutex>               // the batch lock
#include <utility>             // std::move
#include <vector>              // per-chunk state

#include "native/parallel/wait.h"  // waits that keep the module on older C++ runtimes
#include "native/parallel/worker_pool.h"

namespace vevu::parallel {

struct ParallelLimits {
  size_t helpers;  // pool workers that may join the batch, besides the calling thread
  size_t window;   // chunks that may be claimed beyond the last consumed one; at least 1
};

namespace detail {

// The shared state of one batch. Helpers hold it through a shared pointer, so one that the
// pool starts after the batch has ended finds it closed and leaves without touching `work`.
class OrderedBatch {
 public:
  using Work = std::function<void(size_t)>;

  OrderedBatch(size_t count, size_t window, const Work& work)
      : count_(count),
        window_(std::max<size_t>(window, 1)),
        work_(work),
        done_(count, 0),
        errors_(count) {}

  // Run by a pool worker: claims and does chunks while the window allows (none once closed).
  void Help() {
    std::unique_lock<std::mutex> lock(mutex_);
    --posted_;
    ++active_;
    while (Claimable()) DoNext(lock);
    --active_;
    changed_.notify_all();
  }

  // Posts helpers until `wanted` are running or queued, if there is work for them.
  void TopUp(WorkerPool& pool, size_t wanted, const std::shared_ptr<OrderedBatch>& self) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (active_ + posted_ < wanted && Claimable()) {
      ++posted_;
      pool.Post([self] { self->Help(); });
    }
  }

  // Returns once chunk k is done, doing unclaimed chunks meanwhile; rethrows its exception.
  void AwaitChunk(size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_[k]) {
      if (Claimable()) {
        DoNext(lock);
      } else {
        Wait(changed_, lock);
      }
    }
    // Taken out of the batch, so that the exception is released on this thread, never by a
    // late helper dropping the last reference to the batch.
    if (std::exception_ptr error = std::move(errors_[k])) std::rethrow_exception(error);
  }

  // Marks chunk k consumed, which frees room in the window.
  void Consumed(size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    consumed_ = k + 1;
  }

  // Ends the batch: no helper starts on it afterwards, and this returns once the running ones
  // have left.
  void Close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    Wait(changed_, lock, [this] { return active_ == 0; });
  }

 private:
  bool Claimable() const { return !closed_ && next_ < count_ && next_ < consumed_ + window_; }

  // Claims the next chunk and does it with the lock released. Requires Claimable().
  void DoNext(std::unique_lock<std::mutex>& lock) {
    const size_t k = next_++;
    lock.unlock();
    std::exception_ptr error;
    try {
      work_(k);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    errors_[k] = error;
    done_[k] = 1;
    changed_.notify_all();
  }

  const size_t count_;
  const size_t window_;
  const Work& work_;  // the caller's; valid until Close() returns
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;      // chunks below it are claimed
  size_t consumed_ = 0;  // chunks below it are consumed
  size_t active_ = 0;    // helpers inside Help()
  size_t posted_ = 0;    // helpers posted and not yet started
  bool closed_ = false;
  std::vector<uint8_t> done_;
  std::vector<std::exception_ptr> errors_;
};

// Closes the batch on every way out of OrderedParallelFor, exceptions included.
class BatchCloser {
 public:
  explicit BatchCloser(OrderedBatch& batch) : batch_(batch) {}
  BatchCloser(const BatchCloser&) = delete;
  BatchCloser& operator=(const BatchCloser&) = delete;
  ~BatchCloser() { batch_.Close(); }

 private:
  OrderedBatch& batch_;
};

}  // namespace detail

// Runs work(k) for every k in [0, count) and consume(k) on the calling thread in order of k;
// see the top of this file. Throws what work or consume threw, or std::bad_alloc.
template <class Consume>
void OrderedParallelFor(WorkerPool& pool, size_t count, ParallelLimits limits,
                        const std::function<void(size_t)>& work, Consume&& consume) {
  if (count == 0) return;
  const size_t wanted = std::min(limits.helpers, pool.Size());
  auto batch = std::make_shared<detail::OrderedBatch>(count, limits.window, work);
  detail::BatchCloser closer(*batch);
  for (size_t k = 0; k < count; ++k) {
    batch->TopUp(pool, wanted, batch);
    batch->AwaitChunk(k);
    consume(k);
    batch->Consumed(k);
  }
}

}  // namespace vevu::parallel

#endif  // VEVUVUVIRIV_NATIVE_PARALLEL_ORDERED_PARALLEL_FOR_H_
