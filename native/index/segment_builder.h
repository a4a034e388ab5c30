// Writes a segment folder in one sequential pass, every file streamed: the documents first (in
// order: length, key, text), then the terms in ascending (column, text bytes) order with their
// postings; Finish writes what only the end knows (lengths, term table), syncs every file
// together (SyncFiles), then writes the summary and syncs it with the folder (or leaves the
// syncs to its caller). The one writer of segments: the in-memory writer (segment_writer.h)
// and the merge (merge.h) both feed it.
//
//   SegmentBuilder builder("segments/seg-0002");      // makes the folder (it must not exist)
//   builder.AddDocument(3, "key-1", "text");           // std::nullopt for no key
//   builder.AddTerm(column, "词", docs, tfs, n);       // docs ascending, numbers of this segment
//   const BuiltSegment built = builder.Finish();      // counts for the model, the identity
//
// Once the documents are all in (at the first term), the texts' last work (training their
// dictionary when they were too few to train it earlier, compressing what is pending, writing
// their files) runs on a thread of its own beside the postings; Finish waits for it. A small
// segment (an `add`) then spends about the longer of the two rather than their sum.
//
// Failures: std::system_error for I/O (the folder then holds part of the files: the caller
// removes it), std::logic_error for terms out of order or postings naming unknown documents,
// std::length_error past the format's limits; a failure of the texts' thread is thrown by
// Finish. Not for concurrent use.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_BUILDER_H_
#define VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_BUILDER_H_

#include <algorithm>     // std::max, std::all_of
#include <cstddef>       // size_t
#include <cstdint>       // fixed widths
#include <cstring>       // std::memcpy
#include <exception>     // std::exception_ptr: a failure of the texts' thread
#include <optional>      // keys
#include <stdexcept>     // std::logic_error, std::length_error
#include <string>        // paths, texts
#include <string_view>   // texts
#include <system_error>  // std::system_error: a thread that cannot start
#include <thread>        // the texts finished beside the postings
#include <utility>       // std::exchange
#include <vector>        // lengths and scratch

#include "native/index/file_format.h"
#include "native/index/postings.h"
#include "native/index/segment.h"
#include "native/index/text_store.h"

namespace vevu::index {

// What a segment's documents add to BM25 statistics: the documents with tokens, their tokens,
// and per term (ascending (column, text)) its text, occurrences and documents.
struct TermStatistics {
  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::vector<std::string> texts;
  std::vector<int64_t> occurrences;
  std::vector<int64_t> holding;
};

struct BuiltSegment {
  Identity identity;
  uint64_t documents;
  TermStatistics statistics;
};

class SegmentBuilder {
 public:
  explicit SegmentBuilder(std::string folder)
      : folder_((MakeFolder(folder), std::move(folder))),
        identity_(NewIdentity()),
        term_texts_(Path(files::kTermTexts), files::kTermTexts, identity_),
        postings_(Path(files::kPostings), files::kPostings, identity_),
        key_bytes_(Path(files::kKeyBytes), files::kKeyBytes, identity_),
        texts_(folder_, identity_) {
    key_ends_.push_back(0);
  }

  uint32_t documents() const { return static_cast<uint32_t>(lengths_.size()); }

  void AddDocument(uint32_t length, std::optional<std::string_view> key, std::string_view text) {
    if (lengths_.size() >= kEndDoc - 1) {
      throw std::length_error("a segment holds fewer than 2^32 - 1 documents");
    }
    if (!terms_.empty()) throw std::logic_error("documents come before terms");
    lengths_.push_back(length);
    if (length > 0) {
      ++statistics_.documents;
      statistics_.total_length += length;
    }
    if (key.has_value()) key_bytes_.Write(key->data(), key->size());
    key_ends_.push_back(key_bytes_.payload_bytes() | (key.has_value() ? 0 : kNoKey));
    texts_.Add(text);
  }

  // Adds a term of `n` >= 1 postings: docs ascending, below documents(), tfs >= 1.
  void AddTerm(uint32_t column, std::string_view text, const uint32_t* docs, const uint32_t* tfs,
               size_t n) {
    if (!terms_.empty()) {
      const TermRecord& last = terms_.back();
      if (last.column > column || (last.column == column && last_text_ >= text)) {
        throw std::logic_error("terms must come in ascending (column, text) order, once each");
      }
    }
    if (n == 0 || n > lengths_.size()) {
      throw std::logic_error("a term has from one posting to one per document");
    }
    if (!texts_done_.Started()) texts_done_.Start([this] { texts_.Finish(); });
    uint64_t occurrences = 0;
    for (size_t i = 0; i < n; ++i) {
      if (docs[i] >= lengths_.size() || (i > 0 && docs[i] <= docs[i - 1]) || tfs[i] == 0) {
        throw std::logic_error("postings must name documents of the segment, ascending");
      }
      occurrences += tfs[i];
    }
    TermRecord term{};
    term.column = column;
    term.text_length = static_cast<uint32_t>(text.size());
    term.documents = static_cast<uint32_t>(n);
    term.occurrences = occurrences;
    term.text_offset = term_texts_.payload_bytes();
    term.postings = postings_.payload_bytes();
    term.first_block = skips_.size();
    term.first_bound = bounds_.size();
    words_.clear();
    encoder_.Encode(docs, tfs, n, lengths_.data(), words_, skips_, bounds_);
    term.bounds = static_cast<uint32_t>(bounds_.size() - term.first_bound);
    term_texts_.Write(text.data(), text.size());
    postings_.Write(words_.data(), words_.size() * 4);
    terms_.push_back(term);
    last_text_.assign(text);
    statistics_.texts.emplace_back(text);
    statistics_.occurrences.push_back(static_cast<int64_t>(occurrences));
    statistics_.holding.push_back(static_cast<int64_t>(n));
  }

  // Writes the rest and syncs everything; the builder is spent afterwards. With `sync` false
  // nothing is synced: the caller syncs every file and the folder before anything names the
  // segment (a commit of the local index syncs them with its own files, in one round).
  BuiltSegment Finish(bool sync = true) {
    WriteArray(files::kTerms, EncodeTerms(terms_, postings_.payload_bytes()), terms_.size());
    WriteArray(files::kSkips, skips_, skips_.size());
    WriteArray(files::kBounds, bounds_, bounds_.size());
    WriteLengths();
    Done(term_texts_, term_texts_.payload_bytes());
    Done(postings_, postings_.payload_bytes());
    WriteKeyOffsets();
    Done(key_bytes_, key_bytes_.payload_bytes());
    if (!texts_done_.Started()) texts_.Finish();
    texts_done_.Wait();
    for (std::string& path : texts_.Files()) written_.push_back(std::move(path));
    if (sync) SyncFiles(written_);
    const SegmentSummary summary{lengths_.size(), statistics_.documents, statistics_.total_length,
                                 terms_.size(),   skips_.size(),         bounds_.size()};
    FileOut out(Path(files::kSummary), files::kSummary, identity_);
    out.WriteValue(summary);
    out.FinishUnsynced(1);  // last: a folder with this file has all the others, synced
    if (sync) SyncFiles({out.path(), folder_});
    return BuiltSegment{identity_, lengths_.size(), std::move(statistics_)};
  }

 private:
  // A piece of work run on a thread of its own; Wait joins it and throws what it threw. Joined
  // on destruction too (a builder abandoned by a failure), before the members it uses go.
  class Beside {
   public:
    Beside() = default;
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() {
      if (thread_.joinable()) thread_.join();
    }

    // Starts `work` on its thread, or runs it here when no thread can start.
    template <class Work>
    void Start(Work work) {
      started_ = true;
      try {
        thread_ = std::thread([this, work] { Run(work); });
      } catch (const std::system_error&) {
        Run(work);
      }
    }
    bool Started() const { return started_; }
    void Wait() {
      if (thread_.joinable()) thread_.join();
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

   private:
    template <class Work>
    void Run(const Work& work) {
      try {
        work();
      } catch (...) {
        error_ = std::current_exception();
      }
    }

    std::thread thread_;
    std::exception_ptr error_;
    bool started_ = false;
  };

  std::string Path(const char* name) const { return folder_ + "/" + name; }

  // Completes a file of the folder, to be synced with the others.
  void Done(FileOut& out, uint64_t items, uint32_t parameter = 0) {
    out.FinishUnsynced(items, parameter);
    written_.push_back(out.path());
  }

  template <class T>
  void WriteArray(const char* name, const std::vector<T>& values, uint64_t items) {
    FileOut out(Path(name), name, identity_);
    out.Write(values.data(), values.size() * sizeof(T));
    Done(out, items);
  }

  // Lengths in the narrowest of 1, 2 or 4 bytes that holds the longest.
  void WriteLengths() {
    uint32_t longest = 0;
    for (const uint32_t length : lengths_) longest = std::max(longest, length);
    const uint32_t width = longest < (1u << 8) ? 1 : longest < (1u << 16) ? 2 : 4;
    std::vector<uint8_t> bytes(lengths_.size() * width);
    for (size_t doc = 0; doc < lengths_.size(); ++doc) {
      std::memcpy(bytes.data() + doc * width, &lengths_[doc], width);  // little-endian
    }
    FileOut out(Path(files::kLengths), files::kLengths, identity_);
    out.Write(bytes.data(), bytes.size());
    Done(out, lengths_.size(), width);
  }

  // The key offsets in 4 bytes (bit 31: no key) when the keys' bytes allow, else 8; none
  // (width 0) when no document has a key.
  void WriteKeyOffsets() {
    const bool keyless = std::all_of(key_ends_.begin() + 1, key_ends_.end(),
                                     [](uint64_t end) { return (end & kNoKey) != 0; });
    const bool narrow = key_bytes_.payload_bytes() < (uint64_t{1} << 31);
    FileOut out(Path(files::kKeyOffsets), files::kKeyOffsets, identity_);
    if (keyless) {
      Done(out, key_ends_.size(), 0);
      return;
    }
    if (narrow) {
      std::vector<uint32_t> values(key_ends_.size());
      for (size_t i = 0; i < key_ends_.size(); ++i) {
        values[i] = static_cast<uint32_t>(key_ends_[i] & ~kNoKey) |
                    ((key_ends_[i] & kNoKey) != 0 ? 0x80000000u : 0);
      }
      out.Write(values.data(), values.size() * 4);
    } else {
      out.Write(key_ends_.data(), key_ends_.size() * 8);
    }
    Done(out, key_ends_.size(), narrow ? 4 : 8);
  }

  std::string folder_;
  Identity identity_;
  std::vector<std::string> written_;  // the files finished, to be synced together
  FileOut term_texts_, postings_, key_bytes_;
  std::vector<uint64_t> key_ends_;  // bit 63: no key
  TextStoreWriter texts_;
  std::vector<uint32_t> lengths_;
  std::vector<TermRecord> terms_;
  std::vector<SkipEntry> skips_;
  std::vector<BoundPair> bounds_;
  std::vector<uint32_t> words_;
  std::string last_text_;
  TermEncoder encoder_;
  TermStatistics statistics_;
  Beside texts_done_;  // texts_.Finish, from the first term on; declared last: joined first
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_BUILDER_H_
