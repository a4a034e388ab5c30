// BM25 encoder: training, idf and the two encoders.
#include "bm25/bm25.h"

#include <cmath>      // std::log, std::fabs
#include <limits>     // the 32-bit count limit
#include <stdexcept>  // std::runtime_error, std::overflow_error

namespace quarn::typing::text {
namespace {

constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();
constexpr double kZeroTolerance = 1e-9;

// Returns the statistics key of a token: the text itself, or the decimal text of an id.
const std::string& KeyText(const std::string& token) { return token; }
std::string KeyText(int64_t token) { return std::to_string(token); }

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
  if (tokens.size() > static_cast<size_t>(kCountMax)) {
    throw std::overflow_error("BM25 document has more than 2147483647 tokens");
  }
  std::unordered_map<Token, int32_t> frequency;
  for (const Token& token : tokens) ++frequency[token];
  return frequency;
}

template <typename Token>
void BM25::_train(const std::vector<Token>& tokens) {
  if (tokens.empty()) return;
  const auto frequency = _token_frequency(tokens);
  // Every limit is checked before anything changes, so a refused document leaves no trace.
  if (_doc_count == kCountMax) {
    throw std::overflow_error("BM25 document count would exceed 2147483647");
  }
  for (const auto& [token, count] : frequency) {
    const auto it = _doc_token_frequency.find(KeyText(token));
    if (it != _doc_token_frequency.end() && it->second > kCountMax - count) {
      throw std::overflow_error("BM25 count of a token would exceed 2147483647");
    }
  }
  int64_t length = 0;
  for (const auto& [token, count] : frequency) {
    _doc_token_frequency[KeyText(token)] += count;
    length += count;
  }
  ++_doc_count;
  _doc_length_total += length;
  _doc_length_average = static_cast<double>(_doc_length_total) / static_cast<double>(_doc_count);
}

void BM25::train(const std::vector<std::string>& tokens) {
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

template <typename Token>
BM25::SparseVector<Token> BM25::_encode_document(const std::vector<Token>& tokens) const {
  SparseVector<Token> result;
  if (tokens.empty()) return result;
  _require_statistics();
  const auto frequency = _token_frequency(tokens);
  const double dl = static_cast<double>(tokens.size());
  const double K = ((dl / _doc_length_average) * _b + (1.0 - _b)) * _k1;
  for (const auto& [token, count] : frequency) {
    const double tf = static_cast<double>(count);
    result[token] += tf / (K + tf);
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
  double sum = 0.0;
  for (const auto& entry : result) sum += entry.second;
  for (auto& entry : result) entry.second /= sum;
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

template std::unordered_map<std::string, int32_t> BM25::_token_frequency(
    const std::vector<std::string>&);
template std::unordered_map<int64_t, int32_t> BM25::_token_frequency(const std::vector<int64_t>&);

}  // namespace quarn::typing::text
