// Posting lists of sparse rows: for every column that occurs in the rows, the rows that hold it
// and their weights. Built once from CSR rows, they answer "which rows share this column, with
// what weight" in one binary search, the step every inner-product score over sparse rows needs
// (BM25.scores, the local index's top-k search).
//
//   CsrView documents{rows, indptr, indices, data};
//   const PostingLists lists = PostingLists::Build(documents);
//   const PostingsView view = lists.View(rows);
//   ForEachProduct(view, query_indices, query_data, 0, query_entries,
//                  [&](int32_t row, double product) { scores[row] += product; });
//
// The arrays: columns[c] ascending and distinct; the postings of columns[c] are rows[p] and
// weights[p] for p in [starts[c], starts[c + 1]), rows ascending (entries of one row for one
// column, which canonical CSR never has, keep their order in the row). starts[0] == 0 and the
// last start is the number of entries.
//
// Scoring rule: the score of a query row against a document row is a double that starts at 0.0
// and gets query_weight * document_weight added for each entry of the query row, in the order
// of the query row's entries, for each posting of the document under that entry's column. Every
// caller adds the products ForEachProduct hands it in the order it hands them, so every scorer
// gives the same bits.
//
// PostingLists owns its arrays; a PostingsView borrows them (or arrays read from disk) and must
// not outlive them. Building reads its input only; a built or viewed set of lists is read-only,
// safe for concurrent use. A failed build (std::bad_alloc, std::length_error for more than
// 2147483647 rows, or what the `between_steps` callback throws) leaves nothing behind.
#ifndef VEVUVUVIRIV_BM25_POSTING_LISTS_H_
#define VEVUVUVIRIV_BM25_POSTING_LISTS_H_

#include <algorithm>   // std::sort, std::lower_bound, std::upper_bound
#include <array>       // radix digit counts
#include <cstddef>     // size_t
#include <cstdint>     // int32_t, int64_t, uint32_t, uint64_t
#include <functional>  // std::function of the step callback
#include <limits>      // std::numeric_limits
#include <stdexcept>   // std::length_error
#include <utility>     // std::move
#include <vector>      // the arrays

namespace quarn::typing::text {

// A read-only CSR matrix: row r holds indices[indptr[r] .. indptr[r + 1]) and the same range
// of data. Requires indptr[0] == 0 and indptr ascending; columns may come in any order.
struct CsrView {
  size_t rows;
  const int64_t* indptr;
  const int64_t* indices;
  const double* data;
};

// Borrowed posting lists: `count` columns, starts[count] postings. Functions that take a view
// trust it: columns ascending, starts ascending from 0, every row in [0, rows). Arrays from an
// untrusted source are checked first (CheckPostings).
struct PostingsView {
  size_t count;            // distinct columns
  const int64_t* columns;  // [count]
  const int64_t* starts;   // [count + 1]
  const int32_t* rows;     // [starts[count]]
  const double* weights;   // [starts[count]]
  size_t row_count;        // the rows of the matrix the lists were built from
};

// The postings of `column` as [first, last) positions into rows and weights; empty when no row
// holds the column.
inline std::pair<int64_t, int64_t> FindColumn(const PostingsView& lists, int64_t column) {
  const int64_t* const end = lists.columns + lists.count;
  const int64_t* const it = std::lower_bound(lists.columns, end, column);
  if (it == end || *it != column) return {0, 0};
  const size_t c = static_cast<size_t>(it - lists.columns);
  return {lists.starts[c], lists.starts[c + 1]};
}

// Calls add(row, query_weight * document_weight) for each query entry e in [begin, end) in
// order and, within it, for each posting of the entry's column in row order: the scoring rule
// above, written once.
template <class Add>
void ForEachProduct(const PostingsView& lists, const int64_t* query_indices,
                    const double* query_data, int64_t begin, int64_t end, Add&& add) {
  for (int64_t e = begin; e < end; ++e) {
    const double weight = query_data[e];
    const auto [first, last] = FindColumn(lists, query_indices[e]);
    for (int64_t p = first; p < last; ++p) add(lists.rows[p], weight * lists.weights[p]);
  }
}

class PostingLists {
 public:
  // The owned arrays, ready to be moved out (to numpy, to a file).
  struct Arrays {
    std::vector<int64_t> columns;
    std::vector<int64_t> starts{0};
    std::vector<int32_t> rows;
    std::vector<double> weights;
  };

  // Builds the posting lists of `documents` (any int64 columns). `between_steps` runs on the
  // calling thread between the passes of the build (a few per build, each at most a few tens
  // of milliseconds on 10^7 entries); whatever it throws ends the build. Throws
  // std::length_error when the matrix has more rows than an int32_t row number holds.
  static PostingLists Build(const CsrView& documents,
                            const std::function<void()>& between_steps = {}) {
    if (documents.rows > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("posting lists hold at most 2147483647 rows");
    }
    const auto step = [&] {
      if (between_steps) between_steps();
    };
    PostingLists lists;
    Arrays& out = lists.arrays_;
    const size_t entries = static_cast<size_t>(documents.indptr[documents.rows]);
    // Posting i is the input entry in the low 32 bits of order[i].
    const std::vector<uint64_t> order = SortedOrder(documents.indices, entries, step);
    step();
    out.rows.resize(entries);
    out.weights.resize(entries);
    {
      // Row of every entry, then one pass in posting order that gathers rows and weights and
      // closes a column's list where the column changes.
      std::vector<int32_t> row_of(entries);
      for (size_t r = 0; r < documents.rows; ++r) {
        const auto first = static_cast<size_t>(documents.indptr[r]);
        const auto last = static_cast<size_t>(documents.indptr[r + 1]);
        std::fill(row_of.begin() + first, row_of.begin() + last, static_cast<int32_t>(r));
      }
      step();
      for (size_t i = 0; i < entries; ++i) {
        const auto entry = static_cast<uint32_t>(order[i]);
        const int64_t column = documents.indices[entry];
        if (out.columns.empty() || out.columns.back() != column) {
          if (!out.columns.empty()) out.starts.push_back(static_cast<int64_t>(i));
          out.columns.push_back(column);
        }
        out.rows[i] = row_of[entry];
        out.weights[i] = documents.data[entry];
      }
    }
    if (entries > 0) out.starts.push_back(static_cast<int64_t>(entries));
    lists.row_count_ = documents.rows;
    return lists;
  }

  PostingsView View() const {
    return PostingsView{arrays_.columns.size(), arrays_.columns.data(), arrays_.starts.data(),
                        arrays_.rows.data(),    arrays_.weights.data(), row_count_};
  }

  // Moves the arrays out; the lists are empty afterwards.
  Arrays Release() {
    Arrays arrays = std::move(arrays_);
    arrays_ = Arrays{};
    row_count_ = 0;
    return arrays;
  }

 private:
  // Returns the permutation that orders the entries by column, entries of one column in input
  // order (a stable sort, so rows ascend within a column), in the low 32 bits of each value.
  // Columns that all fit in a window of 2^32 values (always, for BM25 rows) take a
  // least-significant-digit radix sort that skips the digits every column shares; others a
  // comparison sort.
  template <class Step>
  static std::vector<uint64_t> SortedOrder(const int64_t* columns, size_t entries, Step&& step) {
    if (entries > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("posting lists hold at most 4294967295 entries");
    }
    std::vector<uint64_t> pairs(entries);
    if (entries == 0) return pairs;
    int64_t low = columns[0];
    int64_t high = columns[0];
    for (size_t i = 1; i < entries; ++i) {
      low = std::min(low, columns[i]);
      high = std::max(high, columns[i]);
    }
    // high - low without overflow: both as unsigned offsets.
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    if (span > std::numeric_limits<uint32_t>::max()) {
      for (size_t i = 0; i < entries; ++i) pairs[i] = i;
      std::stable_sort(pairs.begin(), pairs.end(),
                       [columns](uint64_t a, uint64_t b) { return columns[a] < columns[b]; });
      return pairs;
    }
    // (key, entry) pairs, key = column - low in the high 32 bits: 8 bytes a pass moves together.
    uint32_t varying = 0;  // bits in which some key differs from the first
    const auto key0 = static_cast<uint32_t>(static_cast<uint64_t>(columns[0]) - low);
    for (size_t i = 0; i < entries; ++i) {
      const auto key = static_cast<uint32_t>(static_cast<uint64_t>(columns[i]) - low);
      varying |= key ^ key0;
      pairs[i] = (uint64_t{key} << 32) | i;
    }
    // 11-bit digits: 2048 counters and 2048 write streams stay in the first-level caches.
    constexpr int kDigitBits = 11;
    constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;
    std::vector<uint64_t> scratch;
    for (int shift = 32; shift < 64; shift += kDigitBits) {
      if (((varying >> (shift - 32)) & kDigitMask) == 0) continue;
      step();
      if (scratch.empty()) scratch.resize(entries);
      std::array<size_t, kDigitMask + 2> next{};
      for (const uint64_t pair : pairs) ++next[((pair >> shift) & kDigitMask) + 1];
      for (size_t d = 1; d < next.size(); ++d) next[d] += next[d - 1];
      for (const uint64_t pair : pairs) scratch[next[(pair >> shift) & kDigitMask]++] = pair;
      pairs.swap(scratch);
    }
    return pairs;
  }

  Arrays arrays_;
  size_t row_count_ = 0;
};

}  // namespace quarn::typing::text

#endif  // VEVUVUVIRIV_BM25_POSTING_LISTS_H_
