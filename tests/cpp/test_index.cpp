// Segments: the checksum and the bit packing, a written segment read back (documents, postings,
// bounds), damage detected, deletions, and the search and merge against a plain loop over the
// live documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "native/bm25/bm25.h"
#include "native/bm25/internal.h"
#include "native/bm25/weights.h"
#include "native/index/bit_pack.h"
#include "native/index/crc32c.h"
#include "native/index/deletions.h"
#include "native/index/merge.h"
#include "native/index/search.h"
#include "native/index/segment.h"
#include "native/index/segment_builder.h"
#include "native/index/segment_writer.h"
#include "native/parallel/worker_pool.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::index {
namespace {

using testing::TempDir;

TEST(Crc32c, KnownValuesAndContinuation) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  const std::string text = "the quick brown fox jumps over the lazy dog, twice over";
  for (size_t split = 0; split <= text.size(); ++split) {
    EXPECT_EQ(Crc32c(text.data() + split, text.size() - split, Crc32c(text.data(), split)),
              Crc32c(text.data(), text.size()));
  }
}

TEST(BitPack, EveryWidthRoundTrips) {
  std::mt19937 random(7);
  for (uint32_t width = 0; width <= 32; ++width) {
    const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
    uint32_t values[kBlock];
    for (uint32_t& value : values) value = random() & mask;
    values[5] = mask;  // the widest value
    std::vector<uint32_t> words(kLanes * width + 1, 0xDEADBEEF);
    PackLanes(values, width, words.data());
    EXPECT_EQ(words.back(), 0xDEADBEEF) << "packing wrote past its words";
    uint32_t back[kBlock];
    UnpackLanes(words.data(), width, back);
    EXPECT_TRUE(std::equal(values, values + kBlock, back)) << "width " << width;
    for (const size_t count : {size_t{1}, size_t{3}, size_t{77}, size_t{127}}) {
      std::vector<uint32_t> packed(WordsFor(count, width) + 1, 0xDEADBEEF);
      PackSequential(values, count, width, packed.data());
      EXPECT_EQ(packed.back(), 0xDEADBEEF);
      UnpackSequential(packed.data(), count, width, back);
      EXPECT_TRUE(std::equal(values, values + count, back)) << width << " " << count;
    }
  }
  EXPECT_EQ(BitWidth(0), 0u);
  EXPECT_EQ(BitWidth(1), 1u);
  EXPECT_EQ(BitWidth(0x80000000u), 32u);
}

// A random corpus: documents over a small vocabulary (so terms span several blocks), some
// empty, with keys (some missing) and texts; "a" and "b" texts share column 7 (a collision).
struct Corpus {
  CountedDocs counted;
  std::vector<std::optional<std::string>> keys;
  std::vector<std::string> texts;
};

Corpus RandomCorpus(std::mt19937& random, size_t documents, size_t vocabulary) {
  Corpus corpus;
  for (size_t d = 0; d < documents; ++d) {
    std::map<uint32_t, uint32_t> tfs;
    const size_t distinct = random() % 6 == 0 ? 0 : 1 + random() % 8;
    uint32_t length = 0;
    for (size_t i = 0; i < distinct; ++i) {
      // Skewed: low terms are frequent, so some lists run to many blocks.
      const uint32_t term = static_cast<uint32_t>(random() % (1 + random() % vocabulary));
      const uint32_t tf = 1 + (random() % 10 == 0 ? random() % 300 : random() % 3);
      tfs[term] += tf;
      length += tf;
    }
    length += static_cast<uint32_t>(random() % 4) * (distinct > 0);  // dropped words count too
    for (const auto& [term, tf] : tfs) {
      const std::string text =
          term < 2 ? std::string(1, static_cast<char>('a' + term)) : "t" + std::to_string(term);
      const uint32_t column = term < 2 ? 7 : bm25::BM25::token_index(text);
      corpus.counted.entries.push_back(TermCount{corpus.counted.terms.Id(text, column), tf});
    }
    corpus.counted.EndDocument(length);
    if (random() % 5 == 0) {
      corpus.keys.emplace_back(std::nullopt);
    } else {
      corpus.keys.emplace_back("key" + std::to_string(d % 97));
    }
    corpus.texts.push_back(std::string(random() % 20, 'x') + std::to_string(d));
  }
  return corpus;
}

std::shared_ptr<const Segment> Write(const Corpus& corpus, const std::string& folder) {
  SegmentWriter writer;
  writer.Add(
      corpus.counted,
      [&](size_t i) -> std::optional<std::string_view> {
        if (!corpus.keys[i].has_value()) return std::nullopt;
        return std::string_view(*corpus.keys[i]);
      },
      [&](size_t i) { return std::string_view(corpus.texts[i]); });
  writer.Write(folder);
  EXPECT_EQ(writer.documents(), 0u);
  return Segment::Open(folder);
}

// The (doc, tf) postings of every term text, from the counts.
std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> Postings(const Corpus& corpus) {
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings;
  size_t begin = 0;
  for (uint32_t d = 0; d < corpus.counted.documents(); ++d) {
    for (size_t e = begin; e < corpus.counted.ends[d]; ++e) {
      const TermCount& entry = corpus.counted.entries[e];
      postings[std::string(corpus.counted.terms.Text(entry.term))].emplace_back(d, entry.tf);
    }
    begin = corpus.counted.ends[d];
  }
  return postings;
}

// Each path is synced on a thread of its own: a failure on any of them (a file gone, say)
// reaches the caller, naming the path, instead of ending its thread unseen.
TEST(FileFormat, FilesSyncedTogetherReportAFailureOfAnyOfThem) {
  TempDir dir;
  const std::vector<std::string> present{dir.Write("a", "x"), dir.Write("c", "y"), dir.Root()};
  EXPECT_NO_THROW(SyncFiles(present));
  EXPECT_NO_THROW(SyncFiles({}));
  const std::string missing = dir.Path("b");
  for (const size_t at : {size_t{0}, size_t{2}, present.size()}) {
    std::vector<std::string> paths = present;
    paths.insert(paths.begin() + static_cast<std::ptrdiff_t>(at), missing);
    try {
      SyncFiles(paths);
      ADD_FAILURE() << "no failure with the missing file at " << at;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOENT);
      EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
  }
}

TEST(Segment, ReadsBackWhatWasWritten) {
  TempDir dir;
  std::mt19937 random(1);
  const Corpus corpus = RandomCorpus(random, 2000, 300);
  const auto segment = Write(corpus, dir.Path("s"));
  ASSERT_EQ(segment->documents(), corpus.texts.size());
  for (uint32_t d = 0; d < segment->documents(); ++d) {
    EXPECT_EQ(segment->Length(d), corpus.counted.lengths[d]);
    EXPECT_EQ(segment->Text(d), corpus.texts[d]);
    const auto key = segment->Key(d);
    ASSERT_EQ(key.has_value(), corpus.keys[d].has_value());
    if (key) {
      EXPECT_EQ(*key, *corpus.keys[d]);
    }
  }
  const auto expected = Postings(corpus);
  ASSERT_EQ(segment->term_count(), expected.size());
  TermCursor cursor;
  for (size_t t = 0; t < segment->term_count(); ++t) {
    const TermRecord& term = segment->term(t);
    const std::string text(segment->TermText(term));
    std::vector<std::pair<uint32_t, uint32_t>> read;
    for (cursor.Reset(segment->postings(), term); cursor.doc() != kEndDoc; cursor.Next()) {
      read.emplace_back(cursor.doc(), cursor.tf());
    }
    EXPECT_EQ(read, expected.at(text)) << text;
    // NextGeq lands on the first posting at or after any target: from the first posting,
    // from wherever the targets before left it (steps short and long, within a block and
    // across many), and Seek from a cursor prepared without decoding.
    const auto& list = expected.at(text);
    const auto at_or_after = [&](uint32_t target) {
      return std::lower_bound(list.begin(), list.end(), std::make_pair(target, 0u));
    };
    const auto first_at = [&](uint32_t target) {
      const auto it = at_or_after(target);
      return it == list.end() ? kEndDoc : it->first;
    };
    TermCursor moving;
    moving.Reset(segment->postings(), term);
    uint32_t step = 1;
    for (uint32_t target = 0; target < segment->documents(); target += 37) {
      cursor.Reset(segment->postings(), term);
      cursor.NextGeq(target);
      EXPECT_EQ(cursor.doc(), first_at(target)) << text << " " << target;
      cursor.Prepare(segment->postings(), term);
      cursor.Seek(target);
      EXPECT_EQ(cursor.doc(), first_at(target)) << text << " " << target;
      if (cursor.doc() != kEndDoc) {
        EXPECT_EQ(cursor.tf(), at_or_after(target)->second);
      }
    }
    for (uint32_t target = 0; moving.doc() != kEndDoc; target += step, step = step * 3 % 997) {
      moving.NextGeq(target);
      ASSERT_EQ(moving.doc(), first_at(target)) << text << " " << target;
    }
  }
  // Each column finds its terms, in the table's order; columns between, before and after the
  // segment's find none.
  std::map<uint32_t, std::vector<size_t>> by_column;
  for (size_t t = 0; t < segment->term_count(); ++t) {
    by_column[segment->term(t).column].push_back(t);
  }
  for (const auto& [column, terms] : by_column) {
    const auto [first, last] = segment->ColumnTerms(column);
    EXPECT_EQ(first, terms.front()) << column;
    EXPECT_EQ(last, terms.back() + 1) << column;
    for (const uint32_t absent : {column - 1, column + 1}) {
      if (by_column.count(absent) != 0) continue;
      const auto [none, also] = segment->ColumnTerms(absent);
      EXPECT_EQ(none, also) << absent;
    }
  }
  for (const uint32_t absent : {0u, 1u, 6u, 8u, 0xFFFFFFFFu}) {
    const auto [none, also] = segment->ColumnTerms(absent);
    EXPECT_EQ(none, also) << absent;
  }
  EXPECT_EQ(segment->ColumnTerms(7).second - segment->ColumnTerms(7).first, 2u);
  segment->Verify();
}

// Overwrites `bytes` bytes at `offset` of a file.
void Damage(const std::string& path, long offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Segment, DamageIsReported) {
  TempDir dir;
  std::mt19937 random(2);
  const Corpus corpus = RandomCorpus(random, 500, 50);
  Write(corpus, dir.Path("a"));
  Write(corpus, dir.Path("b"));
  // A payload byte changed: the header still reads, the checksum does not.
  Damage(dir.Path("a/postings"), kHeaderBytes + 9, "\x55");
  const auto damaged = Segment::Open(dir.Path("a"));
  EXPECT_THROW(damaged->Verify(), FormatError);
  // A file swapped in from another segment of the same documents.
  std::filesystem::copy_file(dir.Path("b/lengths"), dir.Path("a/lengths"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_THROW(Segment::Open(dir.Path("a")), FormatError);
  // A header field changed; a file truncated; a file missing.
  Damage(dir.Path("b/terms"), 57, "\x01");
  EXPECT_THROW(Segment::Open(dir.Path("b")), FormatError);
  std::filesystem::resize_file(dir.Path("b/terms"), 100);
  EXPECT_THROW(Segment::Open(dir.Path("b")), FormatError);
  std::filesystem::remove(dir.Path("b/skips"));
  EXPECT_THROW(Segment::Open(dir.Path("b")), FormatError);
}

// A block is found from the document's share of the documents, which is far off when the
// texts' sizes are skewed: thousands of empty texts share the first block, then each long one
// takes blocks of its own.
TEST(Segment, TextsOfSkewedSizesReadBack) {
  TempDir dir;
  std::mt19937 random(9);
  Corpus corpus = RandomCorpus(random, 3000, 20);
  for (size_t d = 0; d < corpus.texts.size(); ++d) {
    corpus.texts[d] = d < 2500 ? std::string() : std::string(1500 + d % 700, 'a' + d % 26);
  }
  const auto segment = Write(corpus, dir.Path("s"));
  for (uint32_t d = 0; d < corpus.texts.size(); ++d) ASSERT_EQ(segment->Text(d), corpus.texts[d]);
}

// Texts of more than the dictionary's training bytes: many blocks, a trained dictionary, a
// document longer than a block, empty texts; read back in random order (each read may land in
// another block than the last); a damaged block is reported when read and by Verify.
TEST(Segment, CompressedTextsReadBackAtRandom) {
  TempDir dir;
  std::mt19937 random(5);
  Corpus corpus = RandomCorpus(random, 6000, 50);
  std::vector<std::string> words;
  for (int w = 0; w < 300; ++w) words.push_back("词" + std::to_string(random() % 100000) + "，");
  for (size_t d = 0; d < corpus.texts.size(); ++d) {
    std::string text;
    const size_t count = d == 17 ? 3000 : d % 11 == 0 ? 0 : random() % 60;
    for (size_t i = 0; i < count; ++i) text += words[random() % words.size()];
    corpus.texts[d] = text;
  }
  const auto segment = Write(corpus, dir.Path("s"));
  EXPECT_GT(std::filesystem::file_size(dir.Path("s/text_dict")), kHeaderBytes);
  EXPECT_LT(std::filesystem::file_size(dir.Path("s/text_blocks")), 3 * 1024 * 1024 / 4);
  std::vector<uint32_t> order(corpus.texts.size());
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), random);
  for (const uint32_t d : order) ASSERT_EQ(segment->Text(d), corpus.texts[d]) << d;
  segment->Verify();
  segment->Text(0);  // this thread's last block: the first, before the damaged one
  // A frame's byte changed: the block's checksum fails when it is read.
  Damage(dir.Path("s/text_blocks"), kHeaderBytes + 5000, "\x5a");
  const auto damaged = Segment::Open(dir.Path("s"));
  EXPECT_THROW(damaged->Verify(), FormatError);
  const std::string text_blocks = dir.Path("s/text_blocks");
  bool reported = false;
  for (uint32_t d = 0; d < corpus.texts.size() && !reported; ++d) {
    try {
      damaged->Text(d);
    } catch (const FormatError& error) {
      reported = std::string(error.what()).find(text_blocks) != std::string::npos;
    }
  }
  EXPECT_TRUE(reported);
}

// The texts are finished on a thread of their own from the first term on: what fails there is
// thrown by Finish, and a builder abandoned meanwhile (a term out of order) waits for that
// thread before its texts go.
TEST(Segment, TheTextsFinishedBesideThePostingsFailThroughFinish) {
  TempDir dir;
  const uint32_t doc = 0;
  const uint32_t tf = 1;
  {
    SegmentBuilder builder(dir.Path("a"));
    std::filesystem::create_directory(dir.Path("a/text_dict"));  // the texts' file cannot be made
    builder.AddDocument(1, std::nullopt, "text");
    builder.AddTerm(0, "t", &doc, &tf, 1);
    EXPECT_THROW(builder.Finish(false), std::system_error);
  }
  {
    SegmentBuilder builder(dir.Path("b"));
    std::mt19937 random(3);
    for (int d = 0; d < 2000; ++d) {
      std::string text;
      for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + random() % 26);
      builder.AddDocument(1, std::nullopt, text);  // enough to train a dictionary on
    }
    builder.AddTerm(0, "b", &doc, &tf, 1);
    EXPECT_THROW(builder.AddTerm(0, "a", &doc, &tf, 1), std::logic_error);
  }
}

TEST(Deletions, RoundTripAndBelongToTheirSegment) {
  TempDir dir;
  std::mt19937 random(3);
  const Corpus corpus = RandomCorpus(random, 130, 20);
  const auto a = Write(corpus, dir.Path("a"));
  const auto b = Write(corpus, dir.Path("b"));
  Deletions gone(a->identity(), a->documents());
  for (const uint32_t doc : {0u, 5u, 64u, 129u, 5u}) gone.Mark(doc);
  gone.Write(dir.Path("a.del"));
  const Deletions read = Deletions::Read(dir.Path("a.del"), a->identity(), a->documents());
  EXPECT_EQ(read.count(), 4u);
  for (uint32_t doc = 0; doc < a->documents(); ++doc)
    EXPECT_EQ(read.Contains(doc), gone.Contains(doc));
  EXPECT_THROW(Deletions::Read(dir.Path("a.del"), b->identity(), b->documents()), FormatError);
  Damage(dir.Path("a.del"), kHeaderBytes + 1, "\x01");
  EXPECT_THROW(Deletions::Read(dir.Path("a.del"), a->identity(), a->documents()), FormatError);
}

// The plain definition: every live document of every part, weighed and summed in order.
struct Expected {
  double score;
  uint32_t part;
  uint32_t doc;
};

std::vector<Expected> BruteForce(const std::vector<const Corpus*>& corpora,
                                 const std::vector<const Deletions*>& deletions,
                                 const std::vector<std::pair<uint32_t, double>>& query,
                                 const bm25::BM25& bm25, size_t k) {
  std::vector<Expected> hits;
  for (uint32_t p = 0; p < corpora.size(); ++p) {
    const CountedDocs& counted = corpora[p]->counted;
    size_t begin = 0;
    for (uint32_t d = 0; d < counted.documents(); ++d) {
      const size_t end = counted.ends[d];
      if (deletions[p] != nullptr && deletions[p]->Contains(d)) {
        begin = end;
        continue;
      }
      // The document's row: per column, weights summed in text order.
      std::map<uint32_t, std::map<std::string, uint32_t>> columns;
      for (size_t e = begin; e < end; ++e) {
        const TermCount& entry = counted.entries[e];
        columns[counted.terms.Column(entry.term)][std::string(counted.terms.Text(entry.term))] =
            entry.tf;
      }
      begin = end;
      const double K = bm25::BM25::Internal::LengthFactor(bm25, counted.lengths[d]);
      double score = 0.0;
      bool held = false;
      for (const auto& [column, weight] : query) {
        const auto it = columns.find(column);
        if (it == columns.end()) continue;
        double sum = 0.0;
        bool first = true;
        for (const auto& [text, tf] : it->second) {
          const double w = bm25::DocumentWeight(K, static_cast<int32_t>(tf));
          sum = first ? w : sum + w;
          first = false;
        }
        if (sum == 0.0) continue;
        score += weight * sum;
        held = true;
      }
      if (held) hits.push_back(Expected{score, p, d});
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Expected& a, const Expected& b) { return a.score > b.score; });
  hits.resize(std::min(hits.size(), k));
  return hits;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Search, PrunedAndExhaustiveMatchTheDefinition) {
  TempDir dir;
  std::mt19937 random(4);
  for (int round = 0; round < 6; ++round) {
    const size_t parts = 1 + round % 3;
    std::vector<Corpus> corpora;
    std::vector<std::shared_ptr<const Segment>> segments;
    std::vector<Deletions> deletions;
    for (size_t p = 0; p < parts; ++p) {
      corpora.push_back(RandomCorpus(random, 300 + random() % 900, 40 + random() % 200));
      segments.push_back(Write(corpora.back(), dir.Path(std::to_string(round * 10 + p))));
      deletions.emplace_back(segments.back()->identity(), segments.back()->documents());
      if (round % 2 == 1) {
        for (uint32_t d = 0; d < segments.back()->documents(); d += 1 + random() % 9) {
          deletions.back().Mark(d);
        }
      }
    }
    int32_t documents = 0;
    int64_t length = 0;
    for (const Corpus& corpus : corpora) {
      for (const uint32_t l : corpus.counted.lengths) {
        documents += l > 0;
        length += l;
      }
    }
    bm25::BM25 bm25(0.75, 1.2);
    bm25::BM25::Internal::AddCounts(bm25, {}, documents, length);
    std::vector<SearchPart> search_parts;
    std::vector<const Corpus*> corpus_parts;
    std::vector<const Deletions*> deletion_parts;
    for (size_t p = 0; p < parts; ++p) {
      search_parts.push_back(SearchPart{segments[p].get(), &deletions[p]});
      corpus_parts.push_back(&corpora[p]);
      deletion_parts.push_back(&deletions[p]);
    }
    // Queries over frequent and rare terms, the colliding column, a column nobody holds.
    std::vector<int64_t> indptr{0};
    std::vector<int64_t> indices;
    std::vector<double> data;
    std::vector<std::vector<std::pair<uint32_t, double>>> queries;
    for (int q = 0; q < 40; ++q) {
      std::vector<std::pair<uint32_t, double>> query;
      const size_t entries = 1 + random() % 6;
      for (size_t e = 0; e < entries; ++e) {
        const uint32_t term = static_cast<uint32_t>(random() % 60);
        const uint32_t column = term < 2     ? 7
                                : term == 59 ? 12345
                                             : bm25::BM25::token_index("t" + std::to_string(term));
        const double weight = (random() % 7 == 0 ? -1.0 : 1.0) * (1 + random() % 5) / 7.0;
        query.emplace_back(column, weight);
        indices.push_back(column);
        data.push_back(weight);
      }
      indptr.push_back(static_cast<int64_t>(indices.size()));
      queries.push_back(query);
    }
    const bm25::CsrView view{queries.size(), indptr.data(), indices.data(), data.data()};
    for (const size_t k : {size_t{1}, size_t{10}, size_t{1000}}) {
      for (const Method method : {Method::kPruned, Method::kExhaustive}) {
        std::vector<int32_t> out_parts(queries.size() * k);
        std::vector<int64_t> out_docs(queries.size() * k);
        std::vector<double> out_scores(queries.size() * k);
        Search(search_parts, view, Statistics{0.75, 1.2, documents, length}, k, method, 2,
               parallel::WorkerPool::Shared(), out_parts.data(), out_docs.data(),
               out_scores.data());
        for (size_t q = 0; q < queries.size(); ++q) {
          const auto expected = BruteForce(corpus_parts, deletion_parts, queries[q], bm25, k);
          for (size_t j = 0; j < k; ++j) {
            const size_t at = q * k + j;
            if (j < expected.size()) {
              ASSERT_EQ(out_parts[at], static_cast<int32_t>(expected[j].part)) << q << " " << j;
              ASSERT_EQ(out_docs[at], expected[j].doc) << q << " " << j;
              ASSERT_TRUE(SameBits(out_scores[at], expected[j].score)) << q << " " << j;
            } else {
              ASSERT_EQ(out_docs[at], -1);
            }
          }
        }
      }
    }
  }
}

// Long lists whose blocks differ: documents in runs of 300, each run with its own spread of
// tfs and its own lengths, so that a few hot runs set the threshold and most blocks' bounds
// fall below it. Terms 0 and 1 share a column (a collision); terms 6 to 9 are rare; term 10
// is only in the first documents, so that its cursor ends long before the others.
Corpus RunsCorpus(std::mt19937& random, size_t documents) {
  Corpus corpus;
  uint32_t heat = 1;
  uint32_t padding = 0;
  for (size_t d = 0; d < documents; ++d) {
    if (d % 300 == 0) {
      heat = random() % 8 == 0 ? 5 + random() % 20 : 1 + random() % 2;
      padding = 5 + random() % 200;
    }
    std::map<uint32_t, uint32_t> tfs;
    for (uint32_t term = 0; term < 6; ++term) {
      if (random() % (term + 2) == 0) tfs[term] = 1 + random() % heat;
    }
    if (random() % 40 == 0) tfs[6 + random() % 4] = 1 + random() % 3;
    if (d < documents / 20 && random() % 8 == 0) tfs[10] = 1 + random() % 3;
    uint32_t length = padding + random() % 20;
    for (const auto& [term, tf] : tfs) {
      const std::string text =
          term < 2 ? std::string(1, static_cast<char>('a' + term)) : "t" + std::to_string(term);
      const uint32_t column = term < 2 ? 7 : bm25::BM25::token_index(text);
      corpus.counted.entries.push_back(TermCount{corpus.counted.terms.Id(text, column), tf});
      length += tf;
    }
    corpus.counted.EndDocument(length);
    corpus.keys.emplace_back(std::nullopt);
    corpus.texts.emplace_back();
  }
  return corpus;
}

// Every way through the pruned search (one essential cursor or several, windows of blocks
// passed on their skip entries, documents passed on their tfs, essential cursors that end
// early, a part whose cursors all stay quiet, spans swept list by list) against the exhaustive
// one, which the test above holds to the definition: the same hits, bit for bit.
TEST(Search, PrunedPassesBlocksAndKeepsTheExhaustiveHits) {
  TempDir dir;
  std::mt19937 random(11);
  const std::vector<Corpus> corpora = {RunsCorpus(random, 20000), RunsCorpus(random, 7000)};
  std::vector<std::shared_ptr<const Segment>> segments;
  std::vector<Deletions> deletions;
  int32_t documents = 0;
  int64_t length = 0;
  for (size_t p = 0; p < corpora.size(); ++p) {
    segments.push_back(Write(corpora[p], dir.Path("runs" + std::to_string(p))));
    deletions.emplace_back(segments[p]->identity(), segments[p]->documents());
    for (uint32_t d = 0; d < segments[p]->documents(); ++d) {
      if (p == 1 && d % 13 == 0) {
        deletions[p].Mark(d);
      } else {
        documents += corpora[p].counted.lengths[d] > 0;
        length += corpora[p].counted.lengths[d];
      }
    }
  }
  std::vector<int64_t> indptr{0};
  std::vector<int64_t> indices;
  std::vector<double> data;
  for (int q = 0; q < 60; ++q) {
    const size_t entries = 1 + random() % 4;
    for (size_t e = 0; e < entries; ++e) {
      const uint32_t term = static_cast<uint32_t>(random() % 11);
      indices.push_back(term < 2 ? 7 : bm25::BM25::token_index("t" + std::to_string(term)));
      data.push_back((random() % 10 == 0 ? -1.0 : 1.0) * (1 + random() % 5) / 7.0);
    }
    indptr.push_back(static_cast<int64_t>(indices.size()));
  }
  // Longer queries of the single-term columns: several common lists essential at once, swept
  // a span at a time with some of the quiet ones.
  for (int q = 0; q < 30; ++q) {
    const size_t entries = 4 + random() % 5;
    for (size_t e = 0; e < entries; ++e) {
      const uint32_t term = static_cast<uint32_t>(2 + random() % 9);
      indices.push_back(bm25::BM25::token_index("t" + std::to_string(term)));
      data.push_back((random() % 20 == 0 ? -1.0 : 1.0) * (1 + random() % 5) / 7.0);
    }
    indptr.push_back(static_cast<int64_t>(indices.size()));
  }
  const bm25::CsrView view{indptr.size() - 1, indptr.data(), indices.data(), data.data()};
  const std::vector<SearchPart> one = {SearchPart{segments[0].get(), nullptr}};
  const std::vector<SearchPart> both = {SearchPart{segments[0].get(), &deletions[0]},
                                        SearchPart{segments[1].get(), &deletions[1]}};
  for (const auto* parts : {&one, &both}) {
    for (const size_t k : {size_t{1}, size_t{10}, size_t{100}}) {
      std::vector<int32_t> out_parts[2];
      std::vector<int64_t> out_docs[2];
      std::vector<double> out_scores[2];
      for (const Method method : {Method::kPruned, Method::kExhaustive}) {
        const size_t m = method == Method::kPruned ? 0 : 1;
        out_parts[m].resize(view.rows * k);
        out_docs[m].resize(view.rows * k);
        out_scores[m].resize(view.rows * k);
        Search(*parts, view, Statistics{0.75, 1.2, documents, length}, k, method, 1,
               parallel::WorkerPool::Shared(), out_parts[m].data(), out_docs[m].data(),
               out_scores[m].data());
      }
      for (size_t at = 0; at < view.rows * k; ++at) {
        ASSERT_EQ(out_parts[0][at], out_parts[1][at]) << parts->size() << " " << k << " " << at;
        ASSERT_EQ(out_docs[0][at], out_docs[1][at]) << parts->size() << " " << k << " " << at;
        ASSERT_TRUE(SameBits(out_scores[0][at], out_scores[1][at])) << k << " " << at;
      }
    }
  }
}

TEST(Merge, EqualsTheLiveDocumentsWrittenAnew) {
  TempDir dir;
  std::mt19937 random(5);
  std::vector<Corpus> corpora;
  std::vector<std::shared_ptr<const Segment>> segments;
  std::vector<Deletions> deletions;
  for (int p = 0; p < 3; ++p) {
    corpora.push_back(RandomCorpus(random, 400, 100));
    segments.push_back(Write(corpora.back(), dir.Path("in" + std::to_string(p))));
    deletions.emplace_back(segments.back()->identity(), segments.back()->documents());
    for (uint32_t d = p; d < 400; d += 3) deletions.back().Mark(d);
  }
  std::vector<SearchPart> parts;
  for (int p = 0; p < 3; ++p) parts.push_back(SearchPart{segments[p].get(), &deletions[p]});
  const BuiltSegment built = Merge(parts, dir.Path("merged"));
  const auto merged = Segment::Open(dir.Path("merged"));
  merged->Verify();
  // The same documents written from the counts of the live ones.
  Corpus live;
  for (int p = 0; p < 3; ++p) {
    const CountedDocs& counted = corpora[p].counted;
    size_t begin = 0;
    for (uint32_t d = 0; d < counted.documents(); ++d) {
      if (!deletions[p].Contains(d)) {
        for (size_t e = begin; e < counted.ends[d]; ++e) {
          const TermCount& entry = counted.entries[e];
          live.counted.entries.push_back(
              TermCount{live.counted.terms.Id(counted.terms.Text(entry.term),
                                              counted.terms.Column(entry.term)),
                        entry.tf});
        }
        live.counted.EndDocument(counted.lengths[d]);
        live.keys.push_back(corpora[p].keys[d]);
        live.texts.push_back(corpora[p].texts[d]);
      }
      begin = counted.ends[d];
    }
  }
  const auto fresh = Write(live, dir.Path("fresh"));
  ASSERT_EQ(merged->documents(), fresh->documents());
  EXPECT_EQ(built.documents, fresh->documents());
  for (const char* name :
       {files::kTerms, files::kTermTexts, files::kSkips, files::kPostings, files::kBounds,
        files::kLengths, files::kKeyOffsets, files::kKeyBytes, files::kTextDict, files::kTextBlocks,
        files::kTextIndex, files::kTextOffsets}) {
    std::ifstream a(dir.Path(std::string("merged/") + name), std::ios::binary);
    std::ifstream b(dir.Path(std::string("fresh/") + name), std::ios::binary);
    a.seekg(kHeaderBytes);
    b.seekg(kHeaderBytes);
    const std::string left((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string right((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, right) << name;
  }
}

}  // namespace
}  // namespace vevu::index
