// Exact top-k search over the live documents of several segments, weights computed at query
// time from the statistics the caller gives (those of every live document of the index):
// document-at-a-time cursors with block-max MaxScore, and an exhaustive twin that scores every
// posting of the query's columns. Both give the same hits and scores, bit for bit.
//
//   const std::vector<SearchPart> parts = {{segment.get(), deletions_or_null}, ...};
//   const Statistics statistics{b, k1, doc_count, total_length};
//   Search(parts, queries, statistics, k, Method::kPruned, threads, WorkerPool::Shared(),
//          out_segments, out_docs, out_scores);      // (queries.rows x k) each
//
// Scoring: a document's weight at column c is the sum, over its terms at c in (text bytes)
// order, of DocumentWeight(K, tf) with K = BM25::Internal::LengthFactor of its length under a
// BM25 holding the statistics (the sum a BM25 row keeps for colliding tokens; a zero sum is no
// entry); its score is 0.0 plus query weight times that weight for each entry of the query row
// in the row's order: BM25.scores of the rows encode_texts(train=True) makes. Hits rank by score,
// higher first, ties by global order (part, then document), NaN after every number; -1, -1,
// 0.0 fill the places no document takes (a hit holds a query column and is not deleted).
//
// Pruning: the upper bound of a term's weight is the largest DocumentWeight over its bound
// pairs, that of a block DocumentWeight(K(min length), max tf), times the query weight (0 for
// a negative one); a document (or a window of them) is skipped only when its bound falls below
// the k-th score by more than 1e-9 of the magnitude of the terms summed, which covers the
// rounding of sums taken in another order (an equal score loses its tie to the earlier
// document anyway). Pruning needs bounds that hold: finite query weights, k1 > 0 and b in
// [0, 1]; other searches run exhaustively.
//
// Thread-safety: segments and deletions are read only and may be shared; each query runs on
// one thread, so the results do not depend on `threads`. Failures: FormatError from a damaged
// block (the outputs are then partly written), what `between_chunks` throws, std::bad_alloc.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_SEARCH_H_
#define VEVUVUVIRIV_NATIVE_INDEX_SEARCH_H_

#include <algorithm>   // std::sort, std::nth_element, std::min, std::max
#include <cmath>       // std::isnan, std::isfinite, std::fabs
#include <cstddef>     // size_t
#include <cstdint>     // fixed widths
#include <functional>  // std::function
#include <limits>      // infinity
#include <memory>      // std::unique_ptr
#include <utility>     // std::swap
#include <vector>      // scratch

#include "native/bm25/bm25.h"
#include "native/bm25/internal.h"       // LengthFactor, AddCounts
#include "native/bm25/posting_lists.h"  // CsrView
#include "native/bm25/ranking.h"        // Hit, Better: the order of every search
#include "native/bm25/weights.h"        // DocumentWeight
#include "native/index/deletions.h"
#include "native/index/postings.h"
#include "native/index/segment.h"
#include "native/parallel/ordered_parallel_for.h"
#include "native/parallel/worker_pool.h"

namespace vevu::index {

struct SearchPart {
  const Segment* segment;
  const Deletions* deletions;  // or null
};

// The statistics weights are computed with.
struct Statistics {
  double b;
  double k1;
  int32_t doc_count;     // documents with tokens
  int64_t total_length;  // their tokens
};

enum class Method { kPruned, kExhaustive };

namespace search_detail {

// Length factors K of document lengths, by BM25's own code, remembered for short lengths.
class Weighing {
 public:
  explicit Weighing(const Statistics& statistics) : bm25_(statistics.b, statistics.k1) {
    if (statistics.doc_count > 0) {
      bm25::BM25::Internal::AddCounts(bm25_, {}, statistics.doc_count, statistics.total_length);
    }
    for (uint32_t length = 0; length < kRemembered; ++length) {
      factors_[length] = bm25::BM25::Internal::LengthFactor(bm25_, length);
    }
  }
  double LengthFactor(uint32_t length) const {
    return length < kRemembered ? factors_[length]
                                : bm25::BM25::Internal::LengthFactor(bm25_, length);
  }
  double Weight(uint32_t length, uint32_t tf) const {
    return bm25::DocumentWeight(LengthFactor(length), static_cast<int32_t>(tf));
  }

 private:
  static constexpr uint32_t kRemembered = 1024;
  bm25::BM25 bm25_;
  double factors_[kRemembered];
};

// A hit and the ranking of hits: those of every search (native/bm25/ranking.h).
using bm25::Better;
using bm25::Hit;

// True when a sum `bound` of terms whose absolute values add up to `magnitude` stays below
// `threshold` by more than the rounding of any order of summing them could make up: each term
// bounds its counterpart in the score even as rounded (the weighing is monotone), and sums of
// n terms taken in different orders differ by at most about n x 2^-53 x magnitude, far below
// the 1e-9 x magnitude allowed.
inline bool Below(double bound, double magnitude, double threshold) {
  return bound + magnitude * 1e-9 < threshold;
}

class TopHits {
 public:
  void Reset(size_t k) {
    k_ = k;
    heap_.clear();
  }
  bool full() const { return heap_.size() == k_; }
  // The score a new (later) document must beat: -infinity until k are held.
  double threshold() const {
    return full() ? heap_.front().score : -std::numeric_limits<double>::infinity();
  }
  // Offers a hit later in global order than every one offered before; true when taken.
  bool Offer(const Hit& hit) {
    const auto worse_on_top = [](const Hit& a, const Hit& b) { return Better(a, b); };
    if (!full()) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), worse_on_top);
      return true;
    }
    if (k_ == 0 || !Better(hit, heap_.front())) return false;
    std::pop_heap(heap_.begin(), heap_.end(), worse_on_top);
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end(), worse_on_top);
    return true;
  }
  // Writes the hits best first, then the fill.
  void Write(int32_t* parts, int64_t* docs, double* scores) {
    std::sort(heap_.begin(), heap_.end(), Better);
    for (size_t j = 0; j < k_; ++j) {
      const bool found = j < heap_.size();
      parts[j] = found ? static_cast<int32_t>(heap_[j].part) : -1;
      docs[j] = found ? static_cast<int64_t>(heap_[j].doc) : -1;
      scores[j] = found ? heap_[j].score : 0.0;
    }
  }

 private:
  size_t k_ = 0;
  std::vector<Hit> heap_;
};

// The postings of one query column in one segment: the cursors of its terms (one but for a
// hash collision), in text order.
class ColumnCursor {
 public:
  // Readies the cursor without decoding: Begin or NextGeq places it, before which only Bound
  // and BlockBound may be called.
  void Reset(const Segment& segment, size_t first, size_t last) {
    terms_.resize(last - first);
    for (size_t t = first; t < last; ++t) {
      terms_[t - first].Prepare(segment.postings(), segment.term(t));
    }
    placed_ = false;
    prefetched_ = 0;
    bounded_ = nullptr;
    block_bound_ = 0.0;
  }
  // Places the cursor on its first posting, unless it is placed already.
  void Begin() {
    if (!placed_) Place(0);
  }
  uint32_t doc() const { return doc_; }
  bool single() const { return terms_.size() == 1; }
  void Next() {
    if (single()) {  // the usual case: no minimum to settle
      terms_[0].Next();
      doc_ = terms_[0].doc();
      return;
    }
    for (TermCursor& term : terms_) {
      if (term.doc() == doc_) term.Next();
    }
    Settle();
  }
  void NextGeq(uint32_t target) {
    if (!placed_) return Place(target);
    if (doc_ >= target) return;
    for (TermCursor& term : terms_) term.NextGeq(target);
    Settle();
  }
  // The column's weight in the current document (of `length` tokens).
  double Weight(const Weighing& weighing, uint32_t length) {
    if (terms_.size() == 1) return weighing.Weight(length, terms_[0].tf());
    double sum = 0.0;
    bool first = true;
    for (TermCursor& term : terms_) {
      if (term.doc() != doc_) continue;
      const double weight = weighing.Weight(length, term.tf());
      sum = first ? weight : sum + weight;
      first = false;
    }
    return sum;
  }
  // Prefetches the lengths of the documents left in the current block of a single-term column
  // when it entered the block since the last call: they are the candidates an essential
  // cursor brings next, their misses taken together rather than one by one.
  void PrefetchLengths(const Segment& segment) {
    if (!single() || terms_[0].decodes() == prefetched_) return;
    prefetched_ = terms_[0].decodes();
    for (const uint32_t* doc = terms_[0].rest_begin(); doc != terms_[0].rest_end(); ++doc) {
      segment.PrefetchLength(*doc);
    }
  }
  // For a single-term column: its term.
  const TermRecord& SingleTerm() const { return terms_[0].term(); }
  // For a single-term column: the skip entry of the block holding the first posting at or
  // after `target` (BlockBound's rule), and the tf of the current posting.
  const SkipEntry* SingleBlock(uint32_t target) { return terms_[0].BlockAtOrAfter(target); }
  uint32_t SingleTf() { return terms_[0].tf(); }
  // For a single-term column: TermCursor::NextTfAtLeast.
  void SingleNextTfAtLeast(uint32_t least) {
    terms_[0].NextTfAtLeast(least);
    doc_ = terms_[0].doc();
  }
  // For a single-term column on a posting of tf below `least` and document before `limit`:
  // moves past it to the first later posting of the block whose tf is at least `least` or
  // whose document is at least `limit`, or to the block's last posting, or, when on that,
  // to the next posting.
  void SinglePassLowTfs(uint32_t least, uint32_t limit) {
    const uint32_t from = doc_;
    terms_[0].NextTfAtLeast(least, limit);
    if (terms_[0].doc() == from) terms_[0].Next();
    doc_ = terms_[0].doc();
  }
  // An upper bound of the column's weight in any document.
  double Bound(const Segment& segment, const Weighing& weighing) const {
    double bound = 0.0;
    for (const TermCursor& term : terms_) {
      const TermRecord& record = term.term();
      const BoundPair* pairs = segment.postings().bounds + record.first_bound;
      double most = 0.0;
      for (uint32_t p = 0; p < record.bounds; ++p) {
        most = std::max(most, weighing.Weight(pairs[p].length, pairs[p].tf));
      }
      bound += most;
    }
    return bound;
  }
  // An upper bound of the column's weight in documents from `target` to `last`, which it sets
  // to the last document of the block holding the first posting at or after `target` (of the
  // earliest such block among the column's terms; kEndDoc past every posting).
  double BlockBound(const Weighing& weighing, uint32_t target, uint32_t& last) {
    if (terms_.size() == 1) {  // the usual case: one block's bound, kept until the block changes
      const SkipEntry* skip = terms_[0].BlockAtOrAfter(target);
      last = skip == nullptr ? kEndDoc : skip->last_doc;
      if (skip != bounded_) {
        bounded_ = skip;
        block_bound_ = skip == nullptr ? 0.0 : weighing.Weight(skip->min_length, skip->max_tf);
      }
      return block_bound_;
    }
    double bound = 0.0;
    last = kEndDoc;
    for (TermCursor& term : terms_) {
      const SkipEntry* skip = term.BlockAtOrAfter(target);
      if (skip == nullptr) continue;
      bound += weighing.Weight(skip->min_length, skip->max_tf);
      last = std::min(last, skip->last_doc);
    }
    return bound;
  }

 private:
  void Place(uint32_t target) {
    for (TermCursor& term : terms_) term.Seek(target);
    placed_ = true;
    Settle();
  }
  void Settle() {
    doc_ = kEndDoc;
    for (const TermCursor& term : terms_) doc_ = std::min(doc_, term.doc());
  }

  std::vector<TermCursor> terms_;
  bool placed_ = false;
  uint32_t doc_ = kEndDoc;
  uint32_t prefetched_ = 0;             // decodes() at the last PrefetchLengths
  const SkipEntry* bounded_ = nullptr;  // the block whose bound block_bound_ is (one term)
  double block_bound_ = 0.0;
};

// A query entry's cursor in the segment being searched.
struct EntryCursor {
  size_t entry;   // its place in the query row: the order of the sum
  double weight;  // the query's weight
  double bound;   // of weight x the column's weight; 0 for a negative weight
  ColumnCursor* column;
  double block = 0.0;  // the same over its block in MaxScore's window; 0 for a negative weight
  // MaxScore: the least tf a document alone of the cursors on it needs (LeastTf), for the
  // block, threshold and quiet cursors it was found for.
  const SkipEntry* least_block = nullptr;
  double least_threshold = 0.0;
  size_t least_quiet = 0;
  uint32_t least = 0;
};

// One thread's working memory.
class Searcher {
 public:
  // The searcher of the calling thread. Held on the heap: code inlined into a caller then
  // reaches its members through an ordinary pointer, where a thread_local object's own members
  // cost a call to __tls_get_addr each in a shared library.
  static Searcher& ForThread() {
    thread_local const std::unique_ptr<Searcher> searcher = std::make_unique<Searcher>();
    return *searcher;
  }

  // The weighing of `statistics`, made again only when they change between calls (most calls
  // of an open index search with the same statistics).
  const Weighing& WeighingOf(const Statistics& statistics) {
    if (!weighing_ || statistics.b != weighed_.b || statistics.k1 != weighed_.k1 ||
        statistics.doc_count != weighed_.doc_count ||
        statistics.total_length != weighed_.total_length) {
      weighing_ = std::make_unique<Weighing>(statistics);
      weighed_ = statistics;
    }
    return *weighing_;
  }

  void Run(const std::vector<SearchPart>& parts, const bm25::CsrView& queries, size_t q,
           const Weighing& weighing, bool prunable, Method method, size_t k, int32_t* out_parts,
           int64_t* out_docs, double* out_scores) {
    hits_.Reset(k);
    const int64_t begin = queries.indptr[q];
    const int64_t end = queries.indptr[q + 1];
    bool finite = true;
    for (int64_t e = begin; e < end; ++e) finite = finite && std::isfinite(queries.data[e]);
    const bool pruned = method == Method::kPruned && prunable && finite;
    for (size_t p = 0; p < parts.size() && k > 0; ++p) {
      if (!OpenCursors(parts[p], queries, begin, end)) continue;
      if (pruned) {
        MaxScore(parts[p], static_cast<uint32_t>(p), weighing);
      } else {
        Exhaustive(parts[p], static_cast<uint32_t>(p), weighing);
      }
    }
    hits_.Write(out_parts, out_docs, out_scores);
  }

 private:
  // Opens a cursor per query entry whose column the segment holds; false when none.
  bool OpenCursors(const SearchPart& part, const bm25::CsrView& queries, int64_t begin,
                   int64_t end) {
    const size_t entries = static_cast<size_t>(end - begin);
    if (columns_.size() < entries) columns_.resize(entries);
    cursors_.clear();
    for (size_t e = 0; e < entries; ++e) {
      const auto column = static_cast<uint32_t>(queries.indices[begin + e]);
      const auto [first, last] = part.segment->ColumnTerms(column);
      if (first == last || queries.indices[begin + e] != static_cast<int64_t>(column)) continue;
      columns_[e].Reset(*part.segment, first, last);
      cursors_.push_back(EntryCursor{e, queries.data[begin + e], 0.0, &columns_[e]});
    }
    return !cursors_.empty();
  }

  bool Deleted(const SearchPart& part, uint32_t doc) const {
    return part.deletions != nullptr && part.deletions->Contains(doc);
  }

  // The score of the candidate from the column weights noted (cleared after), summed in the
  // query row's order; false when none is nonzero. Few are noted, a handful of the query's
  // entries: an insertion sort puts them in order for less than a pass over every entry.
  bool Sum(double& score) {
    for (size_t i = 1; i < noted_.size(); ++i) {
      for (size_t j = i; j > 0 && noted_[j - 1].entry > noted_[j].entry; --j) {
        std::swap(noted_[j - 1], noted_[j]);
      }
    }
    score = 0.0;
    bool any = false;
    for (const Noted& noted : noted_) {
      if (noted.weight == 0.0) continue;  // no entry in the document's row
      score += noted.product;
      any = true;
    }
    noted_.clear();
    return any;
  }

  // Notes the column weight of `cursor` in the candidate (of `length` tokens); returns its
  // product with the query's weight.
  double Note(const EntryCursor& cursor, const Weighing& weighing, uint32_t length) {
    const double weight = cursor.column->Weight(weighing, length);
    noted_.push_back(Noted{cursor.entry, weight, cursor.weight * weight});
    return noted_.back().product;
  }

  // Every posting of every cursor, into an accumulator, then the segment's hits offered in
  // document order. Products are added entry by entry, in the row's order.
  void Exhaustive(const SearchPart& part, uint32_t p, const Weighing& weighing) {
    const Segment& segment = *part.segment;
    if (scores_.size() < segment.documents()) {
      scores_.resize(segment.documents(), 0.0);
      marks_.resize(segment.documents(), 0);
    }
    touched_.clear();
    for (const EntryCursor& cursor : cursors_) {
      ColumnCursor& column = *cursor.column;
      for (column.Begin(); column.doc() != kEndDoc; column.Next()) {
        const uint32_t doc = column.doc();
        const double weight = column.Weight(weighing, segment.Length(doc));
        if (weight == 0.0 || Deleted(part, doc)) continue;
        if (marks_[doc] == 0) {
          marks_[doc] = 1;
          touched_.push_back(doc);
        }
        scores_[doc] += cursor.weight * weight;
      }
    }
    std::sort(touched_.begin(), touched_.end());
    for (const uint32_t doc : touched_) {
      hits_.Offer(Hit{scores_[doc], p, doc});
      scores_[doc] = 0.0;
      marks_[doc] = 0;
    }
  }

  // Block-max MaxScore. Cursors sorted by bound; the first `quiet` of them (whose bounds
  // together fall below the threshold) cannot make a hit alone: candidates come from the rest,
  // and a candidate's quiet cursors are moved to it only while its bound still reaches the
  // threshold.
  void MaxScore(const SearchPart& part, uint32_t p, const Weighing& weighing) {
    const Segment& segment = *part.segment;
    for (EntryCursor& cursor : cursors_) {
      cursor.bound =
          cursor.weight > 0.0 ? cursor.weight * cursor.column->Bound(segment, weighing) : 0.0;
    }
    if (sweeps_.size() < columns_.size()) sweeps_.resize(columns_.size());
    for (TermCursor& scan : sweeps_) scan.Unplace();
    by_bound_.assign(cursors_.begin(), cursors_.end());
    std::sort(by_bound_.begin(), by_bound_.end(),
              [](const EntryCursor& a, const EntryCursor& b) { return a.bound < b.bound; });
    size_t n = by_bound_.size();
    below_.resize(n + 1);  // below_[i]: the bounds of cursors [0, i), all at least 0
    below_[0] = 0.0;
    quiet_ = 0;
    SumBounds();
    window_quiet_ = kNoWindow;
    Settle();
    // Quiet cursors are placed by the first candidate they are moved to, if any: decoding
    // their first blocks now would be wasted where the threshold carried over from the parts
    // before keeps most of them quiet.
    for (size_t i = quiet_; i < n; ++i) by_bound_[i].column->Begin();
    while (quiet_ < n) {
      // Cursors only ever turn quiet: once one is left, it is so to the end.
      if (quiet_ + 1 == n && by_bound_[quiet_].column->single()) {
        return OneEssential(part, p, weighing);
      }
      const size_t quiet = quiet_;
      // The next candidate and the essential cursors on it, which are bounded, scored and
      // moved below, and the candidate after it (the others' first), in one pass.
      uint32_t doc = kEndDoc;
      uint32_t after = kEndDoc;
      on_doc_.clear();
      for (size_t i = quiet; i < n; ++i) {
        const uint32_t at = by_bound_[i].column->doc();
        if (at > doc) {
          after = std::min(after, at);
          continue;
        }
        if (at < doc) {
          after = doc;
          doc = at;
          on_doc_.clear();
        }
        on_doc_.push_back(&by_bound_[i]);
      }
      if (doc == kEndDoc) break;
      bool hopeless = false;  // doc's own bound falls below the threshold
      // Above 0 when a single-term cursor alone is on doc and its postings in its block up to
      // `after` (the next candidate of another cursor) of a tf below this are ruled out alike.
      uint32_t pass_below = 0;
      if (hits_.full()) {
        uint32_t skip_to = doc;
        if (quiet != window_quiet_ || doc > window_last_) {
          skip_to = OpenWindow(weighing, doc, quiet);
          sweep_from_ = SweepFrom(segment, quiet);
        } else if (Below(window_bound_, window_bound_, hits_.threshold())) {  // risen since
          skip_to = window_last_ == kEndDoc ? kEndDoc : window_last_ + 1;
        }
        if (skip_to > doc) {
          for (size_t i = quiet; i < n; ++i) {
            by_bound_[i].column->NextGeq(skip_to);
            by_bound_[i].column->PrefetchLengths(segment);
          }
          continue;
        }
        if (sweep_from_ <= quiet) {
          n = Sweep(part, p, weighing, doc, quiet, sweep_from_);
          Settle();
          continue;
        }
        double own = below_[quiet];
        for (const EntryCursor* cursor : on_doc_) own += cursor->block;
        hopeless = Below(own, own, hits_.threshold());
        if (on_doc_.size() == 1 && on_doc_[0]->column->single()) {
          if (hopeless) {  // by its block's bound: every one of those postings is
            pass_below = UINT32_MAX;
          } else if (LowTf(weighing, doc, quiet)) {
            hopeless = true;
            pass_below = on_doc_[0]->least;
          }
        }
      }
      if (!hopeless && !Deleted(part, doc)) Score(part, p, weighing, doc, quiet);
      bool ended = false;
      for (const EntryCursor* cursor : on_doc_) {
        if (pass_below > 0) {  // passed by a scan of the block's tfs, no step for each
          cursor->column->SinglePassLowTfs(pass_below, after);
        } else {
          cursor->column->Next();
        }
        cursor->column->PrefetchLengths(segment);
        ended = ended || cursor->column->doc() == kEndDoc;
      }
      if (ended) n = DropEnded();
      Settle();
    }
  }

  // Whether a span of documents is swept (Sweep) rather than taken candidate by candidate, and
  // with which quiet cursors: returns the first cursor summed (the quiet ones from it on are
  // summed beside the essential ones), or quiet + 1 for no sweep. A sweep pays for every
  // posting of the lists it sums, the general loop for every candidate (the documents of the
  // essential lists) several times as much: the lists are swept when the essential ones hold
  // more than one document in kSweepDensity, and a quiet cursor is summed (highest bound
  // first) while its list is no longer than kSweepRatio times theirs, or while a document of
  // one essential posting (the weakest) could still reach the threshold beside the bounds of
  // it and the quiet cursors below it: left out, it would leave nearly every document of the
  // span to be ruled out by Score. Every summed cursor must be of a single term and a positive
  // weight, and the quiet cursors' bounds alone must fall below the threshold.
  size_t SweepFrom(const Segment& segment, size_t quiet) const {
    const size_t none = quiet + 1;
    if (!Below(below_[quiet], below_[quiet], hits_.threshold())) return none;
    uint64_t essential = 0;
    double weakest = std::numeric_limits<double>::infinity();
    for (size_t i = quiet; i < by_bound_.size(); ++i) {
      const ColumnCursor& column = *by_bound_[i].column;
      if (!column.single() || !(by_bound_[i].weight > 0.0)) return none;
      essential += column.SingleTerm().documents;
      weakest = std::min(weakest, by_bound_[i].bound);
    }
    if (by_bound_.size() - quiet < kSweepCursors ||
        essential * kSweepDensity < segment.documents()) {
      return none;
    }
    size_t from = quiet;
    while (from > 0) {
      const EntryCursor& cursor = by_bound_[from - 1];
      const double lone = below_[from] + weakest;  // a document of one essential posting
      if (!cursor.column->single() || !(cursor.weight > 0.0) ||
          (cursor.column->SingleTerm().documents > kSweepRatio * essential &&
           Below(lone, lone, hits_.threshold()))) {
        break;
      }
      --from;
    }
    return from;
  }

  // Sweeps the documents from `doc` (at most kSweep of them): the products of the postings of
  // the cursors from `from` on (the essential ones and the quiet ones SweepFrom chose) are
  // summed per document, each list read by a cursor of its own, a block at a time, with no
  // minimum over cursors; a document whose sum beside the other quiet cursors' bounds reaches
  // the threshold is then a candidate of the general loop (its essential cursors moved to it,
  // Score), in document order. A sum taken in another order stays within Below's margin of the
  // products' own sum, and a document whose sum is 0 (none of the lists, or a product lost to
  // underflow) cannot reach the threshold beside the quiet bounds. The essential cursors end
  // past the span; returns the cursors left (DropEnded).
  size_t Sweep(const SearchPart& part, uint32_t p, const Weighing& weighing, uint32_t doc,
               size_t quiet, size_t from) {
    const Segment& segment = *part.segment;
    const uint32_t last = static_cast<uint32_t>(
        std::min<uint64_t>(segment.documents() - 1, uint64_t{doc} + kSweep - 1));
    if (sums_.size() < kSweep || sweeping_) {  // first use, or a sweep a damaged block ended
      sums_.assign(kSweep, 0.0);
      std::fill(std::begin(swept_marks_), std::end(swept_marks_), 0);
    }
    sweeping_ = true;
    double* const sums = sums_.data();
    uint64_t* const marks = swept_marks_;
    for (size_t i = from; i < by_bound_.size(); ++i) {
      const EntryCursor& cursor = by_bound_[i];
      TermCursor& scan = sweeps_[cursor.entry];
      if (!scan.placed()) {
        scan.Prepare(segment.postings(), cursor.column->SingleTerm());
        scan.Seek(doc);
      } else {
        scan.NextGeq(doc);
      }
      while (scan.doc() <= last) {
        const uint32_t* tf = scan.rest_tfs();
        const uint32_t* at = scan.rest_begin();
        const uint32_t* const end = scan.rest_end();
        for (; at != end && *at <= last; ++at, ++tf) {
          const uint32_t d = *at - doc;
          sums[d] += cursor.weight * weighing.Weight(segment.Length(*at), *tf);
          marks[d / 64] |= uint64_t{1} << (d % 64);
        }
        scan.NextGeq(at == end ? end[-1] + 1 : *at);
      }
    }
    // The documents whose sum may reach the threshold beside `rest` (a bound Below the
    // threshold by far more than rounding for every sum under `least`; should the quiet bounds
    // come within a millionth of the threshold, every document is checked), found among those
    // marked by a comparison that is almost never true (no mispredicted branch a document),
    // then checked as Below checks. The sums and marks are left at 0.
    const double rest = below_[from];
    const double least = hits_.threshold() * (1.0 - 1e-6) - rest;
    swept_.clear();
    for (uint32_t word = 0; word <= (last - doc) / 64; ++word) {
      for (uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
        const uint32_t d = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        if (sums[d] >= least) swept_.push_back(Swept{d, sums[d]});
        sums[d] = 0.0;
      }
      marks[word] = 0;
    }
    sweeping_ = false;
    for (const Swept& swept : swept_) {
      const double bound = swept.sum + rest;
      const uint32_t candidate = doc + swept.place;
      if (Below(bound, bound, hits_.threshold()) || Deleted(part, candidate)) continue;
      on_doc_.clear();
      for (size_t i = quiet; i < by_bound_.size(); ++i) {
        ColumnCursor& column = *by_bound_[i].column;
        column.NextGeq(candidate);
        if (column.doc() == candidate) on_doc_.push_back(&by_bound_[i]);
      }
      if (!on_doc_.empty()) Score(part, p, weighing, candidate, quiet);
    }
    window_quiet_ = kNoWindow;  // the span may pass the window
    bool ended = false;
    for (size_t i = quiet; i < by_bound_.size(); ++i) {
      ColumnCursor& column = *by_bound_[i].column;
      column.NextGeq(last + 1);  // a document: below kEndDoc
      column.PrefetchLengths(segment);
      ended = ended || column.doc() == kEndDoc;
    }
    return ended ? DropEnded() : by_bound_.size();
  }

  // For a candidate `doc` that one single-term cursor alone is on: true when its tf there is
  // below what its block's shortest length would need to reach the threshold beside the quiet
  // cursors' bounds (the tf pass of OneEssential, for a candidate of one cursor among several):
  // its length is then never read nor its weight divided out.
  bool LowTf(const Weighing& weighing, uint32_t doc, size_t quiet) {
    EntryCursor& cursor = *on_doc_[0];
    const SkipEntry* block = cursor.column->SingleBlock(doc);
    const double threshold = hits_.threshold();
    if (block != cursor.least_block || threshold != cursor.least_threshold ||
        quiet != cursor.least_quiet) {
      cursor.least = LeastTf(weighing, *block, cursor.weight, quiet, threshold);
      cursor.least_block = block;
      cursor.least_threshold = threshold;
      cursor.least_quiet = quiet;
    }
    return cursor.column->SingleTf() < cursor.least;
  }

  // Drops the essential cursors past their last posting: what they bounded is gone, and the
  // bounds of the others alone may quiet more of them (a rare word of a query, whose few
  // postings end early, leaves the common ones to a threshold they now have to reach alone).
  // Returns the cursors left; the window is opened again.
  size_t DropEnded() {
    by_bound_.erase(
        std::remove_if(by_bound_.begin() + static_cast<std::ptrdiff_t>(quiet_), by_bound_.end(),
                       [](const EntryCursor& cursor) { return cursor.column->doc() == kEndDoc; }),
        by_bound_.end());
    SumBounds();
    window_quiet_ = kNoWindow;
    return by_bound_.size();
  }

  // Sums the bounds of the cursors from quiet_ on into below_ (those before are summed).
  void SumBounds() {
    for (size_t i = quiet_; i < by_bound_.size(); ++i) {
      below_[i + 1] = below_[i] + by_bound_[i].bound;
    }
  }

  // Moves cursors into the quiet ones while their bounds together fall below the threshold.
  void Settle() {
    const size_t n = by_bound_.size();
    while (quiet_ < n && Below(below_[quiet_ + 1], below_[quiet_ + 1], hits_.threshold())) {
      ++quiet_;
    }
  }

  // MaxScore once a single cursor, of a single term, is essential: its postings are the
  // candidates, taken block by block. A block whose bound falls below the threshold with the
  // quiet ones is passed unread (OpenWindow); in the others, every live document is scored
  // until the threshold rises past the block's bound, their lengths prefetched together when
  // the block is entered. The same candidates, bounds and scores as the general loop, without
  // its minimum over cursors and its bound of each candidate (the block's, here); besides, a
  // document whose tf is below what the block's shortest length would need to reach the
  // threshold (LeastTf) is passed on its tf alone, its length never read, in a scan of the
  // block's tfs that takes no other step for it.
  void OneEssential(const SearchPart& part, uint32_t p, const Weighing& weighing) {
    const size_t essential = quiet_;
    const EntryCursor& cursor = by_bound_[essential];
    ColumnCursor& column = *cursor.column;
    on_doc_.assign(1, &by_bound_[essential]);  // the one cursor on every candidate
    uint32_t doc = column.doc();
    while (quiet_ == essential && doc != kEndDoc) {
      const uint32_t from = OpenWindow(weighing, doc, essential);  // the cursor's block
      if (from > doc) {
        column.NextGeq(from);
        doc = column.doc();
        continue;
      }
      column.PrefetchLengths(*part.segment);
      const SkipEntry& block = *column.SingleBlock(doc);
      double least_for = std::numeric_limits<double>::quiet_NaN();  // no threshold yet
      uint32_t least = 0;
      do {
        const double threshold = hits_.threshold();
        if (!(threshold == least_for)) {
          least = LeastTf(weighing, block, cursor.weight, essential, threshold);
          least_for = threshold;
        }
        column.SingleNextTfAtLeast(least);  // the documents passed on their tf alone
        doc = column.doc();
        if (column.SingleTf() >= least && !Deleted(part, doc)) {
          Score(part, p, weighing, doc, essential);
        }
        column.Next();
        doc = column.doc();
        Settle();
      } while (doc <= window_last_ && quiet_ == essential &&
               !Below(window_bound_, window_bound_, hits_.threshold()));
    }
  }

  // The smallest tf with which a document of `block` of the essential cursor `quiet` (of query
  // weight `weight`) may reach `threshold`: with its weight at the block's shortest length, the
  // largest its length allows, beside the quiet cursors' bounds. The weight grows with the tf,
  // so a bisection over [1, largest tf] finds it (the largest tf + 1 for none); 0 when the
  // weight is not positive (no bound by tf).
  uint32_t LeastTf(const Weighing& weighing, const SkipEntry& block, double weight, size_t quiet,
                   double threshold) const {
    if (weight <= 0.0) return 0;
    uint64_t low = 1;
    uint64_t high = uint64_t{block.max_tf} + 1;
    while (low < high) {
      const uint64_t tf = low + (high - low) / 2;
      const double bound =
          below_[quiet] + weight * weighing.Weight(block.min_length, static_cast<uint32_t>(tf));
      if (Below(bound, bound, threshold)) {
        low = tf + 1;
      } else {
        high = tf;
      }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(low, UINT32_MAX));
  }

  // Opens MaxScore's window at `doc`: the documents up to the end of the essential cursors'
  // blocks there (window_last_), bounded by the quiet cursors' bounds plus each essential
  // cursor's block bound (window_bound_; each cursor's own in its `block`). While the bound
  // falls below the threshold, the window after it is opened instead, on the skip entries
  // alone (no block is decoded). Returns the first document of the window opened, kEndDoc when
  // no block is left. The window stays right for every later document up to window_last_: the
  // blocks holding their postings are the same.
  uint32_t OpenWindow(const Weighing& weighing, uint32_t doc, size_t quiet) {
    const double threshold = hits_.threshold();
    window_quiet_ = quiet;
    for (uint32_t from = doc;;) {
      window_bound_ = below_[quiet];
      window_last_ = kEndDoc;
      for (size_t i = quiet; i < by_bound_.size(); ++i) {
        EntryCursor& cursor = by_bound_[i];
        cursor.block = 0.0;
        if (cursor.column->doc() == kEndDoc) continue;
        uint32_t block_last = kEndDoc;
        const double block = cursor.column->BlockBound(weighing, from, block_last);
        window_last_ = std::min(window_last_, block_last);
        if (cursor.weight > 0.0) cursor.block = cursor.weight * block;
        window_bound_ += cursor.block;
      }
      if (!Below(window_bound_, window_bound_, threshold)) return from;
      if (window_last_ == kEndDoc) return kEndDoc;
      from = window_last_ + 1;
    }
  }

  // Scores `doc`, on which the essential cursors on_doc_ are, unless its bound falls below the
  // threshold on the way; offers it.
  void Score(const SearchPart& part, uint32_t p, const Weighing& weighing, uint32_t doc,
             size_t quiet) {
    const uint32_t length = part.segment->Length(doc);
    const double threshold = hits_.threshold();
    double partial = 0.0;    // of the products noted so far (any order: only compared)
    double magnitude = 0.0;  // of their absolute values
    const auto add = [&](const EntryCursor& cursor) {
      const double product = Note(cursor, weighing, length);
      partial += product;
      magnitude += std::fabs(product);
    };
    for (const EntryCursor* cursor : on_doc_) add(*cursor);
    for (size_t i = quiet; i-- > 0;) {
      EntryCursor& cursor = by_bound_[i];
      const double rest = below_[i + 1];
      if (Below(partial + rest, magnitude + rest, threshold)) return Forget();
      if (cursor.weight > 0.0) {
        uint32_t block_last = kEndDoc;
        const double block =
            below_[i] + cursor.weight * cursor.column->BlockBound(weighing, doc, block_last);
        if (Below(partial + block, magnitude + block, threshold)) return Forget();
      }
      cursor.column->NextGeq(doc);
      if (cursor.column->doc() == doc) add(cursor);
    }
    double score;
    if (Sum(score)) hits_.Offer(Hit{score, p, doc});
  }

  void Forget() { noted_.clear(); }

  std::unique_ptr<Weighing> weighing_;
  Statistics weighed_{};
  TopHits hits_;
  size_t quiet_ = 0;  // MaxScore: the cursors [0, quiet_) of by_bound_ are quiet
  // MaxScore's window (OpenWindow), opened with window_quiet_ quiet cursors.
  static constexpr size_t kNoWindow = SIZE_MAX;
  size_t window_quiet_ = kNoWindow;
  uint32_t window_last_ = 0;
  double window_bound_ = 0.0;
  std::vector<ColumnCursor> columns_;
  std::vector<EntryCursor> cursors_;
  std::vector<EntryCursor> by_bound_;
  std::vector<EntryCursor*> on_doc_;  // MaxScore: the essential cursors on the candidate
  // Sweep: the most documents of a span, the sums of its documents (kept at 0 between sweeps
  // unless sweeping_ tells that one was left midway) and a cursor of its own per query entry,
  // unplaced at the start of each segment; the choice of SweepFrom.
  static constexpr uint32_t kSweep = 8192;
  static constexpr uint64_t kSweepDensity = 128;
  static constexpr uint64_t kSweepRatio = 2;
  static constexpr size_t kSweepCursors = 3;
  std::vector<double> sums_;
  std::vector<TermCursor> sweeps_;
  uint64_t swept_marks_[kSweep / 64] = {};  // a bit for each document with a sum
  // A document of the span found, by its place in it.
  struct Swept {
    uint32_t place;
    double sum;
  };
  std::vector<Swept> swept_;
  size_t sweep_from_ = 0;  // SweepFrom for the window open
  bool sweeping_ = false;
  std::vector<double> below_;
  // A column weight noted while scoring a candidate, and its product with the query's weight.
  struct Noted {
    size_t entry;
    double weight;
    double product;
  };
  std::vector<Noted> noted_;
  std::vector<double> scores_;
  std::vector<uint8_t> marks_;
  std::vector<uint32_t> touched_;
};

}  // namespace search_detail

// The most queries a chunk of a search holds.
inline constexpr size_t kQueriesPerChunk = 16;

// True when bounds hold for these statistics (see the top of this file).
inline bool Prunable(const Statistics& statistics) {
  return std::isfinite(statistics.k1) && statistics.k1 > 0.0 && statistics.b >= 0.0 &&
         statistics.b <= 1.0;
}

// Writes the k best hits of every query row into [q * k, (q + 1) * k) of the three outputs;
// see the top of this file. Query columns outside [0, 2^32) match nothing. Uses up to `threads`
// threads (the calling one and workers of `pool`); `between_chunks` runs on the calling thread
// between chunks of queries, and whatever it throws ends the call.
inline void Search(const std::vector<SearchPart>& parts, const bm25::CsrView& queries,
                   const Statistics& statistics, size_t k, Method method, size_t threads,
                   parallel::WorkerPool& pool, int32_t* out_parts, int64_t* out_docs,
                   double* out_scores, const std::function<void()>& between_chunks = {}) {
  if (queries.rows == 0 || k == 0) return;
  const bool prunable = Prunable(statistics);
  // Chunks of a few queries: a query's cost varies a hundredfold, so large chunks would leave
  // one thread with the heavy ones; handing a chunk over costs microseconds.
  const size_t per_chunk =
      std::clamp<size_t>(queries.rows / (8 * std::max<size_t>(threads, 1)), 1, kQueriesPerChunk);
  const size_t chunks = (queries.rows + per_chunk - 1) / per_chunk;
  const size_t helpers = std::min(std::max<size_t>(threads, 1) - 1, chunks - 1);
  const std::function<void(size_t)> work = [&](size_t chunk) {
    search_detail::Searcher& searcher = search_detail::Searcher::ForThread();
    const search_detail::Weighing& weighing = searcher.WeighingOf(statistics);
    const size_t last = std::min(queries.rows, (chunk + 1) * per_chunk);
    for (size_t q = chunk * per_chunk; q < last; ++q) {
      searcher.Run(parts, queries, q, weighing, prunable, method, k, out_parts + q * k,
                   out_docs + q * k, out_scores + q * k);
    }
  };
  if (helpers == 0) {  // the calling thread alone: no batch to hand out (one query, say)
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      work(chunk);
      if (between_chunks) between_chunks();
    }
    return;
  }
  parallel::OrderedParallelFor(pool, chunks, {helpers, chunks}, work, [&](size_t) {
    if (between_chunks) between_chunks();
  });
}

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_SEARCH_H_
