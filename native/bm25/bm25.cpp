// BM25 encoder: training, merging, idf, the encoders and the model text.
#include "native/bm25/bm25.h"

#include <algorithm>  // std::clamp for the derived length total, std::sort of token positions
#include <charconv>   // std::from_chars of integer tokens
#include <cmath>      // std::log, std::fabs, std::llround, std::isfinite
#include <cstring>    // std::memcpy of sort-key prefixes
#include <stdexcept>  // std::runtime_error, std::overflow_error, std::invalid_argument

#include "native/bm25/atomic_file.h"  // WriteFileAtomically
#include "native/bm25/limits.h"       // kCountMax, Check*: the limits of training
#include "native/bm25/weights.h"      // DocumentWeight, Normalise
#include "native/json/json.h"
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

// Exact inverse of json::json_escape: the parser stores object keys in escaped form, and the
// model file writes token keys escaped, so this turns a parsed key back into the token's bytes.
// A backslash before any other byte (never produced by json_escape) is kept as it is.
std::string UnescapeKey(const std::string& key) {
  std::string token;
  token.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c != '\\' || i + 1 == key.size()) {
      token += c;
      continue;
    }
    switch (key[i + 1]) {
      case 'b':
        token += '\b';
        break;
      case 't':
        token += '\t';
        break;
      case 'n':
        token += '\n';
        break;
      case 'f':
        token += '\f';
        break;
      case 'r':
        token += '\r';
        break;
      case '"':
        token += '"';
        break;
      case '\\':
        token += '\\';
        break;
      default:
        token += c;
        continue;
    }
    ++i;
  }
  return token;
}

// Returns the key under which the model text holds `token`: json_escape of it, and the control
// bytes that json_escape leaves raw written as \u00XX, so that every model text is standard JSON.
// Tokens without such bytes get exactly json_escape's text.
std::string ModelKey(const std::string& token) {
  std::string key = json::json_escape(token);
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20; };
  if (std::none_of(key.begin(), key.end(), control)) return key;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() + 8);
  for (const char c : key) {
    if (!control(c)) {
      out += c;
      continue;
    }
    out += "\\u00";
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Whether `value` is a count that a trained table could hold for a token: at least 1 (training
// stores no zero), at most the documents in documents mode, and in either mode at most the
// tokens of all documents (`length_bound`, from the model's average and count; negative when
// those are not known yet, and then not checked).
bool TrainableCount(int64_t value, BM25::Frequency frequency, int64_t documents,
                    double length_bound) {
  if (value < 1 || value > kCountMax) return false;
  if (documents < 0) return true;
  if (frequency == BM25::Frequency::kDocuments && value > documents) return false;
  return length_bound < 0.0 || static_cast<double>(value) <= length_bound;
}

// Whether `average` is an average length that training leaves after `documents` documents:
// 0 before the first, else between 1 and the longest document, finite.
bool TrainableAverage(double average, int64_t documents) {
  if (documents == 0) return average == 0.0;
  return average >= 1.0 && average <= static_cast<double>(kCountMax);
}

// The greatest number of tokens that `documents` documents of average length `average` (as the
// model text keeps it, to six decimals) can hold, with room for that rounding.
double LengthBound(double average, int64_t documents) {
  const double n = static_cast<double>(documents);
  return average * n + n * 1e-6 + 0.5;
}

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
  const double n_plus_one = static_cast<double>(static_cast<int64_t>(_doc_count) + 1);
  const auto it = _doc_token_frequency.find(token);
  if (it == _doc_token_frequency.end()) return std::log(n_plus_one / 1.5);
  return std::log(n_plus_one / (static_cast<double>(it->second) + 0.5));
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
  const double dl = static_cast<double>(length);
  return ((dl / _doc_length_average) * _b + (1.0 - _b)) * _k1;
}

template <typename Token>
BM25::SparseVector<Token> BM25::_encode_document(const std::vector<Token>& tokens) const {
  SparseVector<Token> result;
  if (tokens.empty()) return result;
  _require_statistics();
  const auto frequency = _token_frequency(tokens);
  const double K = _length_factor(tokens.size());
  for (const auto& [token, count] : frequency) result.emplace(token, DocumentWeight(K, count));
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
  const double K = _length_factor(tokens.size());
  result.reserve(runs.size());
  for (const TokenRun& run : runs) result.emplace_back(run.first, DocumentWeight(K, run.count));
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
    const double K = _length_factor(tokens.size());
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
        weight = DocumentWeight(K, static_cast<int32_t>(end - k));
      } else {
        scratch.colliding.clear();
        for (size_t c = k; c < end; ++c) scratch.colliding.push_back(token(c));
        std::vector<TokenRun> runs = SortedRuns(scratch.colliding);
        if (ids) OrderByValue(scratch.colliding, runs);
        weight = DocumentWeight(K, runs.front().count);
        for (size_t r = 1; r < runs.size(); ++r) weight += DocumentWeight(K, runs[r].count);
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

// ---- Model text -------------------------------------------------------------------------------

std::string BM25::_model_text(bool finite_only) const {
  const std::pair<const char*, double> scalars[] = {
      {"b", _b}, {"k1", _k1}, {"doc_length_average", _doc_length_average}};
  // "%f" writes an infinity or NaN as inf or nan, which no JSON reader takes back: refuse
  // rather than write a model that cannot be loaded.
  for (const auto& [name, value] : scalars) {
    if (finite_only && !std::isfinite(value)) {
      throw std::runtime_error(std::string("Failed to dump: ") + name + " is not a finite number");
    }
  }
  const auto finite = [](double value) { return std::isfinite(value) ? value : 0.0; };
  json::JSON root;
  root["_doc_token_frequency"] = json::Object();
  json::JSON& table = root["_doc_token_frequency"];
  for (const auto& [token, count] : _doc_token_frequency) table[ModelKey(token)] = count;
  root["_doc_count"] = _doc_count;
  root["_doc_length_average"] = finite(_doc_length_average);
  root["_b"] = finite(_b);
  root["_k1"] = finite(_k1);
  // Occurrences-mode models keep the layout they have always had.
  if (_frequency != Frequency::kOccurrences) {
    root["_frequency"] = std::string(frequency_name(_frequency));
  }
  return root.dump(1, "  ");
}

std::string BM25::dumps() const { return _model_text(true); }

void BM25::dump(const std::string& path) const {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("Failed to dump: the path contains a NUL byte");
  }
  // The whole text exists before the file is touched, and the file replaces the earlier one only
  // once it is complete on the disk.
  const std::string text = dumps();
  switch (WriteFileAtomically(path, text).error) {
    case FileWriteError::kNone:
      return;
    case FileWriteError::kOpen:
      throw std::runtime_error("Failed to dump: Unable to open file");
    case FileWriteError::kWrite:
      throw std::runtime_error("Failed to dump: Unable to write file");
  }
}

// A model text parsed, and the strings in it that hold a lone surrogate escape.
struct BM25::ParsedModel {
  json::JSON root;
  std::vector<std::string> lone_surrogates;
};

void BM25::load(const std::string& json_text) { _load_parsed(_parse_model(json_text, nullptr)); }

void BM25::load(const std::string& json_text, std::vector<std::string>& parse_reports) {
  _load_parsed(_parse_model(json_text, &parse_reports));
}

BM25::ParsedModel BM25::_parse_model(const std::string& json_text,
                                     std::vector<std::string>* reports) {
  if (json_text.empty()) throw std::runtime_error("json data should not be empty");
  ParsedModel parsed;
  json::ParseOptions options;
  options.decode_unicode_escapes = true;  // keys written by any standard JSON writer
  options.reports = reports;
  options.lone_surrogates = &parsed.lone_surrogates;
  parsed.root = json::JSON::Load(json_text, options);
  return parsed;
}

void BM25::_load_parsed(ParsedModel&& parsed) {
  // Until the load completes and its result is checked: a failed load leaves part of its text.
  _trainable = false;
  const bool merges_into_counts = !_doc_token_frequency.empty();
  json::JSON& root = parsed.root;  // the key subscript inserts: not const

  // The mode first: a file of the other mode sets it, like b and k1, and an unknown one changes
  // nothing.
  Frequency frequency = Frequency::kOccurrences;
  const json::JSON& mode = root["_frequency"];
  if (mode.GetKind() != json::JSON::Kind::Null) {
    bool ok = false;
    const std::string name = mode.AsString(ok);
    if (!ok || !parse_frequency(name, frequency)) {
      throw std::runtime_error("load frequency failed");
    }
  }
  _frequency = frequency;

  // The count and average the text holds, read ahead so that each token's count can be checked
  // against them; unknown (-1) when they are missing or would be refused at their own step.
  bool ok = false;
  int64_t documents = root["_doc_count"].AsInteger(ok);
  if (!ok || documents < 0 || documents > kCountMax) documents = -1;
  double length_bound = -1.0;
  const double average = root["_doc_length_average"].AsFloat(ok);
  if (ok && documents >= 0 && TrainableAverage(average, documents)) {
    length_bound = LengthBound(average, documents);
  }

  // Later lookups insert into the root but never move this member.
  const json::JSON& table = root["_doc_token_frequency"];
  for (const auto& [key, value] : table.Entries()) {
    const std::string token = UnescapeKey(key);
    for (const std::string& lone : parsed.lone_surrogates) {
      if (lone == token) {
        throw std::runtime_error("load doc_token_frequency failed: the token \"" + token +
                                 "\" holds a lone surrogate escape");
      }
    }
    const int64_t count = value.AsInteger(ok);
    // A count that training could not have left (negative, beyond 32 bits, more than the
    // documents or tokens) fails like one of the wrong kind: stored as 0, then refused.
    ok = ok && TrainableCount(count, _frequency, documents, length_bound);
    _doc_token_frequency[token] = ok ? static_cast<int32_t>(count) : 0;
    if (!ok) throw std::runtime_error("load doc_token_frequency failed");
  }

  const int64_t count = root["_doc_count"].AsInteger(ok);
  ok = ok && count >= 0 && count <= kCountMax;
  _doc_count = ok ? static_cast<int32_t>(count) : 0;
  _derive_length_total();
  if (!ok) throw std::runtime_error("load doc_count failed");
  _doc_length_average = root["_doc_length_average"].AsFloat(ok);
  if (!ok || !TrainableAverage(_doc_length_average, _doc_count)) {
    _doc_length_average = 0.0;
    ok = false;
  }
  _derive_length_total();
  if (!ok) throw std::runtime_error("load doc_length_average failed");
  // b and k1 are the caller's to choose, any finite value; "%f" cannot write the others.
  _b = root["_b"].AsFloat(ok);
  if (!ok || !std::isfinite(_b)) {
    _b = 0.0;
    throw std::runtime_error("load b failed");
  }
  _k1 = root["_k1"].AsFloat(ok);
  if (!ok || !std::isfinite(_k1)) {
    _k1 = 0.0;
    throw std::runtime_error("load k1 failed");
  }
  // The text's own values are checked above; only counts of earlier training that the text
  // lacks can make the statistics ones training cannot produce.
  _trainable = !merges_into_counts || _statistics_problem() == nullptr;
}

void BM25::_derive_length_total() {
  // Bounded for a failed load's partial state; a loaded count and average (each below 2^31)
  // give less than 2^62, and training adds to the total with an overflow check.
  constexpr double kBound = 4611686018427387904.0;  // 2^62
  double total = _doc_length_average * static_cast<double>(_doc_count);
  if (std::isnan(total)) total = 0.0;
  _doc_length_total = std::llround(std::clamp(total, -kBound, kBound));
}

BM25::ExactState BM25::exact_state() const {
  return ExactState{_model_text(false), _b, _k1, _doc_length_average, _doc_length_total};
}

BM25 BM25::from_exact_state(const ExactState& state) {
  BM25 bm25(0.0, 0.0);
  std::vector<std::string> reports;
  ParsedModel parsed = _parse_model(state.model, &reports);
  // dumps never writes text that the parser reports on: the state was made elsewhere.
  if (!reports.empty()) {
    throw std::invalid_argument("BM25 state: the model text is not what dumps writes (" +
                                reports.front() + ")");
  }
  bm25._load_parsed(std::move(parsed));
  if (!std::isfinite(state.b)) throw std::invalid_argument("BM25 state: b is not finite");
  if (!std::isfinite(state.k1)) throw std::invalid_argument("BM25 state: k1 is not finite");
  bm25._b = state.b;
  bm25._k1 = state.k1;
  bm25._doc_length_average = state.doc_length_average;
  bm25._doc_length_total = state.doc_length_total;
  if (const char* problem = bm25._statistics_problem()) {
    throw std::invalid_argument(std::string("BM25 state: ") + problem);
  }
  return bm25;
}

const char* BM25::_statistics_problem() const {
  const int64_t documents = _doc_count;
  if (documents < 0) return "doc_count is negative";
  if (!TrainableAverage(_doc_length_average, documents)) {
    return "doc_length_average is not the average of a trained model";
  }
  // The total is exact after training and merging, and the nearest integer of average x count
  // after a load; the average is the total's over the count, to a double's precision.
  const auto total = static_cast<double>(_doc_length_total);
  if (documents == 0
          ? _doc_length_total != 0
          : _doc_length_total < documents || _doc_length_total > documents * int64_t{kCountMax} ||
                std::fabs(_doc_length_average * static_cast<double>(documents) - total) >
                    0.5 + total * 1e-12) {
    return "doc_length_total does not match doc_count and doc_length_average";
  }
  const double length_bound = LengthBound(_doc_length_average, documents);
  for (const auto& entry : _doc_token_frequency) {
    if (!TrainableCount(entry.second, _frequency, documents, length_bound)) {
      return "doc_token_frequency holds a count that training cannot produce";
    }
  }
  return nullptr;
}

template std::unordered_map<std::string, int32_t> BM25::_token_frequency(
    const std::vector<std::string>&);
template std::unordered_map<int64_t, int32_t> BM25::_token_frequency(const std::vector<int64_t>&);

}  // namespace vevu::bm25
