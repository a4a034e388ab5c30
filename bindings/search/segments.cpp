// The segment calls of `_search` (native/index, native/batch/count_texts.h) for the facade
// vevuvuviriv_pipeline.segments, which documents them for users.
//
// Arguments are checked with the interpreter lock held; the long work (counting, writing,
// verifying, searching, merging, a subset's statistics) runs without it, Ctrl-C checked between
// steps. Native objects are held by shared pointers that the work copies, so a Segment or
// Deletions stays valid while the lock is released whatever Python does with its object. A
// SegmentWriter refuses a second call while one runs (RuntimeError) instead of racing.
// Errors: a damaged file raises ValueError (index::FormatError; the facade makes it a
// SegmentError), I/O errors OSError with their errno.
#include "bindings/search/segments.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>  // std::optional threads, tuples

#include <algorithm>     // std::sort, std::min
#include <atomic>        // the writer's busy flag
#include <cstddef>       // size_t
#include <cstdint>       // fixed widths
#include <exception>     // std::exception_ptr
#include <functional>    // std::less: segments in one order
#include <memory>        // std::shared_ptr
#include <optional>      // keys, threads, hit texts
#include <string>        // paths
#include <string_view>   // keys, texts
#include <system_error>  // std::system_error
#include <utility>       // std::move
#include <vector>        // arguments

#include "bindings/bm25_guard.h"            // BM25Holder, EncoderLock
#include "bindings/convert/choices.h"       // ChoicesArg, FlagArg
#include "bindings/convert/numpy_vector.h"  // ToNumpy
#include "bindings/convert/texts.h"         // TextsArg, Texts
#include "bindings/convert/threads.h"       // ThreadsArg
#include "bindings/search/arrays.h"         // NdArray, ArrayArg, CsrArg
#include "bindings/support/check_signals.h"
#include "bindings/support/gil_policy.h"  // ReleaseGil
#include "bindings/support/numpy_api.h"   // NumpyApi
#include "native/batch/count_texts.h"
#include "native/batch/texts_to_bm25.h"  // EncodeTexts
#include "native/bm25/model_file.h"      // ChangeTokenTable
#include "native/bm25/sparse_rows.h"
#include "native/index/counted.h"
#include "native/index/deletions.h"
#include "native/index/file_format.h"  // FormatError, HexOf
#include "native/index/lookups.h"
#include "native/index/merge.h"
#include "native/index/search.h"
#include "native/index/segment.h"
#include "native/index/segment_writer.h"
#include "native/parallel/worker_pool.h"
#include "native/segment/jieba.h"

namespace py = pybind11;

namespace vevu::bindings::search {
namespace {

struct CountedObject {
  std::shared_ptr<const index::CountedDocs> counted;
};

struct SegmentObject {
  std::shared_ptr<const index::Segment> segment;
};

struct DeletionsObject {
  std::shared_ptr<const index::Deletions> deletions;
};

// A writer and the flag that keeps two calls off it at once.
class WriterObject {
 public:
  // Holds the writer for one call; RuntimeError when another call holds it.
  class Use {
   public:
    explicit Use(WriterObject& writer) : writer_(writer) {
      if (writer_.busy_.exchange(true)) {
        throw std::runtime_error("the SegmentWriter is in use by another call");
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { writer_.busy_ = false; }

   private:
    WriterObject& writer_;
  };

  index::SegmentWriter writer;

 private:
  std::atomic<bool> busy_{false};
};

// The UTF-8 of a str (cached in the object, alive while it is); what encoding raises otherwise.
std::string_view Utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string_view(data, static_cast<size_t>(size));
}

py::str Decoded(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The bytes of a str that Decoded made: its cached UTF-8, or for a str holding surrogate escapes
// (bytes that were no UTF-8) the bytes they stand for.
std::string Encoded(py::handle text) {
  Py_ssize_t size = 0;
  if (const char* const utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string(utf8, static_cast<size_t>(size));
  }
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (bytes == nullptr) throw py::error_already_set();
  return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

// The token table of a model text with counts changed (bm25::ChangeTokenTable): (table,
// tokens), or None when the change does not fit the table.
std::optional<py::tuple> ChangeTokenTable(const py::bytes& table, const py::dict& changes) {
  std::vector<std::pair<std::string, int64_t>> items;
  items.reserve(changes.size());
  // The dictionary's own walk: a commit hands over tens of thousands of changes.
  Py_ssize_t at = 0;
  PyObject* token = nullptr;
  PyObject* delta = nullptr;
  while (PyDict_Next(changes.ptr(), &at, &token, &delta)) {
    if (!PyUnicode_Check(token)) throw py::type_error("a token must be str");
    // Held while converted: a conversion may run Python code (an __index__).
    const auto value = py::reinterpret_borrow<py::object>(delta);
    items.emplace_back(Encoded(token), value.cast<int64_t>());
  }
  const std::string_view text(table);
  std::optional<bm25::ChangedTable> changed;
  {
    const ReleaseGil release;
    changed = bm25::ChangeTokenTable(text, items);
  }
  if (!changed) return std::nullopt;
  return py::make_tuple(py::bytes(changed->table), changed->tokens);
}

// The lines of the token table data[start:end) (a model file's bytes, read where they are) of
// these tokens (bm25::SelectTokenLines); None when a line read is not a token line. A token
// that is no UTF-8 text (a lone surrogate) is in no model: it is passed over.
std::optional<py::bytes> SelectTokenLines(const py::bytes& data, size_t start, size_t end,
                                          const py::iterable& tokens) {
  const std::string_view text(data);
  if (start > end || end > text.size()) throw py::value_error("the table is not within the data");
  std::vector<std::string> utf8;
  for (const py::handle token : tokens) {
    if (!PyUnicode_Check(token.ptr())) throw py::type_error("a token must be str");
    Py_ssize_t size = 0;
    const char* const bytes = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
    if (bytes == nullptr) {
      PyErr_Clear();
      continue;
    }
    utf8.emplace_back(bytes, static_cast<size_t>(size));
  }
  std::optional<std::string> lines;
  {
    const ReleaseGil release;
    lines = bm25::SelectTokenLines(text.substr(start, end - start), utf8);
  }
  if (!lines) return std::nullopt;
  return py::bytes(*lines);
}

// Returns the last part of a path: a segment's name.
std::string NameOf(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How term counts are handed back: numpy arrays, or Python lists (no numpy needed: a small
// `add` then never imports it).
enum class Counts { kArrays, kLists };

py::object CountsOf(std::vector<int64_t>&& counts, Counts form) {
  if (form == Counts::kArrays) return detail::ToNumpy(std::move(counts));
  py::list values(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) values[i] = py::int_(counts[i]);
  return std::move(values);
}

py::tuple StatisticsTuple(index::TermStatistics&& statistics, Counts form = Counts::kArrays) {
  py::list texts(statistics.texts.size());
  for (size_t i = 0; i < statistics.texts.size(); ++i) texts[i] = Decoded(statistics.texts[i]);
  return py::make_tuple(statistics.documents, statistics.total_length, std::move(texts),
                        CountsOf(std::move(statistics.occurrences), form),
                        CountsOf(std::move(statistics.holding), form));
}

py::tuple InfoTuple(const std::string& folder, index::BuiltSegment&& built,
                    Counts form = Counts::kArrays) {
  return py::make_tuple(NameOf(folder), index::HexOf(built.identity), built.documents,
                        StatisticsTuple(std::move(built.statistics), form));
}

// Document numbers of `segment` from any iterable of ints; ValueError out of range.
std::vector<uint32_t> DocsArg(const index::Segment& segment, py::handle docs) {
  std::vector<uint32_t> numbers;
  for (const py::handle item : py::iter(docs)) {
    const auto doc = item.cast<long long>();
    if (doc < 0 || doc >= static_cast<long long>(segment.documents())) {
      throw py::value_error("document " + std::to_string(doc) + " is not in [0, " +
                            std::to_string(segment.documents()) + ")");
    }
    numbers.push_back(static_cast<uint32_t>(doc));
  }
  return numbers;
}

std::shared_ptr<const index::Deletions> Marked(const index::Segment& segment,
                                               const index::Deletions* base,
                                               const std::vector<uint32_t>& docs) {
  auto marked = std::make_shared<index::Deletions>(
      base != nullptr ? *base : index::Deletions(segment.identity(), segment.documents()));
  for (const uint32_t doc : docs) marked->Mark(doc);
  return marked;
}

uint32_t DocArg(const SegmentObject& self, long long doc) {
  if (doc < 0 || doc >= static_cast<long long>(self.segment->documents())) {
    throw py::index_error("document " + std::to_string(doc) + " is not in [0, " +
                          std::to_string(self.segment->documents()) + ")");
  }
  return static_cast<uint32_t>(doc);
}

// A text to read: its segment, its document (below the segment's documents) and the place of
// its result.
struct TextToRead {
  const index::Segment* segment;
  uint32_t doc;
  size_t at;
};

// Calls read(text) for each of `wanted` in the order of their segments and documents, so that
// texts sharing a block (neighbouring documents) decompress it once. Each text is prefetched
// kTextsAhead texts before it is read, so that the cache misses of a page's texts overlap
// instead of following one another. Ctrl-C is looked for every kTextsPerCheck texts (some ms).
// Runs without the interpreter lock.
template <class Read>
void ReadTexts(std::vector<TextToRead>& wanted, const Read& read) {
  constexpr size_t kTextsAhead = 16;
  constexpr size_t kTextsPerCheck = 1024;
  std::sort(wanted.begin(), wanted.end(), [](const TextToRead& a, const TextToRead& b) {
    if (a.segment != b.segment) return std::less<const index::Segment*>()(a.segment, b.segment);
    return a.doc < b.doc;
  });
  const auto prefetch = [&wanted](size_t i) { wanted[i].segment->PrefetchText(wanted[i].doc); };
  for (size_t i = 0; i < std::min(wanted.size(), kTextsAhead); ++i) prefetch(i);
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i + kTextsAhead < wanted.size()) prefetch(i + kTextsAhead);
    read(wanted[i]);
    if ((i + 1) % kTextsPerCheck == 0) CheckSignals();
  }
}

// The texts of `docs` (each below the documents), decompressed together with the lock let go:
// a page of hits costs one call.
py::list SegmentTexts(const SegmentObject& self, const std::vector<long long>& docs) {
  const std::shared_ptr<const index::Segment> segment = self.segment;
  std::vector<TextToRead> wanted;
  wanted.reserve(docs.size());
  for (size_t at = 0; at < docs.size(); ++at) {
    wanted.push_back({segment.get(), DocArg(self, docs[at]), at});
  }
  std::vector<std::string> texts(docs.size());
  {
    const ReleaseGil release;
    ReadTexts(wanted,
              [&texts](const TextToRead& text) { texts[text.at] = text.segment->Text(text.doc); });
  }
  py::list out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) out[i] = Decoded(texts[i]);
  return out;
}

// The (segment, deletions or None) pairs of a search or merge, kept alive by the result.
struct Parts {
  std::vector<std::shared_ptr<const index::Segment>> segments;
  std::vector<std::shared_ptr<const index::Deletions>> deletions;
  std::vector<index::SearchPart> parts;
};

// Parts converted once, for the many searches of an open index.
struct PartsObject {
  Parts parts;
};

Parts PartsArg(py::handle sequence) {
  Parts parts;
  for (const py::handle item : py::iter(sequence)) {
    const auto pair = item.cast<std::pair<const SegmentObject*, const DeletionsObject*>>();
    if (pair.first == nullptr) throw py::type_error("a part's segment must not be None");
    const index::Segment& segment = *pair.first->segment;
    const index::Deletions* deletions = nullptr;
    if (pair.second != nullptr) {
      deletions = pair.second->deletions.get();
      if (deletions->identity() != segment.identity() ||
          deletions->documents() != segment.documents()) {
        throw py::value_error("deletions made for another segment than " + segment.folder());
      }
      parts.deletions.push_back(pair.second->deletions);
    }
    parts.segments.push_back(pair.first->segment);
    parts.parts.push_back(index::SearchPart{&segment, deletions});
  }
  return parts;
}

CountedObject CountTexts(const segment::Jieba& jieba, const detail::TextsArg& texts,
                         const std::string& cut, const detail::FlagArg& drop_whitespace,
                         const detail::FlagArg& drop_punctuation,
                         const detail::FlagArg& drop_stop_words, const detail::FlagArg& bigrams,
                         const std::optional<long long>& threads) {
  const batch::Choices choices =
      detail::ChoicesArg(cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams);
  const size_t thread_count = detail::ThreadsArg(threads);
  const detail::Texts items(texts.handle);
  auto counted = std::make_shared<index::CountedDocs>();
  {
    const ReleaseGil release;
    batch::CountTexts(jieba, items.Views(), choices, thread_count, parallel::WorkerPool::Shared(),
                      *counted, batch::kChunkChars, batch::Hooks{CheckSignals, {}});
  }
  return CountedObject{std::move(counted)};
}

void WriterAdd(WriterObject& self, const CountedObject& counted, const py::sequence& keys,
               const py::sequence& texts) {
  const WriterObject::Use use(self);
  const size_t documents = counted.counted->documents();
  if (keys.size() != documents || texts.size() != documents) {
    throw py::value_error("counted, keys and texts hold " + std::to_string(documents) + ", " +
                          std::to_string(keys.size()) + " and " + std::to_string(texts.size()) +
                          " documents");
  }
  std::vector<std::optional<std::string_view>> key_views(documents);
  std::vector<std::string_view> text_views(documents);
  const py::tuple key_items(keys);  // holds every str while the views are read
  const py::tuple text_items(texts);
  for (size_t i = 0; i < documents; ++i) {
    const py::handle key = key_items[i];
    if (!key.is_none()) {
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error("keys[" + std::to_string(i) + "] must be str or None, not " +
                             Py_TYPE(key.ptr())->tp_name);
      }
      key_views[i] = Utf8(key);
    }
    const py::handle text = text_items[i];
    if (PyBytes_Check(text.ptr())) {  // stored as given: a caller's own encoding of the text
      text_views[i] = std::string_view(PyBytes_AS_STRING(text.ptr()),
                                       static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
    } else if (PyUnicode_Check(text.ptr())) {
      text_views[i] = Utf8(text);
    } else {
      throw py::type_error("texts[" + std::to_string(i) + "] must be str or bytes, not " +
                           Py_TYPE(text.ptr())->tp_name);
    }
  }
  self.writer.Add(
      *counted.counted, [&](size_t i) { return key_views[i]; },
      [&](size_t i) { return text_views[i]; });
}

py::tuple WriterWrite(WriterObject& self, const std::string& folder, bool lists, bool sync) {
  const WriterObject::Use use(self);
  index::BuiltSegment built;
  {
    const ReleaseGil release;
    built = self.writer.Write(folder, sync);
  }
  return InfoTuple(folder, std::move(built), lists ? Counts::kLists : Counts::kArrays);
}

py::tuple SegmentStatistics(const SegmentObject& self, const py::object& docs, bool lists) {
  std::shared_ptr<const index::Deletions> marked;
  if (!docs.is_none()) marked = Marked(*self.segment, nullptr, DocsArg(*self.segment, docs));
  index::TermStatistics statistics;
  {
    const ReleaseGil release;
    statistics = index::StatisticsOf(*self.segment, marked.get());
  }
  return StatisticsTuple(std::move(statistics), lists ? Counts::kLists : Counts::kArrays);
}

py::array_t<int64_t> FindKeys(const SegmentObject& self, const py::sequence& keys,
                              const std::optional<DeletionsObject>& deletions) {
  const py::tuple items(keys);
  std::vector<std::string_view> views(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!PyUnicode_Check(items[i].ptr())) {
      throw py::type_error("keys[" + std::to_string(i) + "] must be str, not " +
                           Py_TYPE(items[i].ptr())->tp_name);
    }
    views[i] = Utf8(items[i]);
  }
  std::vector<int64_t> found;
  {
    const ReleaseGil release;
    found = index::FindKeys(*self.segment, views,
                            deletions.has_value() ? deletions->deletions.get() : nullptr);
  }
  return detail::ToNumpy(std::move(found));
}

// The statistics of a search; ValueError for numbers that no BM25 statistics can be, unless no
// query has entries (`weighed` false: the statistics are then neither used nor checked).
index::Statistics StatisticsArg(bool weighed, long long doc_count, long long total_length,
                                double k1, double b) {
  if (weighed && (doc_count < 1 || doc_count > 2147483647LL || total_length < doc_count)) {
    throw py::value_error("doc_count " + std::to_string(doc_count) + " and total_length " +
                          std::to_string(total_length) +
                          " are no BM25 statistics (at least one document, of one token or more "
                          "on average)");
  }
  return index::Statistics{b, k1, weighed ? static_cast<int32_t>(doc_count) : 0,
                           weighed ? total_length : 0};
}

// How a search hands its hits back: numpy arrays, or Python lists (no numpy needed), the latter
// with each hit's text if asked.
enum class Hits { kArrays, kLists, kListsWithTexts };

// The k best hits of every row of `queries` over `parts`, each row's k places in the outputs
// (rows * k values each); searches without the interpreter lock.
void Rank(const Parts& parts, const bm25::CsrView& queries, const index::Statistics& statistics,
          size_t k, index::Method method, size_t threads, int32_t* parts_out, int64_t* docs_out,
          double* scores_out) {
  const ReleaseGil release;
  index::Search(parts.parts, queries, statistics, k, method, threads,
                parallel::WorkerPool::Shared(), parts_out, docs_out, scores_out, CheckSignals);
}

// The k best hits of every row of `queries` over `parts` as (segments, docs, scores) arrays of
// shape (rows, k).
py::tuple HitArrays(const Parts& parts, const bm25::CsrView& queries,
                    const index::Statistics& statistics, size_t k, index::Method method,
                    size_t threads) {
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(queries.rows),
                                       static_cast<py::ssize_t>(k)};
  detail::NumpyApi();
  py::array_t<int32_t> out_parts(shape);
  py::array_t<int64_t> out_docs(shape);
  py::array_t<double> out_scores(shape);
  Rank(parts, queries, statistics, k, method, threads, out_parts.mutable_data(),
       out_docs.mutable_data(), out_scores.mutable_data());
  return py::make_tuple(std::move(out_parts), std::move(out_docs), std::move(out_scores));
}

// The texts of the places of a search's outputs that a document takes, read in reading order
// with the lock let go, in the same call as the ranking. A text whose block is damaged is left
// unread (nullopt): its hit then reads it when asked for and fails alone, as it does when texts
// are read when first asked for.
std::vector<std::optional<std::string>> HitTexts(const Parts& parts,
                                                 const std::vector<int32_t>& parts_out,
                                                 const std::vector<int64_t>& docs_out) {
  std::vector<TextToRead> wanted;
  for (size_t at = 0; at < parts_out.size(); ++at) {
    if (parts_out[at] < 0) continue;
    wanted.push_back(
        {parts.segments[parts_out[at]].get(), static_cast<uint32_t>(docs_out[at]), at});
  }
  std::vector<std::optional<std::string>> texts(parts_out.size());
  const ReleaseGil release;
  ReadTexts(wanted, [&texts](const TextToRead& text) {
    try {
      texts[text.at] = text.segment->Text(text.doc);
    } catch (const index::FormatError&) {  // left for the hit to raise
    }
  });
  return texts;
}

// The same hits as a list per row of its (segment, doc, score) tuples, best first, the places
// no document takes left out; with kListsWithTexts, (segment, doc, score, text or None) tuples.
py::list HitLists(const Parts& parts, const bm25::CsrView& queries,
                  const index::Statistics& statistics, size_t k, index::Method method,
                  size_t threads, Hits form) {
  const size_t places = queries.rows * k;
  std::vector<int32_t> parts_out(places);
  std::vector<int64_t> docs_out(places);
  std::vector<double> scores_out(places);
  Rank(parts, queries, statistics, k, method, threads, parts_out.data(), docs_out.data(),
       scores_out.data());
  const std::vector<std::optional<std::string>> texts =
      form == Hits::kListsWithTexts ? HitTexts(parts, parts_out, docs_out)
                                    : std::vector<std::optional<std::string>>{};
  py::list rows(queries.rows);
  for (size_t row = 0; row < queries.rows; ++row) {
    py::list hits;
    for (size_t at = row * k; at < (row + 1) * k && parts_out[at] >= 0; ++at) {
      if (texts.empty()) {
        hits.append(py::make_tuple(parts_out[at], docs_out[at], scores_out[at]));
      } else {
        hits.append(py::make_tuple(parts_out[at], docs_out[at], scores_out[at],
                                   texts[at] ? py::object(Decoded(*texts[at])) : py::none()));
      }
    }
    rows[row] = std::move(hits);
  }
  return rows;
}

py::object Searched(const Parts& parts, const bm25::CsrView& queries,
                    const index::Statistics& statistics, size_t k, index::Method method,
                    size_t threads, Hits form) {
  if (form == Hits::kArrays) return HitArrays(parts, queries, statistics, k, method, threads);
  return HitLists(parts, queries, statistics, k, method, threads, form);
}

size_t KArg(long long k) {
  if (k < 0) throw py::value_error("k must be at least 0, not " + std::to_string(k));
  return static_cast<size_t>(k);
}

py::tuple Search(const py::sequence& parts_arg, const NdArray<int64_t>& indptr_arg,
                 const NdArray<int64_t>& indices_arg, const NdArray<double>& data_arg,
                 long long doc_count, long long total_length, double k1, double b, long long k,
                 const std::optional<long long>& threads, bool exhaustive) {
  const Parts parts = PartsArg(parts_arg);
  const CheckedCsr checked =
      CsrArg(ArrayArg<int64_t>(indptr_arg, "indptr", Judge::kCall),
             ArrayArg<int64_t>(indices_arg, "indices", Judge::kCall),
             ArrayArg<double>(data_arg, "data", Judge::kCall), "indptr, indices and data");
  const bm25::CsrView queries = checked.View();
  const size_t hits = KArg(k);
  const size_t thread_count = detail::ThreadsArg(threads);
  const index::Statistics statistics =
      StatisticsArg(queries.indptr[queries.rows] > 0, doc_count, total_length, k1, b);
  return HitArrays(parts, queries, statistics, hits,
                   exhaustive ? index::Method::kExhaustive : index::Method::kPruned, thread_count);
}

// Cuts and weighs the query texts with `model` (as its encode_texts(kind="queries") does) and
// searches their rows: one call from texts to hits, without a Python object per query.
py::object SearchTexts(const PartsObject& parts, const BM25Holder& model,
                       const segment::Jieba& jieba, const detail::TextsArg& texts,
                       const std::string& cut, const detail::FlagArg& drop_whitespace,
                       const detail::FlagArg& drop_punctuation,
                       const detail::FlagArg& drop_stop_words, const detail::FlagArg& bigrams,
                       long long doc_count, long long total_length, double k1, double b,
                       long long k, const std::optional<long long>& threads, bool lists,
                       bool hit_texts) {
  if (hit_texts && !lists) throw py::value_error("hit_texts come with the hits as lists only");
  const batch::Choices choices =
      detail::ChoicesArg(cut, drop_whitespace, drop_punctuation, drop_stop_words, bigrams);
  const size_t hits = KArg(k);
  const size_t thread_count = detail::ThreadsArg(threads);
  const detail::Texts items(texts.handle);
  bm25::SparseRows rows;
  {
    const ReleaseGil release;
    // The model's lock is held while the queries are weighed only: the search reads nothing
    // of it, and Ctrl-C (Python code) runs between chunks of the cut and the search.
    const EncoderLock lock(*model, EncoderLock::Use::kRead);
    batch::EncodeTexts(*model, jieba, items.Views(), choices, batch::Kind::kQueries, thread_count,
                       parallel::WorkerPool::Shared(), rows, batch::kChunkChars,
                       batch::Hooks{CheckSignals, {}});
  }
  const bm25::CsrView queries{rows.rows(), rows.indptr().data(), rows.indices().data(),
                              rows.data().data()};
  const index::Statistics statistics =
      StatisticsArg(!rows.indices().empty(), doc_count, total_length, k1, b);
  const Hits form = !lists ? Hits::kArrays : hit_texts ? Hits::kListsWithTexts : Hits::kLists;
  return Searched(parts.parts, queries, statistics, hits, index::Method::kPruned, thread_count,
                  form);
}

py::tuple Merge(const py::sequence& parts_arg, const std::string& folder) {
  const Parts parts = PartsArg(parts_arg);
  index::BuiltSegment built;
  {
    const ReleaseGil release;
    built = index::Merge(parts.parts, folder, CheckSignals);
  }
  return InfoTuple(folder, std::move(built));
}

// Damaged files as ValueError, I/O failures as the OSError of their errno.
void Translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const index::FormatError& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::system_error& error) {
    const auto exception = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_OSError, "is", error.code().value(), error.what()));
    if (!exception) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  }
}

}  // namespace

void BindSegments(py::module_& m) {
  py::register_local_exception_translator(&Translate);

  // Every class first, so that each signature names the others by their Python names.
  py::class_<CountedObject> counted(m, "Counted", "Counted texts (count_texts), opaque.");
  py::class_<WriterObject> writer(m, "SegmentWriter",
                                  "Documents buffered and written as a segment.");
  py::class_<SegmentObject> segment(m, "Segment", "A written segment, memory-mapped.");
  py::class_<DeletionsObject> deletions(m, "Deletions", "The deleted documents of one segment.");
  py::class_<PartsObject> search_parts(m, "SearchParts",
                                       "The (segment, deletions) pairs of searches, held.");

  counted.def("__len__", [](const CountedObject& self) { return self.counted->documents(); })
      .def_property_readonly("memory",
                             [](const CountedObject& self) { return self.counted->Memory(); })
      .def_property_readonly("total_length",
                             [](const CountedObject& self) { return self.counted->TotalLength(); });

  m.def("count_texts", &CountTexts, py::arg("jieba"), py::arg("texts"), py::kw_only(),
        py::arg("cut") = "search", py::arg("drop_whitespace") = true,
        py::arg("drop_punctuation") = true, py::arg("drop_stop_words") = true,
        py::arg("bigrams") = false, py::arg("threads") = py::none(),
        "Counts each text's tokens by the rule of BM25.encode_texts (see segments.count_texts).");

  writer.def(py::init<>())
      .def("add", &WriterAdd, py::arg("counted"), py::arg("keys"), py::arg("texts"))
      .def_property_readonly("documents",
                             [](const WriterObject& self) { return self.writer.documents(); })
      .def_property_readonly("memory",
                             [](const WriterObject& self) { return self.writer.Memory(); })
      .def("write", &WriterWrite, py::arg("folder"), py::arg("lists") = false, py::kw_only(),
           py::arg("sync") = true)
      .def("clear", [](WriterObject& self) {
        const WriterObject::Use use(self);
        self.writer.Clear();
      });

  segment
      .def(py::init([](const std::string& folder) {
             std::shared_ptr<const index::Segment> segment;
             {
               const ReleaseGil release;
               segment = index::Segment::Open(folder);
             }
             return SegmentObject{std::move(segment)};
           }),
           py::arg("folder"))
      .def_property_readonly("folder",
                             [](const SegmentObject& self) { return self.segment->folder(); })
      .def_property_readonly(
          "identity",
          [](const SegmentObject& self) { return index::HexOf(self.segment->identity()); })
      .def_property_readonly("documents",
                             [](const SegmentObject& self) { return self.segment->documents(); })
      .def("statistics", &SegmentStatistics, py::arg("docs") = py::none(), py::kw_only(),
           py::arg("lists") = false)
      .def(
          "key",
          [](const SegmentObject& self, long long doc) -> py::object {
            const auto key = self.segment->Key(DocArg(self, doc));
            if (!key.has_value()) return py::none();
            return Decoded(*key);
          },
          py::arg("doc"))
      .def(
          "text",
          [](const SegmentObject& self, long long doc) {
            return Decoded(self.segment->Text(DocArg(self, doc)));
          },
          py::arg("doc"))
      .def("texts", &SegmentTexts, py::arg("docs"))
      .def(
          "text_bytes",
          [](const SegmentObject& self, long long doc) {
            const std::string text = self.segment->Text(DocArg(self, doc));
            return py::bytes(text.data(), text.size());
          },
          py::arg("doc"))
      .def(
          "length",
          [](const SegmentObject& self, long long doc) {
            return self.segment->Length(DocArg(self, doc));
          },
          py::arg("doc"))
      .def("find_keys", &FindKeys, py::arg("keys"), py::arg("deletions") = py::none())
      .def("verify", [](const SegmentObject& self) {
        const ReleaseGil release;
        self.segment->Verify();
      });

  deletions
      .def(py::init([](const SegmentObject& segment, const py::object& docs) {
             return DeletionsObject{
                 Marked(*segment.segment, nullptr, DocsArg(*segment.segment, docs))};
           }),
           py::arg("segment"), py::arg("docs"))
      .def_static(
          "read",
          [](const std::string& path, const SegmentObject& segment) {
            const index::Segment& s = *segment.segment;
            std::shared_ptr<const index::Deletions> read;
            {
              const ReleaseGil release;
              read = std::make_shared<index::Deletions>(
                  index::Deletions::Read(path, s.identity(), s.documents()));
            }
            return DeletionsObject{std::move(read)};
          },
          py::arg("path"), py::arg("segment"))
      .def(
          "write",
          [](const DeletionsObject& self, const std::string& path) {
            const ReleaseGil release;
            self.deletions->Write(path);
          },
          py::arg("path"))
      .def(
          "union",
          [](const DeletionsObject& self, const py::object& docs) {
            std::vector<uint32_t> numbers;
            for (const py::handle item : py::iter(docs)) {
              const auto doc = item.cast<long long>();
              if (doc < 0 || doc >= static_cast<long long>(self.deletions->documents())) {
                throw py::value_error("document " + std::to_string(doc) + " is not in [0, " +
                                      std::to_string(self.deletions->documents()) + ")");
              }
              numbers.push_back(static_cast<uint32_t>(doc));
            }
            auto marked = std::make_shared<index::Deletions>(*self.deletions);
            for (const uint32_t doc : numbers) marked->Mark(doc);
            return DeletionsObject{std::move(marked)};
          },
          py::arg("docs"))
      .def("__len__", [](const DeletionsObject& self) { return self.deletions->count(); })
      .def(
          "__contains__",
          [](const DeletionsObject& self, long long doc) {
            return doc >= 0 && doc < static_cast<long long>(self.deletions->documents()) &&
                   self.deletions->Contains(static_cast<uint32_t>(doc));
          },
          py::arg("doc"))
      .def("docs", [](const DeletionsObject& self) {
        std::vector<int64_t> docs;
        for (uint32_t doc = 0; doc < self.deletions->documents(); ++doc) {
          if (self.deletions->Contains(doc)) docs.push_back(doc);
        }
        return detail::ToNumpy(std::move(docs));
      });

  m.def("search", &Search, py::arg("parts"), py::arg("indptr"), py::arg("indices"), py::arg("data"),
        py::kw_only(), py::arg("doc_count"), py::arg("total_length"), py::arg("k1"), py::arg("b"),
        py::arg("k"), py::arg("threads") = py::none(), py::arg("exhaustive") = false,
        "The exact top-k documents of every query row over segments (see segments.search).");
  search_parts
      .def(py::init([](const py::sequence& parts) { return PartsObject{PartsArg(parts)}; }),
           py::arg("parts"))
      .def("__len__", [](const PartsObject& self) { return self.parts.parts.size(); });
  m.def("search_texts", &SearchTexts, py::arg("parts"), py::arg("model").none(false),
        py::arg("jieba"), py::arg("texts"), py::kw_only(), py::arg("cut") = "search",
        py::arg("drop_whitespace") = true, py::arg("drop_punctuation") = true,
        py::arg("drop_stop_words") = true, py::arg("bigrams") = false, py::arg("doc_count"),
        py::arg("total_length"), py::arg("k1"), py::arg("b"), py::arg("k"),
        py::arg("threads") = py::none(), py::arg("lists") = false, py::arg("hit_texts") = false,
        "Cuts, weighs and searches query texts in one call (see segments.search_texts).");
  m.def("change_token_table", &ChangeTokenTable, py::arg("table"), py::arg("changes"),
        "The token lines of a model file with each token's count changed by its delta "
        "(tokens at 0 left out, new ones put in order); None when a count would fall below 0 "
        "or the lines are not laid out as BM25.dumps writes them.");
  m.def("select_token_lines", &SelectTokenLines, py::arg("data"), py::arg("start"), py::arg("end"),
        py::arg("tokens"),
        "The lines of the token table data[start:end] of a model file that hold these tokens "
        "(str), joined by ',\\n' in the table's order; None when a line read is not a token "
        "line.");
  m.def("merge", &Merge, py::arg("parts"), py::arg("folder"),
        "Writes the live documents of segments as one segment (see segments.merge).");
}

}  // namespace vevu::bindings::search
