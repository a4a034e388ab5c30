// Waiting on a condition variable without the C++ runtime's newest symbols.
//
//   std::unique_lock<std::mutex> lock(mutex);
//   parallel::Wait(changed, lock);                                  // one wake-up, maybe spurious
//   parallel::Wait(changed, lock, [&] { return active == 0; });    // until the predicate holds
//
// libstdc++ 12 gave std::condition_variable::wait(unique_lock&) a new symbol version
// (GLIBCXX_3.4.30), so a module calling it needs the C++ runtime of GCC 12 and no longer loads
// with GCC 11's (RHEL 9, manylinux_2_34). wait_until on the steady clock is inline over
// pthread_cond_clockwait (glibc 2.30) and waits the same way; the deadline only bounds a single
// sleep, after which the caller re-checks its condition as after a spurious wake-up.
// Same contract as the standard waits: `lock` is held on entry and on return.
#ifndef VEVUVUVIRIV_NATIVE_PARALLEL_WAIT_H_
#define VEVUVUVIRIV_NATIVE_PARALLEL_WAIT_H_

#include <chrono>              // steady_clock
#include <condition_variable>  // std::condition_variable
#include <mutex>               // std::unique_lock

namespace vevu::parallel {

// Sleeps until `changed` is notified, or at most a minute; the caller re-checks its condition.
inline void Wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock) {
  changed.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

// Returns once `ready()` holds, sleeping on `changed` in between.
template <class Predicate>
void Wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Predicate&& ready) {
  while (!ready()) Wait(changed, lock);
}

}  // namespace vevu::parallel

#endif  // VEVUVUVIRIV_NATIVE_PARALLEL_WAIT_H_
