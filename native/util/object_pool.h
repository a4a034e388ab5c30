// A pool of objects lent to whichever thread needs one: a thread takes an idle object or makes a
// new one, so there are never more objects than threads holding one at once. The texts pass
// lends its per-thread workers (word table, buffers, counts) this way.
//
//   util::ObjectPool<Worker> pool;
//   { util::ObjectPool<Worker>::Lease lease(pool); lease.object().Do(); }  // returned at scope end
//   for (const auto& worker : pool.all()) Merge(*worker);                   // once no lease is out
//
// Thread-safety: Lease and its release are safe for concurrent use; all() only while no lease is
// out. Ownership: the pool owns every object it made, for its whole life (objects are kept, not
// destroyed, when returned). A lease that fails to make an object (what T() throws, or
// std::bad_alloc) leaves the pool as it was; returning one cannot fail.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_OBJECT_POOL_H_
#define VEVUVUVIRIV_NATIVE_UTIL_OBJECT_POOL_H_

#include <memory>  // std::unique_ptr
#include <mutex>   // the idle objects' list
#include <vector>  // objects made and idle

namespace vevu::util {

template <class T>
class ObjectPool {
 public:
  // Lends one object for its lifetime.
  class Lease {
   public:
    explicit Lease(ObjectPool& pool) : pool_(pool), object_(pool.Acquire()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.Release(object_); }
    T& object() { return object_; }

   private:
    ObjectPool& pool_;
    T& object_;
  };

  // Every object made, in the order they were made. Only while no lease is out.
  const std::vector<std::unique_ptr<T>>& all() const { return all_; }

 private:
  T& Acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      T* const object = idle_.back();
      idle_.pop_back();
      return *object;
    }
    idle_.reserve(all_.size() + 1);  // so that Release cannot throw
    all_.push_back(std::make_unique<T>());
    return *all_.back();
  }

  void Release(T& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(&object);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> all_;
  std::vector<T*> idle_;
};

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_OBJECT_POOL_H_
