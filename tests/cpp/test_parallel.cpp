// The worker pool and OrderedParallelFor: every chunk done once, consumed in order within the
// window, errors in order, no worker left in a finished batch, a pool of its own after fork, and
// shutting down (a pool destroyed, the process exiting) while work is queued or running.
#include <gtest/gtest.h>
#include <signal.h>    // kill
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // fork, _exit, pause

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>  // std::exit: static destructors and atexit handlers run
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/parallel/chunks.h"
#include "native/parallel/ordered_parallel_for.h"
#include "native/parallel/worker_pool.h"

namespace vevu::parallel {
namespace {

// Runs a batch of `count` chunks and checks the contract from inside: each work(k) runs once
// and only while k is inside the window, consume sees 0, 1, 2, ... with its chunk done.
void RunCheckedBatch(WorkerPool& pool, size_t count, ParallelLimits limits) {
  std::vector<std::atomic<int>> runs(count);
  std::atomic<size_t> consumed{0};
  std::atomic<bool> outside_window{false};
  const std::function<void(size_t)> work = [&](size_t k) {
    if (k >= consumed.load() + limits.window) outside_window = true;
    ++runs[k];
  };
  std::vector<size_t> order;
  OrderedParallelFor(pool, count, limits, work, [&](size_t k) {
    EXPECT_EQ(runs[k].load(), 1) << k;
    order.push_back(k);
    consumed = k + 1;
  });
  ASSERT_EQ(order.size(), count);
  for (size_t k = 0; k < count; ++k) {
    EXPECT_EQ(order[k], k);
    EXPECT_EQ(runs[k].load(), 1) << k;
  }
  EXPECT_FALSE(outside_window.load());
}

// Returns the wait status of the child `pid` once it ends; kills it and fails the test when it
// is still running after a minute (a hang).
int ChildStatus(pid_t pid) {
  for (int tick = 0; tick < 6000; ++tick) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ADD_FAILURE() << "the child did not end within a minute";
  return -1;
}

// Spins until `done()` holds or a minute has passed; returns done().
template <class Done>
bool Await(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return done();
}

TEST(ChunkEndsTest, ItemsFillChunksAndAHeavyItemStandsAlone) {
  const struct {
    std::vector<size_t> weights;
    std::vector<size_t> ends;
  } cases[] = {
      {{}, {}},
      {{1, 1, 1}, {3}},          // a chunk may stay below the weight: the batch ended
      {{4, 4, 4}, {3}},          // 12: the chunk closes after reaching 10
      {{4, 4, 4, 4}, {3, 4}},    // the next item opens the next chunk
      {{21, 2, 2}, {1, 3}},      // an item heavier than a chunk is one of its own
      {{2, 26, 2, 31}, {2, 4}},  // and may close the chunk it joins
      {{10, 10}, {1, 2}},        // reaching the weight exactly closes the chunk
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkEnds(c.weights.size(), 10, [&c](size_t i) { return c.weights[i]; }), c.ends)
        << ::testing::PrintToString(c.weights);
  }
}

TEST(OrderedParallelForTest, EveryChunkOnceInOrderWithinTheWindow) {
  // Pools of zero (the caller does everything), one and three workers; windows from one chunk
  // (no overlap at all) to more chunks than the batch has.
  for (const size_t workers : {0, 1, 3}) {
    WorkerPool pool(workers);
    for (const ParallelLimits limits : {ParallelLimits{3, 1}, ParallelLimits{3, 4},
                                        ParallelLimits{1, 64}, ParallelLimits{0, 4}}) {
      for (const size_t count : {0, 1, 2, 500}) {
        SCOPED_TRACE(testing::Message()
                     << workers << " workers, " << limits.helpers << " helpers, window "
                     << limits.window << ", " << count << " chunks");
        RunCheckedBatch(pool, count, limits);
      }
    }
  }
}

TEST(OrderedParallelForTest, WorkersTakePartWhenTheCallerIsSlow) {
  WorkerPool pool(2);
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  const std::function<void(size_t)> work = [&](size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
  };
  OrderedParallelFor(pool, 200, {2, 8}, work, [](size_t) {});
  size_t on_workers = 0;
  for (const std::thread::id id : threads) on_workers += id != std::this_thread::get_id();
  EXPECT_GT(on_workers, 0u);
}

TEST(OrderedParallelForTest, AWorkErrorComesInItsTurn) {
  WorkerPool pool(2);
  std::vector<size_t> consumed;
  const std::function<void(size_t)> work = [](size_t k) {
    if (k == 5) throw std::length_error("chunk 5");
  };
  try {
    OrderedParallelFor(pool, 100, {2, 4}, work, [&](size_t k) { consumed.push_back(k); });
    FAIL() << "no exception";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "chunk 5");
  }
  EXPECT_EQ(consumed, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(OrderedParallelForTest, AConsumeErrorEndsTheBatchWithNoWorkerInside) {
  WorkerPool pool(3);
  for (int round = 0; round < 50; ++round) {
    // Heap storage that dies right after the call: a worker still running work() afterwards
    // would write freed memory, which AddressSanitizer reports.
    auto sink = std::make_unique<std::vector<int>>(1000, 0);
    const std::function<void(size_t)> work = [&](size_t k) { (*sink)[k] += 1; };
    EXPECT_THROW(OrderedParallelFor(pool, 1000, {3, 16}, work,
                                    [](size_t k) {
                                      if (k == 2) throw std::runtime_error("stop");
                                    }),
                 std::runtime_error);
    sink.reset();
  }
}

TEST(OrderedParallelForTest, AHelperStartedAfterTheBatchLeavesItUntouched) {
  WorkerPool pool(1);
  // Keep the only worker busy, so that the batch's helper stays queued until the batch is over.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  pool.Post([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  std::atomic<int> runs{0};
  {
    // The batch ends at its first chunk, with the rest unclaimed and its helper still queued.
    auto work = std::make_unique<std::function<void(size_t)>>([&](size_t) { ++runs; });
    EXPECT_THROW(OrderedParallelFor(pool, 10, {1, 4}, *work,
                                    [](size_t) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
  }  // the work function is gone; the queued helper must not call it
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Drain the queue: a task posted now runs after the stale helper.
  std::atomic<bool> drained{false};
  pool.Post([&] { drained = true; });
  while (!drained) std::this_thread::yield();
  EXPECT_EQ(runs.load(), 1);
}

TEST(OrderedParallelForTest, ConcurrentBatchesShareOnePool) {
  WorkerPool pool(1);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&pool] { RunCheckedBatch(pool, 300, {1, 4}); });
  }
  for (std::thread& caller : callers) caller.join();
}

TEST(WorkerPoolTest, SharedPoolLeavesOneCoreToTheCaller) {
  EXPECT_EQ(WorkerPool::Shared().Size(), UsableCores() - 1);
  EXPECT_EQ(&WorkerPool::Shared(), &WorkerPool::Shared());
}

TEST(WorkerPoolTest, AForkedChildMakesAPoolOfItsOwn) {
  WorkerPool& parent_pool = WorkerPool::Shared();
  RunCheckedBatch(parent_pool, 100, {parent_pool.Size(), 4});  // the parent's workers are up
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only this thread exists here: a batch on the parent's workers would never finish.
    WorkerPool& child_pool = WorkerPool::Shared();
    bool ok = &child_pool != &parent_pool && child_pool.Size() == parent_pool.Size();
    std::atomic<int> runs{0};
    const std::function<void(size_t)> work = [&](size_t) { ++runs; };
    OrderedParallelFor(child_pool, 100, {child_pool.Size(), 4}, work, [](size_t) {});
    ok = ok && runs == 100;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPoolTest, DestroyingAPoolLetsTheRunningTaskEndAndDropsTheQueuedOnes) {
  auto pool = std::make_unique<WorkerPool>(1);
  std::atomic<bool> started{false};
  std::atomic<bool> saw_queue_cleared{false};
  std::atomic<int> queued_runs{0};
  // The queued tasks share `queued`: it dies once the queue lets them go, which only the
  // destructor does while the running task holds the only worker.
  auto queued = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = queued;
  pool->Post([&] {
    started = true;
    saw_queue_cleared = Await([&] { return watch.expired(); });
  });
  for (int i = 0; i < 3; ++i) pool->Post([&queued_runs, queued] { ++queued_runs; });
  queued.reset();
  ASSERT_TRUE(Await([&] { return started.load(); }));
  pool.reset();  // returns once the running task has ended
  EXPECT_TRUE(saw_queue_cleared.load());
  EXPECT_EQ(queued_runs.load(), 0);
}

TEST(WorkerPoolTest, TheProcessExitsWhileTheSharedPoolIsBusy) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A task that never ends, tasks queued behind it: std::exit's static destructors must
    // neither wait for the worker nor end the process another way than with status 3.
    WorkerPool& pool = WorkerPool::Shared();
    std::atomic<bool> started{pool.Size() == 0};
    pool.Post([&started] {
      started = true;
      for (;;) pause();
    });
    for (int i = 0; i < 3; ++i) pool.Post([] {});
    while (!started) std::this_thread::yield();
    std::exit(3);
  }
  const int status = ChildStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(WorkerPoolTest, AForkWhileTheSharedPoolIsBusyLeavesBothProcessesAWorkingPool) {
  WorkerPool& parent_pool = WorkerPool::Shared();
  if (parent_pool.Size() == 0) GTEST_SKIP() << "one core: the shared pool has no worker";
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  std::atomic<int> queued_runs{0};
  parent_pool.Post([&] {
    started = true;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  for (int i = 0; i < 3; ++i) parent_pool.Post([&queued_runs] { ++queued_runs; });
  ASSERT_TRUE(Await([&] { return started.load(); }));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's busy worker and its queue stayed behind: the child's pool is its own, runs a
    // batch, and the exit waits for no thread of the parent.
    WorkerPool& child_pool = WorkerPool::Shared();
    std::atomic<int> runs{0};
    const std::function<void(size_t)> work = [&](size_t) { ++runs; };
    OrderedParallelFor(child_pool, 100, {child_pool.Size(), 4}, work, [](size_t) {});
    std::exit(&child_pool != &parent_pool && runs == 100 ? 0 : 1);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  const int status = ChildStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Await([&] { return queued_runs == 3; }));  // the parent's pool goes on
  EXPECT_EQ(&WorkerPool::Shared(), &parent_pool);
}

}  // namespace
}  // namespace vevu::parallel
