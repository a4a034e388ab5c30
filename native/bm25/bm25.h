// BM25 sparse-vector encoder: corpus statistics, training, and document and query encoding.
//
// An encoder is trained one document (a list of tokens) at a time and turns documents and
// queries into sparse vectors whose dot product is a BM25-style relevance score:
//
//   vevu::bm25::BM25 bm25(0.75, 1.2);
//   bm25.train(std::vector<std::string>{"a", "b", "a"});
//   bm25.train(std::vector<std::string>{"b", "c"});
//   auto doc = bm25.encode_document(std::vector<std::string>{"a", "a", "c"});  // a 0.59, c 0.42
//   auto query = bm25.encode_query(std::vector<std::string>{"a", "d"});        // sums to 1
//
// For vector stores and clusters: rows keyed by 32-bit token indices, statistics that merge.
//
//   BM25 part(0.75, 1.2, BM25::Frequency::kDocuments);
//   part.train(batch);                       // a TokenBatch of string views, all or nothing
//   bm25.merge(part);                        // as if bm25 had trained the batch itself
//   SparseRows rows;
//   bm25.append_documents(batch, rows);      // row i: document i at columns token_index(token)
//
// Tokens are byte strings or signed 64-bit ids. Both kinds share one statistics table keyed by
// text: the id 42 and the string "42" are the same token.
#ifndef VEVUVUVIRIV_NATIVE_BM25_BM25_H_
#define VEVUVUVIRIV_NATIVE_BM25_BM25_H_

#include <cstddef>        // size_t
#include <cstdint>        // int32_t, int64_t, uint32_t
#include <map>            // SparseVector: results come back in ascending key order
#include <string>         // token texts
#include <string_view>    // tokens that stay in the caller's storage
#include <unordered_map>  // statistics and per-document term frequencies
#include <utility>        // SparsePositions entries
#include <vector>         // token lists

#include "native/bm25/sparse_rows.h"  // SparseRows: the rows the batch encoders append to
#include "native/bm25/token_batch.h"  // TokenBatch, TokenSpan: documents of token views

namespace vevu::bm25 {

// Not safe for concurrent use: every call may read statistics that training changes, and the
// encoder has no locks (the Python layer guards each encoder). Const calls may run concurrently
// with each other. The encoder owns all its data by value and keeps no reference to caller data.
class BM25 {
 public:
  template <typename Token>
  using SparseVector = std::map<Token, double>;
  using TokenFrequency = std::unordered_map<std::string, int32_t>;
  // A sparse vector over a list of token views: for each distinct token, in ascending byte
  // order, the position of its first occurrence in the list and its weight. Callers that hold
  // their own token objects use the positions to key the result with them.
  using SparsePositions = std::vector<std::pair<size_t, double>>;

  // What a token's count in the statistics counts, and so what idf measures.
  enum class Frequency {
    kOccurrences,  // every occurrence of the token in every document; the model file's default
    kDocuments,    // the documents that hold the token (document frequency): idf never negative
  };
  // "occurrences" or "documents": the mode's name in the model file and in Python.
  static const char* frequency_name(Frequency frequency);
  // Sets `frequency` from its name and returns true; returns false, leaving `frequency`
  // unchanged, for any other text.
  static bool parse_frequency(std::string_view name, Frequency& frequency);

  // Requires nothing of `b` and `k1`: any value is stored as given.
  BM25(double b, double k1, Frequency frequency = Frequency::kOccurrences);

  double b() const { return _b; }
  void b(double value) { _b = value; }
  double k1() const { return _k1; }
  void k1(double value) { _k1 = value; }
  Frequency frequency() const { return _frequency; }

  // Returns the column of a token in the batch encoders' rows: MurmurHash3 (x86, 32-bit, seed
  // 0) of its text, of its decimal text for an id. Distinct tokens may share an index.
  static uint32_t token_index(std::string_view token);
  static uint32_t token_index(int64_t token);

  // Returns ln((N + 1) / (f + 0.5)) for a token counted f times over N documents, and the value
  // for f = 1 when the token was never seen. What f counts is the encoder's Frequency.
  double idf(const std::string& token) const;

  // Adds one document. Throws std::runtime_error when `tokens` is empty and
  // std::overflow_error when a count would pass 2147483647; the statistics are then unchanged.
  void train(const std::vector<std::string>& tokens);
  void train(TokenSpan tokens);
  void train(const std::vector<int64_t>& tokens);
  // Adds each inner list as one document, in order; empty inner lists are skipped. Throws
  // std::runtime_error when `docs` is empty. On overflow the documents before the offending one
  // stay trained.
  void train(const std::vector<std::vector<int64_t>>& docs);
  // Adds each non-empty document of `docs` as one document, all or nothing: throws
  // std::runtime_error "trainning tokens_vec should not be empty" when `docs` holds no document
  // (empty ones count), std::overflow_error when a count would pass its limit, and leaves the
  // statistics unchanged on any failure.
  void train(const TokenBatch& docs);

  // Adds the statistics of `other` (documents, length total, token counts) to these, so that
  // encoders trained on separate parts of a corpus merge into the encoder of the whole corpus.
  // Keeps this encoder's b and k1. Throws std::invalid_argument when the Frequency modes differ
  // or either encoder holds statistics that training could not have produced ("cannot merge:
  // ..." naming the member), and std::overflow_error when a count would pass its 32-bit limit or
  // the length total its 64-bit one; nothing changes then. `other` may be this encoder.
  void merge(const BM25& other);

  // Returns token -> count / (K + count) with K the length factor of the document. Throws
  // std::runtime_error when `tokens` is not empty and the encoder has no statistics.
  SparseVector<std::string> encode_document(const std::vector<std::string>& tokens) const;
  SparseVector<int64_t> encode_document(const std::vector<int64_t>& tokens) const;
  // The same weights over token views; see SparsePositions.
  SparsePositions encode_document(TokenSpan tokens) const;

  // Returns token -> idf, normalised by the plain sum of the weights; when that sum is exactly
  // 0 (possible in occurrences mode, where idf may be negative), by the sum of their absolute
  // values instead, so that no weight is infinite or NaN. Throws std::runtime_error when
  // `tokens` is not empty and the encoder has no statistics.
  SparseVector<std::string> encode_query(const std::vector<std::string>& tokens) const;
  SparseVector<int64_t> encode_query(const std::vector<int64_t>& tokens) const;
  // The same weights over token views; see SparsePositions.
  SparsePositions encode_query(TokenSpan tokens) const;

  // Append one row to `rows`: the encoding of `tokens` with each token at column
  // token_index(token); tokens that share an index add their weights, and entries that come to
  // exactly 0 are left out. Throw like the encoders above, leaving `rows` unchanged. `ids` says
  // that the tokens are the decimal texts of integer tokens: sums then run in the numeric order
  // of the int forms' keys instead of the byte order of the texts, so that the rows equal those
  // forms bit for bit.
  void append_document(TokenSpan tokens, SparseRows& rows, bool ids = false) const;
  void append_query(TokenSpan tokens, SparseRows& rows, bool ids = false) const;
  // Append one row per document of `docs` (an empty row for an empty document), each with the
  // batch's `ids` flag of the document. On an
  // exception `rows` keeps only the rows it had before the call.
  void append_documents(const TokenBatch& docs, SparseRows& rows) const;
  void append_queries(const TokenBatch& queries, SparseRows& rows) const;

  // Returns the JSON text of the model that `dump` writes (token keys escaped so that any bytes
  // survive; a documents-mode model has the extra member "_frequency"). Throws
  // std::runtime_error "Failed to dump: <b, k1 or doc_length_average> is not a finite number"
  // when "%f" would write a value that no reader takes back.
  std::string dumps() const;

  // Writes the model text to the file at `path`, replacing any earlier file only once the new
  // one is complete on the disk (see native/bm25/atomic_file.h). Throws std::invalid_argument when
  // `path` holds a NUL byte, what `dumps` throws, std::runtime_error "Failed to dump: Unable to
  // open file" when the file cannot be created, and "Failed to dump: Unable to write file" when
  // writing it fails; the earlier file is then untouched.
  void dump(const std::string& path) const;

  // Restores the parameters and statistics from the JSON text of a model: sets the mode from
  // "_frequency" (occurrences when the member is absent), overwrites the four scalars, merges
  // the token table, and sets the length total to the nearest integer of average x count.
  // Token keys may hold any JSON escape, \uXXXX included (a surrogate pair is one code point),
  // so a model re-written by a standard JSON writer reads back the same.
  // Throws std::runtime_error at the first missing or ill-kinded member ("load frequency
  // failed" for a mode other than the two names, before anything changes) and, with the same
  // message, at the first value that training could not have produced: a token count below 1,
  // beyond 2147483647, above the document count (documents mode) or the tokens of all
  // documents; a document count outside 0 to 2147483647; an average length other than 0 for no
  // documents, else outside 1 to 2147483647; b or k1 not finite. What was stored before stays
  // and the failing field is 0 (no rollback). A token holding a lone surrogate escape throws
  // "load doc_token_frequency failed: the token \"...\" holds a lone surrogate escape". Number
  // conversions of the parser may throw std::invalid_argument or std::out_of_range before
  // anything changes. The parser's reports of malformed text are written on std::cerr.
  void load(const std::string& json_text);
  // The same, with the parser's reports appended to `parse_reports` (one line each, as
  // json::ParseOptions::reports gives them) instead of being written anywhere: for callers that
  // report a failed load in their own words.
  void load(const std::string& json_text, std::vector<std::string>& parse_reports);

  // Everything an encoder holds, exactly: its model text (mode, counts and token table) and the
  // scalars, which the text keeps to six decimals or not at all, at full precision.
  struct ExactState {
    std::string model;  // as dumps() writes it, with 0 for a scalar that is not finite
    double b = 0.0;
    double k1 = 0.0;
    double doc_length_average = 0.0;
    int64_t doc_length_total = 0;
  };
  ExactState exact_state() const;
  // Returns the encoder of `state`. The model text is trusted no more than a file: it must load
  // completely (what `load` throws comes out; std::invalid_argument "BM25 state: ..." with the
  // parser's first report when it reports anything, writing nothing on std::cerr); the scalars
  // are then set exactly and must be ones training leaves (std::invalid_argument naming the
  // member: b and k1 finite, the average and length total consistent with the count).
  static BM25 from_exact_state(const ExactState& state);

  // Read-only views of the statistics, for native callers and tests.
  int32_t doc_count() const { return _doc_count; }
  int64_t doc_length_total() const { return _doc_length_total; }
  double doc_length_average() const { return _doc_length_average; }
  const TokenFrequency& doc_token_frequency() const { return _doc_token_frequency; }

  // Returns the term-frequency table of one document: token -> occurrences.
  template <typename Token>
  static std::unordered_map<Token, int32_t> _token_frequency(const std::vector<Token>& tokens);

  // The counting and weighing steps that native callers counting documents themselves
  // (native/batch) share with train and the batch encoders: see internal.h.
  class Internal;

 private:
  // One distinct key of a document or of another encoder's table, and what it adds to the
  // key's count.
  struct KeyCount {
    std::string_view key;
    int32_t count;
  };
  // Adds `counts` (KeyCount entries, or the pairs of another encoder's table; distinct keys) to
  // the token table, `documents` to the document count and `length` to the length total. Checks
  // every limit: throws std::overflow_error (or std::bad_alloc) leaving the statistics unchanged.
  template <typename Counts>
  void _add_counts(const Counts& counts, int32_t documents, int64_t length);
  // Returns what one document adds to the count of a token it holds `count` times.
  int32_t _count_added(int32_t count) const {
    return _frequency == Frequency::kDocuments ? 1 : count;
  }
  // Throws "BM25 has not been initialized" unless the statistics can encode.
  void _require_statistics() const;
  // Returns K = ((length / average) x b + (1 - b)) x k1, evaluated in exactly this order.
  double _length_factor(size_t length) const;
  // Adds one document without the emptiness check of `train`: each form reduces the tokens to
  // their distinct keys, then `_add_counts` adds them.
  void _train(TokenSpan tokens);
  void _train(const std::vector<std::string>& tokens);
  void _train(const std::vector<int64_t>& tokens);
  // The document count and length total.
  struct Totals {
    int32_t documents;
    int64_t length;
  };
  // Returns the totals after adding `documents` and `length`; throws std::overflow_error when
  // one would pass its limit.
  Totals _totals_after(int32_t documents, int64_t length) const;
  // Sets the totals and the average length that follows from them.
  void _set_totals(Totals totals);
  template <typename Token>
  SparseVector<Token> _encode_document(const std::vector<Token>& tokens) const;
  template <typename Token>
  SparseVector<Token> _encode_query(const std::vector<Token>& tokens) const;
  // Appends the row of a SparsePositions result over `tokens`.
  static void _append_row(TokenSpan tokens, const SparsePositions& weights, SparseRows& rows);
  // Scratch space of _append_document, kept across the documents of a batch for its capacity.
  struct DocumentScratch {
    std::vector<uint64_t> order;              // column << 32 | position of every token
    std::vector<std::string_view> colliding;  // the tokens of one column, when they differ
    std::vector<SparseRows::Entry> entries;   // the row being built, columns ascending
  };
  // append_document with the scratch space of a batch.
  void _append_document(TokenSpan tokens, bool ids, DocumentScratch& scratch,
                        SparseRows& rows) const;
  // encode_query over token views; see append_query for `ids`.
  SparsePositions _encode_query(TokenSpan tokens, bool ids) const;
  // Returns the model text; `finite_only` refuses a non-finite scalar instead of writing 0.
  std::string _model_text(bool finite_only) const;
  // Sets the length total to the nearest integer of average x count (bounded), so that training
  // after a load continues the loaded statistics.
  void _derive_length_total();
  // The steps of load: parsing (reports appended to `reports`, or written on std::cerr when it
  // is nullptr), then storing what was parsed.
  struct ParsedModel;
  static ParsedModel _parse_model(const std::string& json_text, std::vector<std::string>* reports);
  void _load_parsed(ParsedModel&& parsed);
  // Returns what makes the statistics ones that training could not have produced (a phrase
  // naming the member), or nullptr when training could have.
  const char* _statistics_problem() const;

  double _b;
  double _k1;
  int32_t _doc_count = 0;
  int64_t _doc_length_total = 0;
  double _doc_length_average = 0.0;
  TokenFrequency _doc_token_frequency;
  Frequency _frequency;
  // False after a failed load, or a load whose text leaves counts of earlier training that its
  // document count cannot hold: statistics that merge refuses. Training keeps it.
  bool _trainable = true;

  friend struct BM25TestPeer;  // lets tests place counts near the 32-bit limit
};

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_BM25_H_
