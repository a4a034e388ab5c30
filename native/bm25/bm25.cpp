// BM25 encoder: training, merging, idf and the encoders (the model file: model_file.cpp).
#include "native/bm25/bm25.h"

#include <algorithm>  // std::sort of token positions
#include <charconv>   // std::from_chars of integer tokens
#include <cmath>      // std::fabs
#include <cstring>    // std::memcpy of sort-key prefixes
#include <stdexcept>  // std::runtime_error, std::overflow_error, std::invalid_argument

#include "native/bm25/limits.h"      // Check*: the limits of training
#include "native/bm25/weights.h"     // Idf, LengthFactor, DocumentWeight, Normalise
#include "native/util/murmur3.h"     // token_index
#include "native/util/view_table.h"  // ViewTable: the counts of a batch

namespace vevu::bm25 {
namespace {

constexpr double kZeroTolerance = 1e-9;

// Returns a key of the statistics table from a key of a table or a view.
const std::string& TableKey(const std::string& key) { return key; }
std::string TableKey(std::string_view key) { return std::string(key); }

// Returns the statistics key of a token: the text itself, or the decimal text of an id.
const std::string& KeyText(const std::string& token) { return token; }
std::string KeyText(int64_t token) { return std::to_string(token); }

// One distinct token of a list: the position of its first occurrence and its count.
struct TokenRun {
  size_t first;
  int32_t count;
};

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A token's sort key: its first eight bytes as a big-endian number (zero-padded), its length
// and its position. Ordering by the number first settles almost every comparison of short
// tokens (a Chinese word of two characters is six bytes) without a call to memcmp.
struct SortKey {
  uint64_t prefix;
  size_t length;
  size_t position;
};

SortKey MakeSortKey(std::string_view token, size_t position) {
  const char* p = token.data();
  const size_t n = token.size();
  uint64_t bytes = 0;
  if constexpr (!kLittleEndian) {
    for (size_t i = 0; i < 8; ++i) {
      bytes = bytes << 8 | (i < n ? static_cast<unsigned char>(p[i]) : 0u);
    }
    return SortKey{bytes, n, position};
  }
  // Little-endian: whole loads, never past the token's end (it may end a mapped page), with
  // byte i at bits 8i, then swapped so that byte 0 is the most significant.
  if (n >= 8) {
    std::memcpy(&bytes, p, 8);
  } else if (n >= 4) {
    uint32_t low = 0;
    uint32_t high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);  // overlaps `low` when n < 8
    bytes = low | uint64_t{high} << (8 * (n - 4));
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    bytes = byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
  }
  return SortKey{__builtin_bswap64(bytes), n, position};
}

// Returns the term-frequency table of `tokens` as runs in ascending byte order of the tokens:
// a sort of the positions instead of a hash table.
std::vector<TokenRun> SortedRuns(TokenSpan tokens) {
  std::vector<SortKey> keys;
  keys.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) keys.push_back(MakeSortKey(tokens[i], i));
  // Byte-wise order of the tokens, then position. Equal prefixes of two tokens of at most eight
  // bytes mean one is the other plus zero bytes: the shorter comes first.
  const auto compare = [&](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    if (a.length <= 8 && b.length <= 8)
      return a.length == b.length ? 0 : a.length < b.length ? -1 : 1;
    return tokens[a.position].compare(tokens[b.position]);
  };
  std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a.position < b.position;
  });
  std::vector<TokenRun> runs;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0 && compare(keys[k - 1], keys[k]) == 0) {
      ++runs.back().count;
    } else {
      runs.push_back(TokenRun{keys[k].position, 1});
    }
  }
  return runs;
}

// Reorders `runs` of the decimal texts of integer tokens into ascending numeric order: the key
// order of the int forms, in which they sum weights.
void OrderByValue(TokenSpan tokens, std::vector<TokenRun>& runs) {
  std::vector<std::pair<int64_t, TokenRun>> keyed;
  keyed.reserve(runs.size());
  for (const TokenRun& run : runs) {
    const std::string_view text = tokens[run.first];
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    keyed.emplace_back(value, run);
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = keyed[i].second;
}

}  // namespace

const char* BM25::frequency_name(Frequency frequency) {
  return frequency == Frequency::kDocuments ? "documents" : "occurrences";
}

bool BM25::parse_frequency(std::string_view name, Frequency& frequency) {
  for (const Frequency candidate : {Frequency::kOccurrences, Frequency::kDocuments}) {
    if (name == frequency_name(candidate)) {
      frequency = candidate;
      return true;
    }
  }
  return false;
}

BM25::BM25(double b, double k1, Frequency frequency) : _b(b), _k1(k1), _frequency(frequency) {}

uint32_t BM25::token_index(std::string_view token) { return util::Murmur3X86_32(token); }

uint32_t BM25::token_index(int64_t token) { return token_index(KeyText(token)); }

double BM25::idf(const std::string& token) const {
  const auto it = _doc_token_frequency.find(token);
  return Idf(_doc_count, it == _doc_token_frequency.end() ? 1 : it->second);
}

template <typename Token>
std::unordered_map<Token, int32_t> BM25::_token_frequency(const std::vector<Token>& tokens) {
  CheckDocumentSize(tokens.size());
  std::unordered_map<Token, int32_t> frequency;
  for (const Token& token : tokens) ++frequency[token];
  return frequency;
}

// ---- Training and merging -------------------------------------------------------------------

void BM25::_train(TokenSpan tokens) {
  if (tokens.empty()) return;
  CheckDocumentSize(tokens.size());
  const std::vector<TokenRun> runs = SortedRuns(tokens);
  std::vector<KeyCount> counts;
  counts.reserve(runs.size());
  for (const TokenRun& run : runs) {
    counts.push_back(KeyCount{tokens[run.first], _count_added(run.count)});
  }
  _add_counts(counts, 1, static_cast<int64_t>(tokens.size()));
}

void BM25::_train(const std::vector<std::string>& tokens) {
  _train(std::vector<std::string_view>(tokens.begin(), tokens.end()));
}

void BM25::_train(const std::vector<int64_t>& tokens) {
  if (tokens.empty()) return;
  const auto frequency = _token_frequency(tokens);
  std::vector<std::string> keys;  // one decimal conversion per distinct id
  keys.reserve(frequency.size());
  std::vector<KeyCount> counts;
  counts.reserve(frequency.size());
  for (const auto& [token, count] : frequency) {
    keys.push_back(KeyText(token));
    counts.push_back(KeyCount{keys.back(), _count_added(count)});  // reserved: keys stay put
  }
  _add_counts(counts, 1, static_cast<int64_t>(tokens.size()));
}

BM25::Totals BM25::_totals_after(int32_t documents, int64_t length) const {
  const int64_t doc_count = int64_t{_doc_count} + documents;
  CheckDocumentCount(doc_count);
  Totals totals{static_cast<int32_t>(doc_count), 0};
  if (__builtin_add_overflow(_doc_length_total, length, &totals.length)) {
    throw std::overflow_error("BM25 length total would exceed 9223372036854775807");
  }
  return totals;
}

void BM25::_set_totals(Totals totals) {
  _doc_count = totals.documents;
  _doc_length_total = totals.length;
  // The average of everything counted so far, as training one document at a time leaves it.
  if (_doc_count != 0) {
    _doc_length_average = static_cast<double>(_doc_length_total) / static_cast<double>(_doc_count);
  }
}

template <typename Counts>
void BM25::_add_counts(const Counts& counts, int32_t documents, int64_t length) {
  const Totals totals = _totals_after(documents, length);
  // One lookup per key, adding at once: if a count would overflow or memory runs out, the
  // counts added so far are taken back and the keys that entered leave again, so that a
  // refused addition leaves no trace.
  std::vector<std::pair<int32_t*, int32_t>> added;
  std::vector<const std::string*> inserted;  // the keys of new entries, which never move
  try {
    added.reserve(counts.size());
    inserted.reserve(counts.size());
    // A new table is sized once (keys that repeat only leave it a little roomy); one already in
    // use keeps growing geometrically, as a reserve per addition would rehash it every time.
    if (_doc_token_frequency.empty()) _doc_token_frequency.reserve(counts.size());
    for (const auto& [key, count] : counts) {
      const auto [it, is_new] = _doc_token_frequency.try_emplace(TableKey(key), 0);
      if (is_new) inserted.push_back(&it->first);
      const int64_t sum = int64_t{it->second} + count;
      CheckTokenCount(sum);
      it->second = static_cast<int32_t>(sum);
      added.emplace_back(&it->second, count);
    }
  } catch (...) {
    for (const auto& [entry, count] : added) *entry -= count;
    for (const std::string* key : inserted) {
      _doc_token_frequency.erase(_doc_token_frequency.find(*key));
    }
    throw;
  }
  _set_totals(totals);
}
// For native callers that count documents themselves (native/batch).
template void BM25::_add_counts(const std::vector<BM25::KeyCount>&, int32_t, int64_t);

void BM25::train(const std::vector<std::string>& tokens) {
  if (tokens.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _train(tokens);
}

void BM25::train(TokenSpan tokens) {
  if (tokens.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _train(tokens);
}

void BM25::train(const std::vector<int64_t>& tokens) {
  if (tokens.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _train(tokens);
}

void BM25::train(const std::vector<std::vector<int64_t>>& docs) {
  if (docs.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  for (const auto& tokens : docs) _train(tokens);
}

void BM25::train(const TokenBatch& docs) {
  if (docs.size() == 0) throw std::runtime_error("trainning tokens_vec should not be empty");
  // The batch is counted apart, one lookup of a view per token (the texts outlive the call),
  // and added in one step, so a refused document refuses the batch.
  struct BatchCount {
    int64_t count;
    size_t last_document;  // 1 + the last document that counted the token; 0 for none
  };
  util::ViewTable<BatchCount> table;
  int64_t documents = 0;
  int64_t length = 0;
  const bool every_occurrence = _frequency == Frequency::kOccurrences;
  for (size_t i = 0; i < docs.size(); ++i) {
    const TokenSpan tokens = docs.document(i);
    if (tokens.empty()) continue;
    CheckDocumentSize(tokens.size());
    ++documents;
    length += static_cast<int64_t>(tokens.size());
    for (const std::string_view token : tokens) {
      BatchCount& entry = table.FindOrInsert(token, BatchCount{0, 0});
      if (every_occurrence || entry.last_document != i + 1) {
        ++entry.count;
        entry.last_document = i + 1;
      }
    }
  }
  CheckDocumentCount(documents);
  std::vector<KeyCount> counts;
  counts.reserve(table.entries().size());
  for (const auto& entry : table.entries()) {
    CheckTokenCount(entry.value.count);
    counts.push_back(KeyCount{entry.key, static_cast<int32_t>(entry.value.count)});
  }
  _add_counts(counts, static_cast<int32_t>(documents), length);
}

void BM25::merge(const BM25& other) {
  if (other._frequency != _frequency) {
    throw std::invalid_argument(std::string("cannot merge a BM25 counting ") +
                                frequency_name(other._frequency) + " into one counting " +
                                frequency_name(_frequency));
  }
  // A state that training could not have produced (a model loaded into a trained encoder keeps
  // the counts the text lacks; a failed load keeps part of its text) would make a merged one too.
  for (const BM25* encoder : {static_cast<const BM25*>(this), &other}) {
    if (!encoder->_trainable) {
      const char* problem = encoder->_statistics_problem();
      throw std::invalid_argument(
          std::string("cannot merge: ") + (encoder == this ? "this" : "the other") + " BM25's " +
          (problem != nullptr ? problem : "statistics are a failed load's"));
    }
  }
  if (&other == this) {
    const BM25 copy(other);  // the table must not change while it is read
    merge(copy);
    return;
  }
  if (_doc_token_frequency.empty()) {
    // Nothing to add to: a copy of the table, which keeps the hashes of its entries, costs less
    // than an insertion per key.
    const Totals totals = _totals_after(other._doc_count, other._doc_length_total);
    TokenFrequency table(other._doc_token_frequency);
    _doc_token_frequency.swap(table);
    _set_totals(totals);
    return;
  }
  _add_counts(other._doc_token_frequency, other._doc_count, other._doc_length_total);
}

// ---- Encoding ---------------------------------------------------------------------------------

void BM25::_require_statistics() const {
  if (_doc_count == 0 || std::fabs(_doc_length_average) < kZeroTolerance) {
    throw std::runtime_error("BM25 has not been initialized");
  }
}

double BM25::_length_factor(size_t length) const {
  return LengthFactor(_b, _k1, _doc_length_average, length);
}

template <typename Token>
BM25::SparseVector<Token> BM25::_encode_document(const std::vector<Token>& tokens) const {
  SparseVector<Token> result;
  if (tokens.empty()) return result;
  _require_statistics();
  const auto frequency = _token_frequency(tokens);
  const double length_factor = _length_factor(tokens.size());
  for (const auto& [token, count] : frequency) {
    result.emplace(token, DocumentWeight(length_factor, count));
  }
  return result;
}

template <typename Token>
BM25::SparseVector<Token> BM25::_encode_query(const std::vector<Token>& tokens) const {
  SparseVector<Token> result;
  if (tokens.empty()) return result;
  _require_statistics();
  for (const Token& token : tokens) {
    const double weight = idf(KeyText(token));
    double& entry = result[token];
    // The first occurrence decides; query term frequency does not count.
    if (std::fabs(entry) < kZeroTolerance) entry = weight;
  }
  Normalise(result);
  return result;
}

BM25::SparseVector<std::string> BM25::encode_document(
    const std::vector<std::string>& tokens) const {
  return _encode_document(tokens);
}

BM25::SparseVector<int64_t> BM25::encode_document(const std::vector<int64_t>& tokens) const {
  return _encode_document(tokens);
}

BM25::SparseVector<std::string> BM25::encode_query(const std::vector<std::string>& tokens) const {
  return _encode_query(tokens);
}

BM25::SparseVector<int64_t> BM25::encode_query(const std::vector<int64_t>& tokens) const {
  return _encode_query(tokens);
}

BM25::SparsePositions BM25::encode_document(TokenSpan tokens) const {
  SparsePositions result;
  if (tokens.empty()) return result;
  _require_statistics();
  CheckDocumentSize(tokens.size());
  const std::vector<TokenRun> runs = SortedRuns(tokens);
  const double length_factor = _length_factor(tokens.size());
  result.reserve(runs.size());
  for (const TokenRun& run : runs) {
    result.emplace_back(run.first, DocumentWeight(length_factor, run.count));
  }
  return result;
}

BM25::SparsePositions BM25::encode_query(TokenSpan tokens) const {
  return _encode_query(tokens, false);
}

BM25::SparsePositions BM25::_encode_query(TokenSpan tokens, bool ids) const {
  SparsePositions result;
  if (tokens.empty()) return result;
  _require_statistics();
  std::vector<TokenRun> runs = SortedRuns(tokens);
  if (ids) OrderByValue(tokens, runs);
  // Every occurrence of a token has the same idf, so each entry ends as that idf under the
  // first-occurrence rule of the other forms.
  result.reserve(runs.size());
  std::string key;
  for (const TokenRun& run : runs) {
    key.assign(tokens[run.first]);
    result.emplace_back(run.first, idf(key));
  }
  Normalise(result);
  return result;
}

void BM25::_append_row(TokenSpan tokens, const SparsePositions& weights, SparseRows& rows) {
  std::vector<SparseRows::Entry> entries;
  entries.reserve(weights.size());
  for (const auto& [position, weight] : weights) {
    entries.push_back(SparseRows::Entry{token_index(tokens[position]), weight});
  }
  rows.AppendRow(entries);
}

void BM25::append_document(TokenSpan tokens, SparseRows& rows, bool ids) const {
  DocumentScratch scratch;
  _append_document(tokens, ids, scratch, rows);
}

void BM25::_append_document(TokenSpan tokens, bool ids, DocumentScratch& scratch,
                            SparseRows& rows) const {
  scratch.entries.clear();
  if (!tokens.empty()) {
    _require_statistics();
    CheckDocumentSize(tokens.size());
    const double length_factor = _length_factor(tokens.size());
    // One sort of (column, position) pairs: a column holds one token, counted by the length of
    // its run, unless tokens collide; those add their weights in the key order of the single
    // forms.
    std::vector<uint64_t>& order = scratch.order;
    order.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
      order.push_back(uint64_t{token_index(tokens[i])} << 32 | i);
    }
    std::sort(order.begin(), order.end());
    const auto token = [&](size_t k) { return tokens[order[k] & 0xFFFFFFFFu]; };
    for (size_t k = 0, end = 0; k < order.size(); k = end) {
      const auto column = static_cast<uint32_t>(order[k] >> 32);
      bool one_token = true;
      for (end = k + 1; end < order.size() && static_cast<uint32_t>(order[end] >> 32) == column;
           ++end) {
        one_token = one_token && token(end) == token(k);
      }
      double weight = 0.0;
      if (one_token) {
        weight = DocumentWeight(length_factor, static_cast<int32_t>(end - k));
      } else {
        scratch.colliding.clear();
        for (size_t c = k; c < end; ++c) scratch.colliding.push_back(token(c));
        std::vector<TokenRun> runs = SortedRuns(scratch.colliding);
        if (ids) OrderByValue(scratch.colliding, runs);
        weight = DocumentWeight(length_factor, runs.front().count);
        for (size_t r = 1; r < runs.size(); ++r) {
          weight += DocumentWeight(length_factor, runs[r].count);
        }
      }
      scratch.entries.push_back(SparseRows::Entry{column, weight});
    }
  }
  rows.AppendSortedRow(scratch.entries);
}

void BM25::append_query(TokenSpan tokens, SparseRows& rows, bool ids) const {
  _append_row(tokens, _encode_query(tokens, ids), rows);
}

void BM25::append_documents(const TokenBatch& docs, SparseRows& rows) const {
  const size_t before = rows.rows();
  try {
    DocumentScratch scratch;
    for (size_t i = 0; i < docs.size(); ++i) {
      _append_document(docs.document(i), docs.ids(i), scratch, rows);
    }
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

void BM25::append_queries(const TokenBatch& queries, SparseRows& rows) const {
  const size_t before = rows.rows();
  try {
    for (size_t i = 0; i < queries.size(); ++i) {
      append_query(queries.document(i), rows, queries.ids(i));
    }
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

template std::unordered_map<std::string, int32_t> BM25::_token_frequency(
    const std::vector<std::string>&);
template std::unordered_map<int64_t, int32_t> BM25::_token_frequency(const std::vector<int64_t>&);

}  // namespace vevu::bm25
