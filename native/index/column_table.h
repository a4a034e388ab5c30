// Where each column's entries lie in a table sorted by column (a segment's term table): buckets
// over the range of the columns present, each holding the index of the first entry whose column
// falls in it or in a later bucket. Finding a column reads two neighbouring bucket bounds and the
// entries between them, where a binary search over a large table takes a cache miss a step.
// At most as many buckets as entries, and over half as many when the columns spread (4 bytes a
// bucket); the columns of a segment are hashes, spread evenly, so a bucket holds one or two
// entries; columns bunched in a corner of the range make more of them share a bucket (which
// the caller searches by bisection).
//
//   const ColumnTable table(columns.size(), [&](size_t i) { return columns[i]; });
//   const size_t bucket = table.Bucket(column);   // kNone: outside every bucket
//   // the entries that may hold `column`: [table.First(bucket), table.First(bucket + 1))
//
// The columns must not decrease and the entries must be fewer than 2^32 (the caller's
// checks). Immutable once built: safe for concurrent reads. Throws std::bad_alloc only.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_COLUMN_TABLE_H_
#define VEVUVUVIRIV_NATIVE_INDEX_COLUMN_TABLE_H_

#include <cstddef>  // size_t
#include <cstdint>  // fixed widths
#include <vector>   // the buckets

namespace vevu::index {

class ColumnTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  ColumnTable() = default;
  // The table of `count` entries whose columns `column_of(i)` gives, in order.
  template <typename ColumnOf>
  ColumnTable(size_t count, const ColumnOf& column_of) {
    if (count == 0) return;
    low_ = column_of(0);
    const uint64_t span = column_of(count - 1) - low_;
    while ((span >> shift_) >= count) ++shift_;  // at most `count` buckets
    const size_t buckets = static_cast<size_t>(span >> shift_) + 1;
    first_.resize(buckets + 1);
    size_t entry = 0;
    for (size_t bucket = 0; bucket <= buckets; ++bucket) {
      while (entry < count && BucketOf(column_of(entry)) < bucket) ++entry;
      first_[bucket] = static_cast<uint32_t>(entry);
    }
  }

  // The bucket `column` falls in, or kNone when it lies outside the columns' range.
  size_t Bucket(uint32_t column) const {
    if (column < low_ || first_.empty()) return kNone;
    const uint64_t bucket = BucketOf(column);
    return bucket + 1 < first_.size() ? static_cast<size_t>(bucket) : kNone;
  }
  // The first entry of bucket `bucket` (the number of entries for the one past the last).
  size_t First(size_t bucket) const { return first_[bucket]; }

 private:
  uint64_t BucketOf(uint32_t column) const { return uint64_t{column - low_} >> shift_; }

  uint32_t low_ = 0;    // the smallest column
  uint32_t shift_ = 0;  // a column's bucket: (column - low_) >> shift_
  std::vector<uint32_t> first_;
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_COLUMN_TABLE_H_
