// Small-buffer array for plain-data elements: 16 elements inline, heap storage beyond that.
//
// Decoded words, short sentences and per-position match lists stay within the inline buffer,
// so the common case never touches the heap:
//
//   util::LocalVector<uint32_t> runes;
//   runes.push_back(0x4F60);      // inline
//   for (uint32_t r : runes) ...  // begin()/end() are raw element pointers
//
// Elements are copied bytewise and never constructed or destroyed, so the element type must be
// trivially copyable and trivially destructible.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_LOCAL_VECTOR_H_
#define VEVUVUVIRIV_NATIVE_UTIL_LOCAL_VECTOR_H_

#include <cstddef>      // size_t
#include <cstdlib>      // malloc, free
#include <cstring>      // memcpy
#include <new>          // std::bad_alloc on exhausted memory
#include <type_traits>  // element type requirements

namespace vevu::util {

inline constexpr size_t LOCAL_VECTOR_INLINE_CAPACITY = 16;

// Not safe for concurrent modification; concurrent reads are fine. The vector owns its heap
// block (from malloc) exclusively; a copy gets its own storage.
template <class T>
class LocalVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "LocalVector copies elements bytewise and never destroys them");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  LocalVector() noexcept : ptr_(buffer_), size_(0), capacity_(LOCAL_VECTOR_INLINE_CAPACITY) {}

  // The copy has the source's count and capacity, in its own inline buffer or heap block.
  LocalVector(const LocalVector& other) : LocalVector() { CopyFrom(other); }

  LocalVector& operator=(const LocalVector& other) {
    if (this != &other) {
      ReleaseHeap();
      CopyFrom(other);
    }
    return *this;
  }

  // Takes over the source's heap block, or copies its inline elements; the source ends empty.
  LocalVector(LocalVector&& other) noexcept : LocalVector() { MoveFrom(other); }

  LocalVector& operator=(LocalVector&& other) noexcept {
    if (this != &other) {
      ReleaseHeap();
      MoveFrom(other);
    }
    return *this;
  }

  ~LocalVector() { ReleaseHeap(); }

  void push_back(const T& value) {
    if (size_ == capacity_) {
      const T copy = value;  // `value` may live in the storage that reserve() frees
      reserve(capacity_ * 2);
      ptr_[size_++] = copy;
      return;
    }
    ptr_[size_++] = value;
  }

  // Ensures room for `n` elements; does nothing when `n` is not above the capacity.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    T* block = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (block == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(block, ptr_, size_ * sizeof(T));
    ReleaseHeap();
    ptr_ = block;
    capacity_ = n;
  }

  // Frees any heap block and returns to the empty inline buffer.
  void clear() noexcept {
    ReleaseHeap();
    ptr_ = buffer_;
    size_ = 0;
    capacity_ = LOCAL_VECTOR_INLINE_CAPACITY;
  }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  T* begin() noexcept { return ptr_; }
  T* end() noexcept { return ptr_ + size_; }
  const T* begin() const noexcept { return ptr_; }
  const T* end() const noexcept { return ptr_ + size_; }

  // Requires i < size().
  T& operator[](size_t i) noexcept { return ptr_[i]; }
  const T& operator[](size_t i) const noexcept { return ptr_[i]; }

 private:
  bool OnHeap() const noexcept { return ptr_ != buffer_; }

  // Frees the heap block, if any, leaving ptr_ dangling until the caller resets it.
  void ReleaseHeap() noexcept {
    if (OnHeap()) std::free(ptr_);
  }

  // Requires that this vector holds no heap block.
  void CopyFrom(const LocalVector& other) {
    ptr_ = buffer_;
    size_ = 0;
    capacity_ = LOCAL_VECTOR_INLINE_CAPACITY;
    if (other.OnHeap()) {
      T* block = static_cast<T*>(std::malloc(other.capacity_ * sizeof(T)));
      if (block == nullptr) throw std::bad_alloc();
      ptr_ = block;
    }
    if (other.size_ > 0) std::memcpy(ptr_, other.ptr_, other.size_ * sizeof(T));
    size_ = other.size_;
    capacity_ = other.capacity_;
  }

  // Requires that this vector holds no heap block.
  void MoveFrom(LocalVector& other) noexcept {
    if (other.OnHeap()) {
      ptr_ = other.ptr_;
    } else {
      ptr_ = buffer_;
      if (other.size_ > 0) std::memcpy(buffer_, other.buffer_, other.size_ * sizeof(T));
    }
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.ptr_ = other.buffer_;
    other.size_ = 0;
    other.capacity_ = LOCAL_VECTOR_INLINE_CAPACITY;
  }

  T buffer_[LOCAL_VECTOR_INLINE_CAPACITY];
  T* ptr_;
  size_t size_;
  size_t capacity_;
};

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_LOCAL_VECTOR_H_
