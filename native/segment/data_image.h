// The byte layer of the segmenter's data image: a 64-bit hash, and a writer and a bounds-checked
// reader of flat values, arrays and strings in the machine's own byte order.
//
//   ImageWriter out;
//   out.Put<double>(weight);
//   out.PutArray(nodes);                  // element count, then the elements' bytes
//   out.PutString(tag);
//   ImageReader in(out.Bytes());
//   const double w = in.Get<double>();    // ImageError when the bytes run out
//   in.GetArray(nodes);
//   uint64_t h = Hash64(data, size, seed);
//
// An image is a cache of what parsing the data files gives on this machine (native/segment/
// jieba_image.h): it is never moved between machines, so values are stored as they lie in memory.
// Reading never trusts a length: every count is checked against the bytes left before anything is
// allocated, and a short or inconsistent image throws ImageError, which the loader answers by
// parsing the text files instead. Values only: safe to use from any number of threads, each with
// its own writer or reader.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_DATA_IMAGE_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_DATA_IMAGE_H_

#include <cstddef>      // size_t
#include <cstdint>      // uint64_t
#include <cstring>      // std::memcpy
#include <stdexcept>    // std::runtime_error
#include <string>       // the writer's bytes, strings
#include <string_view>  // the reader's bytes
#include <type_traits>  // std::is_trivially_copyable_v
#include <utility>      // std::pair, std::move
#include <vector>       // arrays

namespace vevu::segment {

// A 64-bit hash after MurmurHash64A (public domain, from its published description), run as four
// independent lanes of 8 bytes so that the multiplications overlap: several GB/s, so that
// checking the megabytes of data files and image costs a millisecond or two. Not a defence
// against someone crafting collisions: it tells a changed or damaged file, not a forged one.
inline uint64_t Hash64(const void* data, size_t size, uint64_t seed = 0) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  constexpr int kShift = 47;
  const auto mix = [](uint64_t hash, uint64_t k) {
    k *= kMul;
    k ^= k >> kShift;
    k *= kMul;
    return (hash ^ k) * kMul;
  };
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto word = [bytes](size_t at) {
    uint64_t k = 0;
    std::memcpy(&k, bytes + at, 8);
    return k;
  };
  // Four variables rather than an array, so that the lanes stay in registers.
  uint64_t lane0 = seed ^ (size * kMul);
  uint64_t lane1 = seed + 1;
  uint64_t lane2 = seed + 2;
  uint64_t lane3 = seed + 3;
  const size_t blocks = size / 32 * 32;
  for (size_t i = 0; i < blocks; i += 32) {
    lane0 = mix(lane0, word(i));
    lane1 = mix(lane1, word(i + 8));
    lane2 = mix(lane2, word(i + 16));
    lane3 = mix(lane3, word(i + 24));
  }
  uint64_t hash = mix(mix(mix(lane0, lane1), lane2), lane3);
  for (size_t i = blocks; i < size; i += 8) {
    uint64_t k = 0;
    std::memcpy(&k, bytes + i, size - i < 8 ? size - i : 8);
    hash = mix(hash, k);
  }
  hash ^= hash >> kShift;
  hash *= kMul;
  hash ^= hash >> kShift;
  return hash;
}

// An image that cannot be used: too short, or holding values its readers refuse.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends values to a byte string.
class ImageWriter {
 public:
  template <class T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "only flat values");
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }

  // The element count (uint64_t), then the elements.
  template <class T>
  void PutArray(const T* values, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>, "only flat values");
    Put<uint64_t>(count);
    bytes_.append(reinterpret_cast<const char*>(values), count * sizeof(T));
  }
  template <class T>
  void PutArray(const std::vector<T>& values) {
    PutArray(values.data(), values.size());
  }

  void PutString(std::string_view text) { PutArray(text.data(), text.size()); }

  const std::string& Bytes() const { return bytes_; }
  std::string Release() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads what an ImageWriter wrote, in the same order; throws ImageError past the end. Borrows
// the bytes, which must outlive it.
class ImageReader {
 public:
  explicit ImageReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  T Get() {
    static_assert(std::is_trivially_copyable_v<T>, "only flat values");
    T value;
    std::memcpy(&value, Take(sizeof(T)), sizeof(T));
    return value;
  }

  // Returns the element count of an array and where its elements lie (possibly unaligned: read
  // them with memcpy or through GetArray).
  template <class T>
  std::pair<const char*, size_t> ArrayBytes() {
    const auto count = Get<uint64_t>();
    if (count > (bytes_.size() - at_) / sizeof(T)) throw ImageError("data image: truncated");
    return {Take(count * sizeof(T)), static_cast<size_t>(count)};
  }

  template <class T>
  void GetArray(std::vector<T>& values) {
    const auto [data, count] = ArrayBytes<T>();
    values.resize(count);
    if (count > 0) std::memcpy(values.data(), data, count * sizeof(T));
  }

  std::string_view GetString() {
    const auto [data, count] = ArrayBytes<char>();
    return std::string_view(data, count);
  }

  // Throws ImageError unless every byte was read.
  void ExpectEnd() const {
    if (at_ != bytes_.size()) throw ImageError("data image: bytes after its end");
  }

 private:
  const char* Take(size_t size) {
    if (size > bytes_.size() - at_) throw ImageError("data image: truncated");
    const char* where = bytes_.data() + at_;
    at_ += size;
    return where;
  }

  std::string_view bytes_;
  size_t at_ = 0;
};

// Throws ImageError with `what` unless `condition` holds: for values an image must satisfy.
inline void ImageCheck(bool condition, const char* what) {
  if (!condition) throw ImageError(std::string("data image: ") + what);
}

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_DATA_IMAGE_H_
