// BM25 sparse-vector encoder: corpus statistics, training, and document and query encoding.
//
// An encoder is trained one document (a list of tokens) at a time and turns documents and
// queries into sparse vectors whose dot product is a BM25-style relevance score:
//
//   quarn::typing::text::BM25 bm25(0.75, 1.2);
//   bm25.train(std::vector<std::string>{"a", "b", "a"});
//   bm25.train(std::vector<std::string>{"b", "c"});
//   auto doc = bm25.encode_document(std::vector<std::string>{"a", "a", "c"});  // {a: 0.59, c:
//   0.42} auto query = bm25.encode_query(std::vector<std::string>{"a", "d"});        // weights sum
//   to 1
//
// Tokens are byte strings or signed 64-bit ids. Both kinds share one statistics table keyed by
// text: the id 42 and the string "42" are the same token.
#ifndef VEVUVUVIRIV_BM25_BM25_H_
#define VEVUVUVIRIV_BM25_BM25_H_

#include <cstddef>        // size_t
#include <cstdint>        // int32_t, int64_t
#include <map>            // SparseVector: results come back in ascending key order
#include <string>         // token texts
#include <string_view>    // tokens that stay in the caller's storage
#include <unordered_map>  // statistics and per-document term frequencies
#include <utility>        // SparsePositions entries
#include <vector>         // token lists

namespace quarn::typing::text {

// Not safe for concurrent use: every call may read statistics that training changes, and the
// encoder has no locks (the Python layer serialises calls through the interpreter lock).
// The encoder owns all its data by value and keeps no reference to caller data.
class BM25 {
 public:
  template <typename Token>
  using SparseVector = std::map<Token, double>;
  using TokenFrequency = std::unordered_map<std::string, int32_t>;
  // A sparse vector over a list of token views: for each distinct token, in ascending byte
  // order, the position of its first occurrence in the list and its weight. Callers that hold
  // their own token objects use the positions to key the result with them.
  using SparsePositions = std::vector<std::pair<size_t, double>>;

  // Requires nothing of `b` and `k1`: any value is stored as given.
  BM25(double b, double k1);

  double b() const { return _b; }
  void b(double value) { _b = value; }
  double k1() const { return _k1; }
  void k1(double value) { _k1 = value; }

  // Returns ln((N + 1) / (f + 0.5)) for a token seen f times in N documents, and the value
  // for f = 1 when the token was never seen. f counts occurrences, not documents.
  double idf(const std::string& token) const;

  // Adds one document. Throws std::runtime_error when `tokens` is empty and
  // std::overflow_error when a count would pass 2147483647; the statistics are then unchanged.
  void train(const std::vector<std::string>& tokens);
  void train(const std::vector<std::string_view>& tokens);
  void train(const std::vector<int64_t>& tokens);
  // Adds each inner list as one document, in order; empty inner lists are skipped. Throws
  // std::runtime_error when `docs` is empty. On overflow the documents before the offending one
  // stay trained.
  void train(const std::vector<std::vector<int64_t>>& docs);

  // Returns token -> count / (K + count) with K the length factor of the document. Throws
  // std::runtime_error when `tokens` is not empty and the encoder has no statistics.
  SparseVector<std::string> encode_document(const std::vector<std::string>& tokens) const;
  SparseVector<int64_t> encode_document(const std::vector<int64_t>& tokens) const;
  // The same weights over token views; see SparsePositions.
  SparsePositions encode_document(const std::vector<std::string_view>& tokens) const;

  // Returns token -> idf, normalised by the plain sum of the weights. Throws
  // std::runtime_error when `tokens` is not empty and the encoder has no statistics.
  SparseVector<std::string> encode_query(const std::vector<std::string>& tokens) const;
  SparseVector<int64_t> encode_query(const std::vector<int64_t>& tokens) const;
  // The same weights over token views; see SparsePositions.
  SparsePositions encode_query(const std::vector<std::string_view>& tokens) const;

  // Writes the parameters and statistics to the file at `path` as a JSON model (token keys
  // escaped so that any bytes survive). The text is built before the file is opened. Throws
  // std::invalid_argument when `path` holds a NUL byte, and std::runtime_error
  // "Failed to dump: Unable to open file" when the file cannot be opened, or another message
  // beginning "Failed to dump:" when writing or closing it fails.
  void dump(const std::string& path) const;

  // Restores the parameters and statistics from the JSON text of a model: overwrites the four
  // scalars, merges the token table, and sets the length total to the nearest integer of
  // average x count. Throws std::runtime_error at the first missing or ill-kinded member;
  // what was stored before it stays and the failing field is 0 (no rollback). Number
  // conversions of the parser may throw std::invalid_argument or std::out_of_range before
  // anything changes.
  void load(const std::string& json_text);

  // Read-only views of the statistics, for native callers and tests.
  int32_t doc_count() const { return _doc_count; }
  int64_t doc_length_total() const { return _doc_length_total; }
  double doc_length_average() const { return _doc_length_average; }
  const TokenFrequency& doc_token_frequency() const { return _doc_token_frequency; }

  // Returns the term-frequency table of one document: token -> occurrences.
  template <typename Token>
  static std::unordered_map<Token, int32_t> _token_frequency(const std::vector<Token>& tokens);

 private:
  // One distinct token of a document: its statistics key and how often the document holds it.
  struct KeyCount {
    std::string_view key;
    int32_t count;
  };

  // Adds one document without the emptiness check of `train`: each form reduces the tokens to
  // their distinct keys, then `_add_document` adds them.
  void _train(const std::vector<std::string_view>& tokens);
  void _train(const std::vector<std::string>& tokens);
  void _train(const std::vector<int64_t>& tokens);
  // Adds a document of `length` tokens whose distinct keys are `document`. Checks every limit
  // before changing anything: throws std::overflow_error (or std::bad_alloc) leaving the
  // statistics unchanged.
  void _add_document(const std::vector<KeyCount>& document, size_t length);
  template <typename Token>
  SparseVector<Token> _encode_document(const std::vector<Token>& tokens) const;
  template <typename Token>
  SparseVector<Token> _encode_query(const std::vector<Token>& tokens) const;
  // Throws "BM25 has not been initialized" unless the statistics can encode.
  void _require_statistics() const;
  // Returns K = ((length / average) x b + (1 - b)) x k1, evaluated in exactly this order.
  double _length_factor(size_t length) const;
  // Returns the weight count / (K + count) of a token that a document holds `count` times.
  static double _document_weight(double length_factor, int32_t count);
  // Divides every weight (the `second` of each entry) by the plain sum of the weights, summed
  // in the entries' order.
  template <typename Entries>
  static void _normalise(Entries& entries);
  // Sets the length total to the nearest integer of average x count (bounded), so that training
  // after a load continues the loaded statistics.
  void _derive_length_total();

  double _b;
  double _k1;
  int32_t _doc_count = 0;
  int64_t _doc_length_total = 0;
  double _doc_length_average = 0.0;
  TokenFrequency _doc_token_frequency;

  friend struct BM25TestPeer;  // lets tests place counts near the 32-bit limit
};

}  // namespace quarn::typing::text

#endif  // VEVUVUVIRIV_BM25_BM25_H_
