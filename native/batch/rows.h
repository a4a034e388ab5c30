// The rows of the texts pass: a counted document's or query's BM25 row, weighed as
// BM25::append_document and append_query weigh a token list, bit for bit; and the counts of
// documents kept (CountedRows) until the statistics they are weighed with are final.
//
//   const size_t tokens = worker.Count(jieba, text, choices, filter);
//   detail::AppendDocumentRow(bm25, worker, tokens, rows);  // or AppendQueryRow
//
// Thread-safety: the encoder is only read (the caller holds its lock, shared); each thread uses
// its own worker and rows. Ownership: nothing is kept past a call. A failure (the encoder has no
// statistics, a document too long, std::bad_alloc) leaves `rows` with the rows it had.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_ROWS_H_
#define VEVUVUVIRIV_NATIVE_BATCH_ROWS_H_

#include <algorithm>  // std::sort
#include <cstddef>    // size_t
#include <cstdint>    // uint32_t, int32_t
#include <string>     // a word's text for its idf
#include <utility>    // std::pair
#include <vector>     // counts and entries

#include "native/batch/row_sort.h"  // DocumentToken, SortByKey
#include "native/batch/word_table.h"
#include "native/batch/worker.h"
#include "native/bm25/bm25.h"
#include "native/bm25/internal.h"  // RequireStatistics, LengthFactor
#include "native/bm25/limits.h"    // CheckDocumentSize
#include "native/bm25/sparse_rows.h"
#include "native/bm25/weights.h"  // DocumentWeight, Normalise

namespace vevu::batch::detail {

// Sorts the worker's distinct tokens into the order of a document row: ascending columns, the
// words of one column in ascending byte order, which is the order in which the token-list
// encoders add the weights of words that share a column.
inline void SortForRow(Worker& worker) {
  SortByKey(worker.document, worker.sorted, worker.buckets);
  std::vector<DocumentToken>& document = worker.document;
  // Words that share a column (rare: a hash collision) go in byte order.
  const WordTable& table = worker.table;
  const auto by_text = [&](const DocumentToken& a, const DocumentToken& b) {
    return table.Text(a.id()) < table.Text(b.id());
  };
  for (size_t i = 0; i + 1 < document.size();) {
    size_t j = i + 1;
    while (j < document.size() && document[j].column() == document[i].column()) ++j;
    if (j - i > 1) std::sort(document.begin() + i, document.begin() + j, by_text);
    i = j;
  }
}

// Appends the document row of `count` distinct tokens in row order (see SortForRow), token k at
// column and count at(k), of a document of `tokens` tokens: BM25::append_document's row.
template <class ColumnAndCount>
void AppendDocumentRow(const bm25::BM25& bm25, size_t tokens, size_t count, ColumnAndCount&& at,
                       bm25::SparseRows& rows) {
  double length_factor = 0.0;
  if (count > 0) {
    bm25::BM25::Internal::RequireStatistics(bm25);
    bm25::CheckDocumentSize(tokens);
    length_factor = bm25::BM25::Internal::LengthFactor(bm25, tokens);
  }
  rows.AppendSortedRow(count, [&](size_t k) {
    const auto [column, tf] = at(k);
    return bm25::SparseRows::Entry{column,
                                   bm25::DocumentWeight(length_factor, static_cast<int32_t>(tf))};
  });
}

// Appends the row of the document the worker just counted (`tokens` tokens).
inline void AppendDocumentRow(const bm25::BM25& bm25, Worker& worker, size_t tokens,
                              bm25::SparseRows& rows) {
  SortForRow(worker);
  AppendDocumentRow(
      bm25, tokens, worker.document.size(),
      [&](size_t k) {
        const DocumentToken& token = worker.document[k];
        return std::pair<uint32_t, uint32_t>(token.column(), token.tf);
      },
      rows);
}

// Documents as their rows need them before the statistics are final: each one's length and,
// in row order, each of its tokens' column and count.
struct CountedRows {
  std::vector<uint32_t> lengths;  // tokens of each document (at most 2147483647)
  std::vector<size_t> ends;       // entries after each document
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // column and count
};

// Appends the document the worker just counted (`tokens` tokens) to `counted`.
inline void KeepCounts(Worker& worker, size_t tokens, CountedRows& counted) {
  bm25::CheckDocumentSize(tokens);
  SortForRow(worker);
  for (const DocumentToken& token : worker.document) {
    counted.entries.emplace_back(token.column(), token.tf);
  }
  counted.lengths.push_back(static_cast<uint32_t>(tokens));
  counted.ends.push_back(counted.entries.size());
}

// Appends the row of each document of `counted`, weighed with the statistics of `bm25`.
inline void AppendCountedRows(const bm25::BM25& bm25, const CountedRows& counted,
                              bm25::SparseRows& rows) {
  size_t begin = 0;
  for (size_t d = 0; d < counted.lengths.size(); ++d) {
    const size_t end = counted.ends[d];
    AppendDocumentRow(
        bm25, counted.lengths[d], end - begin, [&](size_t k) { return counted.entries[begin + k]; },
        rows);
    begin = end;
  }
}

// Appends the row of the query the worker just counted: BM25::append_query's row.
inline void AppendQueryRow(const bm25::BM25& bm25, Worker& worker, size_t tokens,
                           bm25::SparseRows& rows) {
  worker.entries.clear();
  if (tokens > 0) {
    bm25::BM25::Internal::RequireStatistics(bm25);
    const WordTable& table = worker.table;
    std::vector<WordTable::Word>& words = worker.table.words();
    // The weights are normalised by their sum in ascending byte order of the words.
    std::vector<DocumentToken>& document = worker.document;
    std::sort(document.begin(), document.end(),
              [&](const DocumentToken& a, const DocumentToken& b) {
                return table.Text(a.id()) < table.Text(b.id());
              });
    worker.weights.clear();
    for (size_t i = 0; i < document.size(); ++i) {
      const uint32_t id = document[i].id();
      WordTable::Word& word = words[id];
      if (!word.has_idf) {
        word.idf = bm25.idf(std::string(table.Text(id)));
        word.has_idf = true;
      }
      worker.weights.emplace_back(i, word.idf);
    }
    bm25::Normalise(worker.weights);
    for (const auto& [i, weight] : worker.weights) {
      worker.entries.push_back(bm25::SparseRows::Entry{document[i].column(), weight});
    }
  }
  rows.AppendRow(worker.entries);
}

}  // namespace vevu::batch::detail

#endif  // VEVUVUVIRIV_NATIVE_BATCH_ROWS_H_
