// Documents of token views kept back to back: the tokens of every document in one array and
// where each document ends, so that a batch of a million documents costs three allocations, not
// a million.
//
//   TokenBatch batch;
//   batch.Add("a");
//   batch.Add("b");
//   batch.EndDocument();                      // document 0: a b
//   batch.EndDocument();                      // document 1: empty
//   batch.Add("10");
//   batch.EndDocument(/*ids=*/true);          // document 2: the integer token 10
//   for (size_t i = 0; i < batch.size(); ++i) {
//     for (std::string_view token : batch.document(i)) use(token);
//   }
//
// A batch does not own the texts its views point to: they must outlive its use. Not safe for
// concurrent changes; concurrent reads are fine. Tokens added after the last EndDocument belong
// to no document until it is called.
#ifndef VEVUVUVIRIV_NATIVE_BM25_TOKEN_BATCH_H_
#define VEVUVUVIRIV_NATIVE_BM25_TOKEN_BATCH_H_

#include <cstddef>      // size_t
#include <string_view>  // token views
#include <vector>       // the token array and document ends

namespace vevu::bm25 {

// A run of consecutive token views: the tokens of one document (std::span's job in C++17).
class TokenSpan {
 public:
  TokenSpan(const std::string_view* first, size_t size) : first_(first), size_(size) {}
  // A view of the whole vector, which must outlive the span.
  TokenSpan(const std::vector<std::string_view>& tokens)  // NOLINT: converts implicitly
      : first_(tokens.data()), size_(tokens.size()) {}

  const std::string_view* begin() const { return first_; }
  const std::string_view* end() const { return first_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string_view& operator[](size_t i) const { return first_[i]; }

 private:
  const std::string_view* first_;
  size_t size_;
};

class TokenBatch {
 public:
  // Adds a token to the document being built.
  void Add(std::string_view token) { tokens_.push_back(token); }
  // Closes the document being built (empty when nothing was added since the last call); `ids`
  // says that its tokens are the decimal texts of integer tokens, whose key order is numeric.
  void EndDocument(bool ids = false) {
    ends_.push_back(tokens_.size());
    try {
      ids_.push_back(ids);
    } catch (...) {
      ends_.pop_back();  // both or neither
      throw;
    }
  }
  void Reserve(size_t documents, size_t tokens) {
    ends_.reserve(documents);
    ids_.reserve(documents);
    tokens_.reserve(tokens);
  }

  // The number of documents closed so far.
  size_t size() const { return ends_.size(); }
  TokenSpan document(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return TokenSpan(tokens_.data() + begin, ends_[i] - begin);
  }
  // True when document i holds the decimal texts of integer tokens.
  bool ids(size_t i) const { return ids_[i]; }
  // Every token of every document, in order; views may be replaced in place (for example when
  // the texts they point to move), not added or removed.
  std::vector<std::string_view>& tokens() { return tokens_; }

 private:
  std::vector<std::string_view> tokens_;
  std::vector<size_t> ends_;
  std::vector<bool> ids_;
};

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_TOKEN_BATCH_H_
