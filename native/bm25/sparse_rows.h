// Rows of a sparse matrix in compressed sparse row (CSR) form with unsigned 32-bit columns,
// built one row at a time: what the batch encoders hand to scipy or a vector store. The columns
// are stored as int64 values, the index type scipy takes for a matrix 2^32 columns wide, so
// that the arrays go to Python without a conversion pass.
//
//   SparseRows rows;
//   std::vector<SparseRows::Entry> row = {{7, 0.5}, {3, 0.25}, {7, 0.125}};
//   rows.AppendRow(row);                      // row 0: column 3 -> 0.25, column 7 -> 0.625
//   row.clear();
//   rows.AppendRow(row);                      // row 1: empty
//   // rows.indptr() {0, 2, 2}, rows.indices() {3, 7}, rows.data() {0.25, 0.625}
//
// Within a row the columns ascend, each column is stored once (the entries given for one column
// are added up in the order given) and no stored value is zero (+0.0 or -0.0); NaN is stored.
// Not safe for concurrent use; separate objects may be filled by separate threads and joined
// with Append. Every operation either completes or throws leaving the rows as they were.
#ifndef VEVUVUVIRIV_NATIVE_BM25_SPARSE_ROWS_H_
#define VEVUVUVIRIV_NATIVE_BM25_SPARSE_ROWS_H_

#include <algorithm>  // std::sort, std::max
#include <cstddef>    // size_t
#include <cstdint>    // uint32_t, uint64_t, int64_t
#include <stdexcept>  // std::length_error
#include <utility>    // std::swap, std::forward
#include <vector>     // the three arrays

namespace vevu::bm25 {

class SparseRows {
 public:
  struct Entry {
    uint32_t column;
    double value;
  };

  // The three CSR arrays: row r holds indices[indptr[r] .. indptr[r + 1]) and the same range of
  // data.
  struct Arrays {
    std::vector<int64_t> indptr;
    std::vector<int64_t> indices;  // each a uint32_t column
    std::vector<double> data;
  };

  SparseRows() { arrays_.indptr.push_back(0); }

  // Appends one row made of `entries`, in any order. Reorders `entries`. Throws
  // std::length_error for 2^32 entries or more, std::bad_alloc when memory runs out.
  void AppendRow(std::vector<Entry>& entries) {
    CheckRowSize(entries.size());
    // Column in the high half, position in the low half: ascending columns, and the entries of
    // one column in the order given.
    order_.clear();
    order_.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      order_.push_back(uint64_t{entries[i].column} << 32 | i);
    }
    std::sort(order_.begin(), order_.end());
    AppendInOrder(order_.size(),
                  [&](size_t k) -> const Entry& { return entries[order_[k] & 0xFFFFFFFFu]; });
  }

  // The same for `entries` already in ascending column order (the entries of one column next to
  // each other, added up in the order given), without sorting them.
  void AppendSortedRow(const std::vector<Entry>& entries) {
    AppendSortedRow(entries.size(), [&](size_t k) { return entries[k]; });
  }

  // The same for the `count` entries entry(0), entry(1), ... (each asked for once, in order),
  // so that a caller can compute them as they are stored.
  template <class EntryAt>
  void AppendSortedRow(size_t count, EntryAt&& entry) {
    CheckRowSize(count);
    AppendInOrder(count, std::forward<EntryAt>(entry));
  }

  // Appends the rows of `other` after these.
  void Append(const SparseRows& other) {
    Reserve(other.arrays_.data.size(), other.rows());
    const int64_t base = arrays_.indptr.back();
    for (size_t r = 1; r < other.arrays_.indptr.size(); ++r) {
      arrays_.indptr.push_back(base + other.arrays_.indptr[r]);
    }
    arrays_.indices.insert(arrays_.indices.end(), other.arrays_.indices.begin(),
                           other.arrays_.indices.end());
    arrays_.data.insert(arrays_.data.end(), other.arrays_.data.begin(), other.arrays_.data.end());
  }

  // Drops every row from `rows` on (nothing when there are at most `rows`). Never throws.
  void Truncate(size_t rows) noexcept {
    if (rows >= this->rows()) return;
    const auto size = static_cast<size_t>(arrays_.indptr[rows]);
    arrays_.indptr.resize(rows + 1);
    arrays_.indices.resize(size);
    arrays_.data.resize(size);
  }

  // Makes room for `entries` more entries and `rows` more rows, growing geometrically, so that
  // appending that much copies nothing. Throws std::bad_alloc, leaving the rows as they were.
  void Reserve(size_t entries, size_t rows = 1) {
    const auto grow = [](auto& array, size_t more) {
      const size_t needed = array.size() + more;
      if (needed > array.capacity()) array.reserve(std::max(needed, 2 * array.capacity()));
    };
    grow(arrays_.indptr, rows);
    grow(arrays_.indices, entries);
    grow(arrays_.data, entries);
  }

  size_t rows() const { return arrays_.indptr.size() - 1; }
  const std::vector<int64_t>& indptr() const { return arrays_.indptr; }
  const std::vector<int64_t>& indices() const { return arrays_.indices; }
  const std::vector<double>& data() const { return arrays_.data; }

  // Moves the arrays out, leaving no rows.
  Arrays Release() {
    Arrays out;
    out.indptr.push_back(0);  // the empty matrix's array, made before anything changes
    std::swap(out, arrays_);
    return out;
  }

 private:
  static void CheckRowSize(size_t entries) {
    if (entries >= (uint64_t{1} << 32)) throw std::length_error("row too long");
  }

  // Appends the row of the `count` entries entry(0), entry(1), ... in ascending column order:
  // each column once, with the sum of its entries (added in order), unless that sum is zero.
  // Asks for each entry once, in order.
  template <class EntryAt>
  void AppendInOrder(size_t count, EntryAt&& entry) {
    Reserve(count);
    const auto store = [this](const Entry& sum) {
      if (sum.value == 0.0) return;
      arrays_.indices.push_back(sum.column);
      arrays_.data.push_back(sum.value);
    };
    if (count > 0) {
      Entry sum = entry(0);
      for (size_t k = 1; k < count; ++k) {
        const Entry next = entry(k);
        if (next.column == sum.column) {
          sum.value += next.value;
        } else {
          store(sum);
          sum = next;
        }
      }
      store(sum);
    }
    arrays_.indptr.push_back(static_cast<int64_t>(arrays_.data.size()));
  }

  Arrays arrays_;
  std::vector<uint64_t> order_;  // scratch of AppendRow, kept for its capacity
};

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_SPARSE_ROWS_H_
