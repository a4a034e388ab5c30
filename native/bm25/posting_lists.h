// Posting lists of sparse rows: for every column that occurs in the rows, the rows that hold it
// and their weights. Built once from CSR rows, they answer "which rows share this column, with
// what weight" in one binary search, the step every inner-product score over sparse rows needs
// (BM25.scores, the local index's top-k search).
//
//   CsrView documents{rows, indptr, indices, data};
//   const PostingLists lists = PostingLists::Build(documents);
//   const PostingsView view = lists.View();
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
#ifndef VEVUVUVIRIV_NATIVE_BM25_POSTING_LISTS_H_
#define VEVUVUVIRIV_NATIVE_BM25_POSTING_LISTS_H_

#include <algorithm>   // std::sort, std::lower_bound
#include <cstddef>     // size_t
#include <cstdint>     // int32_t, int64_t, uint32_t, uint64_t
#include <functional>  // std::function of the step callback
#include <limits>      // std::numeric_limits
#include <stdexcept>   // std::length_error
#include <utility>     // std::move, std::pair
#include <vector>      // the arrays

namespace vevu::bm25 {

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
  // calling thread between the passes of the build and every kStepEntries entries within them
  // (some tens of milliseconds apart); whatever it throws ends the build. Throws
  // std::length_error when the matrix has more rows than an int32_t row number holds.
  //
  // A counting sort: every entry's column gets a dense id (a hash table of the distinct
  // columns, which for BM25 rows stays small against the entries) and its column's count; the
  // distinct columns are sorted, which places each column's postings; one pass over the
  // entries in row order drops each at the next free place of its column, which leaves rows
  // ascending within a column.
  static PostingLists Build(const CsrView& documents,
                            const std::function<void()>& between_steps = {}) {
    if (documents.rows > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("posting lists hold at most 2147483647 rows");
    }
    const auto step = [&] {
      if (between_steps) between_steps();
    };
    const size_t entries = static_cast<size_t>(documents.indptr[documents.rows]);
    std::vector<uint32_t> ids(entries);
    std::vector<int64_t> columns;  // by id
    std::vector<int64_t> counts;   // by id: the column's postings
    {
      ColumnIds table;
      for (size_t e = 0; e < entries; ++e) {
        // Most columns of a large vocabulary miss the caches: asking for the slot of a later
        // entry now lets those misses overlap.
        if (e + kAhead < entries) table.Prefetch(documents.indices[e + kAhead]);
        if (e % kStepEntries == kStepEntries - 1) step();
        const uint32_t id = table.Id(documents.indices[e], columns);
        if (id == counts.size()) counts.push_back(0);
        ++counts[id];
        ids[e] = id;
      }
    }
    step();
    // The distinct columns in order, each with its id.
    std::vector<std::pair<int64_t, uint32_t>> sorted(columns.size());
    for (size_t id = 0; id < columns.size(); ++id) {
      sorted[id] = {columns[id], static_cast<uint32_t>(id)};
    }
    columns = std::vector<int64_t>();
    std::sort(sorted.begin(), sorted.end());
    PostingLists lists;
    Arrays& out = lists.arrays_;
    out.columns.resize(sorted.size());
    out.starts.resize(sorted.size() + 1);
    std::vector<int64_t>& next = counts;  // by id: where the column's next posting goes
    for (size_t place = 0; place < sorted.size(); ++place) {
      const auto [column, id] = sorted[place];
      out.columns[place] = column;
      out.starts[place + 1] = out.starts[place] + counts[id];
      next[id] = out.starts[place];
    }
    step();
    out.rows.resize(entries);
    out.weights.resize(entries);
    int64_t step_at = kStepEntries;
    for (size_t r = 0; r < documents.rows; ++r) {
      if (documents.indptr[r] >= step_at) {
        step();
        step_at = documents.indptr[r] + kStepEntries;
      }
      for (int64_t e = documents.indptr[r]; e < documents.indptr[r + 1]; ++e) {
        if (static_cast<size_t>(e) + kAhead < entries) {
          const int64_t later = next[ids[e + kAhead]];
          __builtin_prefetch(out.rows.data() + later, 1);
          __builtin_prefetch(out.weights.data() + later, 1);
        }
        const int64_t p = next[ids[e]]++;
        out.rows[p] = static_cast<int32_t>(r);
        out.weights[p] = documents.data[e];
      }
    }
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
  // How many entries ahead the build's passes ask for the memory they will touch.
  static constexpr size_t kAhead = 16;
  // Entries between two calls of the step callback within a pass: tens of milliseconds.
  static constexpr int64_t kStepEntries = int64_t{1} << 21;

  // Dense ids of distinct columns, in order of first sight: open addressing over a power-of-two
  // table, the slot chosen by the top bits of a multiplicative hash (so that columns which are
  // not hash values themselves, such as small integers, spread too), kept at most half full.
  class ColumnIds {
   public:
    ColumnIds() { Grow({}); }

    // Hints that `column` is looked up soon.
    void Prefetch(int64_t column) const { __builtin_prefetch(slots_.data() + SlotOf(column)); }

    // Returns the id of `column`, appending it to `columns` (indexed by id) when new.
    uint32_t Id(int64_t column, std::vector<int64_t>& columns) {
      if (2 * (columns.size() + 1) > slots_.size()) Grow(columns);
      for (size_t slot = SlotOf(column);; slot = (slot + 1) & mask_) {
        Slot& held = slots_[slot];
        if (held.id == kEmpty) {
          if (columns.size() >= kEmpty) throw std::length_error("too many distinct columns");
          held = Slot{column, static_cast<uint32_t>(columns.size())};
          columns.push_back(column);
          return held.id;
        }
        if (held.column == column) return held.id;
      }
    }

   private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

    // The column beside its id, so that a probe reads one place.
    struct Slot {
      int64_t column;
      uint32_t id;  // or kEmpty
    };

    size_t SlotOf(int64_t column) const {
      return static_cast<size_t>((static_cast<uint64_t>(column) * 0x9E3779B97F4A7C15u) >> shift_);
    }

    void Grow(const std::vector<int64_t>& columns) {
      ++bits_;
      shift_ = 64 - bits_;
      slots_.assign(size_t{1} << bits_, Slot{0, kEmpty});
      mask_ = slots_.size() - 1;
      for (size_t id = 0; id < columns.size(); ++id) {
        size_t slot = SlotOf(columns[id]);
        while (slots_[slot].id != kEmpty) slot = (slot + 1) & mask_;
        slots_[slot] = Slot{columns[id], static_cast<uint32_t>(id)};
      }
    }

    int bits_ = 9;  // the constructor's Grow makes 2^10 slots
    int shift_ = 55;
    size_t mask_ = 0;
    std::vector<Slot> slots_;
  };

  Arrays arrays_;
  size_t row_count_ = 0;
};

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_POSTING_LISTS_H_
