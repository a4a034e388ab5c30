// A fixed set of worker threads that run posted tasks, and the process-wide pool that the
// module's batch operations share.
//
//   WorkerPool& pool = WorkerPool::Shared();  // one worker fewer than the cores we may use
//   pool.Post([state] { state->Help(); });     // runs on some worker, later
//
// Tasks must not throw and must not wait for the thread that posted them: a pool of zero
// workers (a one-core machine) never runs a task, so whoever posts one keeps the ability to do
// the work itself (see ordered_parallel_for.h).
//
// Safe for concurrent use: any thread may post. Workers never touch the Python interpreter.
//
// Shutting down. Destroying a pool lets each worker finish the task it is running, drops the
// tasks not started and joins the workers: no worker is left holding the queue's lock or
// running, and no task starts afterwards. The shared pool is made at first use and never
// destroyed, nor is anything it uses: at exit, the static destructors run while its workers may
// still be busy with the chunks of a call whose thread will never return (the bindings park a
// daemon thread that asks for the interpreter lock during finalization), and they neither join
// nor destroy a lock that a worker or such a thread may hold; the process's end takes the
// workers with it. A child made by fork() has no threads but the forking one: the first use of
// Shared() in the child makes it a pool of its own, and the parent's pool object is left
// untouched (destroying it would join threads that do not exist in the child, and its lock may
// have been held by one of them at the fork).
#ifndef VEVUVUVIRIV_NATIVE_PARALLEL_WORKER_POOL_H_
#define VEVUVUVIRIV_NATIVE_PARALLEL_WORKER_POOL_H_

#include <pthread.h>  // pthread_atfork
#include <sched.h>    // sched_getaffinity: the cores this process may run on

#include <condition_variable>  // idle workers wait for tasks
#include <cstddef>             // size_t
#include <deque>               // the task queue
#include <functional>          // std::function tasks
#include <mutex>               // the queue lock
#include <thread>              // the workers
#include <utility>             // std::move
#include <vector>              // the workers

#include "native/parallel/wait.h"  // waits that keep the module on older C++ runtimes

namespace vevu::parallel {

// Returns the number of cores this process may run on (its CPU affinity), at least 1.
inline size_t UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `workers` threads (none for 0). Throws std::system_error when a thread cannot be
  // started; the threads started before it are then stopped and joined.
  explicit WorkerPool(size_t workers) {
    threads_.reserve(workers);
    try {
      for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (...) {
      Stop();
      throw;
    }
  }

  // Running workers would use a destroyed queue.
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Lets every worker finish its current task, drops the tasks not started, joins the workers.
  ~WorkerPool() { Stop(); }

  size_t Size() const { return threads_.size(); }

  // Queues `task` for the next free worker (tasks start in the order they were posted). With
  // no workers the task is dropped: it would never run.
  void Post(Task task) {
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  // The process-wide pool: UsableCores() - 1 workers, made at the first call (in this process:
  // a forked child makes its own). Lives until the process ends.
  static WorkerPool& Shared() {
    SharedState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.pool == nullptr) {
      static const bool registered = RegisterForkHandlers();
      (void)registered;
      state.pool = new WorkerPool(UsableCores() - 1);
    }
    return *state.pool;
  }

 private:
  // Where Shared() keeps its pool. Neither it nor any pool is ever deleted: the process's end
  // takes the workers with it, and a forked child abandons the parent's object, whose threads
  // it does not have. A static object would be destroyed at exit, its lock with it, while a
  // thread still running native work may take that lock.
  struct SharedState {
    std::mutex mutex;
    WorkerPool* pool = nullptr;
  };

  static SharedState& State() {
    static SharedState* const state = new SharedState();
    return *state;
  }

  // Holds the creation lock across fork(), so that no other thread holds it at that moment,
  // and gives the child an empty slot. The child's only thread is the copy of the one that
  // took the lock, so it may release it.
  static bool RegisterForkHandlers() {
    pthread_atfork([] { State().mutex.lock(); }, [] { State().mutex.unlock(); },
                   [] {
                     State().pool = nullptr;
                     State().mutex.unlock();
                   });
    return true;
  }

  void Work() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        Wait(wake_, lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      tasks_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vevu::parallel

#endif  // VEVUVUVIRIV_NATIVE_PARALLEL_WORKER_POOL_H_
