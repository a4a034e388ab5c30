// BM25 encoder: training, idf and the two encoders.
#include "bm25/bm25.h"

#include <algorithm>  // std::clamp for the derived length total, std::sort of token positions
#include <cmath>      // std::log, std::fabs, std::llround
#include <cstring>    // std::memcpy of sort-key prefixes
#include <fstream>    // the model file
#include <limits>     // the 32-bit count limit
#include <stdexcept>  // std::runtime_error, std::overflow_error, std::invalid_argument

#include "json/json.hpp"

namespace quarn::typing::text {
namespace {

constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();
constexpr double kZeroTolerance = 1e-9;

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

// One distinct token of a list: the position of its first occurrence and its count.
struct TokenRun {
  size_t first;
  int32_t count;
};

// Throws std::overflow_error when a document has more tokens than a count can hold.
void CheckDocumentSize(size_t tokens) {
  if (tokens > static_cast<size_t>(kCountMax)) {
    throw std::overflow_error("BM25 document has more than 2147483647 tokens");
  }
}

[[noreturn]] void ThrowTokenCountOverflow() {
  throw std::overflow_error("BM25 count of a token would exceed 2147483647");
}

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
std::vector<TokenRun> SortedRuns(const std::vector<std::string_view>& tokens) {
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

}  // namespace

BM25::BM25(double b, double k1) : _b(b), _k1(k1) {}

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

void BM25::_train(const std::vector<std::string_view>& tokens) {
  if (tokens.empty()) return;
  CheckDocumentSize(tokens.size());
  const std::vector<TokenRun> runs = SortedRuns(tokens);
  std::vector<KeyCount> document;
  document.reserve(runs.size());
  for (const TokenRun& run : runs) document.push_back(KeyCount{tokens[run.first], run.count});
  _add_document(document, tokens.size());
}

void BM25::_train(const std::vector<std::string>& tokens) {
  _train(std::vector<std::string_view>(tokens.begin(), tokens.end()));
}

void BM25::_train(const std::vector<int64_t>& tokens) {
  if (tokens.empty()) return;
  const auto frequency = _token_frequency(tokens);
  std::vector<std::string> keys;  // one decimal conversion per distinct id
  keys.reserve(frequency.size());
  std::vector<KeyCount> document;
  document.reserve(frequency.size());
  for (const auto& [token, count] : frequency) {
    keys.push_back(KeyText(token));
    document.push_back(KeyCount{keys.back(), count});  // reserved: no reallocation moves keys
  }
  _add_document(document, tokens.size());
}

void BM25::_add_document(const std::vector<KeyCount>& document, size_t length) {
  // Every limit is checked before anything changes, so a refused document leaves no trace.
  if (_doc_count == kCountMax) {
    throw std::overflow_error("BM25 document count would exceed 2147483647");
  }
  std::vector<int32_t*> counts(document.size(), nullptr);  // nullptr: a key new to the table
  for (size_t i = 0; i < document.size(); ++i) {
    const auto it = _doc_token_frequency.find(std::string(document[i].key));
    if (it == _doc_token_frequency.end()) continue;
    if (it->second > kCountMax - document[i].count) ThrowTokenCountOverflow();
    counts[i] = &it->second;
  }
  // New keys enter with 0 first; if memory runs out, the ones entered so far leave again.
  std::vector<std::string_view> inserted;
  try {
    inserted.reserve(document.size());
    for (size_t i = 0; i < document.size(); ++i) {
      if (counts[i] != nullptr) continue;
      counts[i] = &_doc_token_frequency.emplace(std::string(document[i].key), 0).first->second;
      inserted.push_back(document[i].key);
    }
  } catch (...) {
    for (const std::string_view key : inserted) _doc_token_frequency.erase(std::string(key));
    throw;
  }
  // Pointers into the table stay valid across the rehashes of the insertions above.
  for (size_t i = 0; i < document.size(); ++i) *counts[i] += document[i].count;
  ++_doc_count;
  _doc_length_total += static_cast<int64_t>(length);
  _doc_length_average = static_cast<double>(_doc_length_total) / static_cast<double>(_doc_count);
}

void BM25::train(const std::vector<std::string>& tokens) {
  if (tokens.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _train(tokens);
}

void BM25::train(const std::vector<std::string_view>& tokens) {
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

void BM25::_require_statistics() const {
  if (_doc_count == 0 || std::fabs(_doc_length_average) < kZeroTolerance) {
    throw std::runtime_error("BM25 has not been initialized");
  }
}

double BM25::_length_factor(size_t length) const {
  const double dl = static_cast<double>(length);
  return ((dl / _doc_length_average) * _b + (1.0 - _b)) * _k1;
}

double BM25::_document_weight(double length_factor, int32_t count) {
  const double tf = static_cast<double>(count);
  return 0.0 + tf / (length_factor + tf);  // as a new entry of 0.0 plus the weight
}

template <typename Entries>
void BM25::_normalise(Entries& entries) {
  double sum = 0.0;
  for (const auto& entry : entries) sum += entry.second;
  for (auto& entry : entries) entry.second /= sum;
}

template <typename Token>
BM25::SparseVector<Token> BM25::_encode_document(const std::vector<Token>& tokens) const {
  SparseVector<Token> result;
  if (tokens.empty()) return result;
  _require_statistics();
  const auto frequency = _token_frequency(tokens);
  const double K = _length_factor(tokens.size());
  for (const auto& [token, count] : frequency) result.emplace(token, _document_weight(K, count));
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
  _normalise(result);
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

BM25::SparsePositions BM25::encode_document(const std::vector<std::string_view>& tokens) const {
  SparsePositions result;
  if (tokens.empty()) return result;
  _require_statistics();
  CheckDocumentSize(tokens.size());
  const std::vector<TokenRun> runs = SortedRuns(tokens);
  const double K = _length_factor(tokens.size());
  result.reserve(runs.size());
  for (const TokenRun& run : runs) result.emplace_back(run.first, _document_weight(K, run.count));
  return result;
}

BM25::SparsePositions BM25::encode_query(const std::vector<std::string_view>& tokens) const {
  SparsePositions result;
  if (tokens.empty()) return result;
  _require_statistics();
  const std::vector<TokenRun> runs = SortedRuns(tokens);
  // Every occurrence of a token has the same idf, so each entry ends as that idf under the
  // first-occurrence rule of the other forms.
  result.reserve(runs.size());
  std::string key;
  for (const TokenRun& run : runs) {
    key.assign(tokens[run.first]);
    result.emplace_back(run.first, idf(key));
  }
  _normalise(result);
  return result;
}

void BM25::dump(const std::string& path) const {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("Failed to dump: the path contains a NUL byte");
  }
  // "%f" writes an infinity or NaN as inf or nan, which no JSON reader takes back: refuse
  // rather than write a model that cannot be loaded.
  const std::pair<const char*, double> scalars[] = {
      {"b", _b}, {"k1", _k1}, {"doc_length_average", _doc_length_average}};
  for (const auto& [name, value] : scalars) {
    if (!std::isfinite(value)) {
      throw std::runtime_error(std::string("Failed to dump: ") + name + " is not a finite number");
    }
  }
  // The whole text exists before the file is touched, so a failure while building it leaves
  // any previous file intact.
  json::JSON root;
  root["_doc_token_frequency"] = json::Object();
  json::JSON& table = root["_doc_token_frequency"];
  for (const auto& [token, count] : _doc_token_frequency) table[json::json_escape(token)] = count;
  root["_doc_count"] = _doc_count;
  root["_doc_length_average"] = _doc_length_average;
  root["_b"] = _b;
  root["_k1"] = _k1;
  const std::string text = root.dump(1, "  ");

  std::ofstream out(path);
  if (!out.is_open()) throw std::runtime_error("Failed to dump: Unable to open file");
  out << text;
  out.close();
  if (!out) throw std::runtime_error("Failed to dump: Unable to write file");
}

void BM25::load(const std::string& json_text) {
  if (json_text.empty()) throw std::runtime_error("json data should not be empty");
  json::JSON root;
  root = json::JSON::Load(json_text);

  // Later lookups insert into the root but never move this member.
  const json::JSON& table = root["_doc_token_frequency"];
  for (const auto& [key, value] : table.Entries()) {
    bool ok = false;
    // The low 32 bits are stored even when the kind is wrong (then 0), before the check.
    _doc_token_frequency[UnescapeKey(key)] = static_cast<int32_t>(value.AsInteger(ok));
    if (!ok) throw std::runtime_error("load doc_token_frequency failed");
  }

  bool ok = false;
  _doc_count = static_cast<int32_t>(root["_doc_count"].AsInteger(ok));
  _derive_length_total();
  if (!ok) throw std::runtime_error("load doc_count failed");
  _doc_length_average = root["_doc_length_average"].AsFloat(ok);
  _derive_length_total();
  if (!ok) throw std::runtime_error("load doc_length_average failed");
  _b = root["_b"].AsFloat(ok);
  if (!ok) throw std::runtime_error("load b failed");
  _k1 = root["_k1"].AsFloat(ok);
  if (!ok) throw std::runtime_error("load k1 failed");
}

void BM25::_derive_length_total() {
  // Bounded so that training after a load of a hostile file cannot overflow the total:
  // 2^31 documents of 2^31 tokens add at most 2^62.
  constexpr double kBound = 2305843009213693952.0;  // 2^61
  double total = _doc_length_average * static_cast<double>(_doc_count);
  if (std::isnan(total)) total = 0.0;
  _doc_length_total = std::llround(std::clamp(total, -kBound, kBound));
}

template std::unordered_map<std::string, int32_t> BM25::_token_frequency(
    const std::vector<std::string>&);
template std::unordered_map<int64_t, int32_t> BM25::_token_frequency(const std::vector<int64_t>&);

}  // namespace quarn::typing::text
