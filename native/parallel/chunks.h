// Batches cut into chunks of consecutive items: the one chunking of the batch calls.
//
//   std::vector<size_t> ends = parallel::ChunkEnds(texts.size(), 16000,
//                                                  [&](size_t i) { return texts[i].size() + 1; });
//   // chunk k holds the items [k == 0 ? 0 : ends[k - 1], ends[k])
//
// A pure function: safe from any thread.
#ifndef VEVUVUVIRIV_NATIVE_PARALLEL_CHUNKS_H_
#define VEVUVUVIRIV_NATIVE_PARALLEL_CHUNKS_H_

#include <cstddef>  // size_t
#include <vector>   // the chunks' ends

namespace vevu::parallel {

// Returns where each chunk of the `count` items ends: consecutive items until their weights
// (weight(i)) reach `chunk_weight`, so an item heavier than that is a chunk of its own. No item
// gives no chunk.
template <class Weight>
std::vector<size_t> ChunkEnds(size_t count, size_t chunk_weight, Weight&& weight) {
  std::vector<size_t> ends;
  size_t filled = 0;
  for (size_t i = 0; i < count; ++i) {
    filled += weight(i);
    if (filled >= chunk_weight || i + 1 == count) {
      ends.push_back(i + 1);
      filled = 0;
    }
  }
  return ends;
}

}  // namespace vevu::parallel

#endif  // VEVUVUVIRIV_NATIVE_PARALLEL_CHUNKS_H_
