// The texts of a segment, compressed in blocks that keep random access: documents' texts back
// to back, cut into blocks of whole documents of about kTextBlockBytes, each a Zstandard frame
// (with its content checksum) made with a dictionary trained on the segment's first texts
// (`text_dict`, empty when the texts are too few to train one). `text_blocks` holds the frames,
// `text_index` per block its first document and the offset of its frame, and an end entry;
// `text_offsets` per document where its text ends within its block's texts (2 bytes each, the
// parameter, when every block's texts are shorter than 64 KiB, else 4). Small blocks keep reading
// the texts of a few hits cheap (a block of a few KiB decompresses in microseconds); the dictionary
// keeps their ratio near that of large blocks.
//
//   TextStoreWriter texts(folder, identity);  // in SegmentBuilder
//   texts.Add("text"); ...                     // in document order
//   texts.Finish();                            // the last block; the four files not synced
//   SyncFiles(texts.Files());                  // by whoever finishes the folder
//   TextStoreReader reader(dict, blocks, index, offsets, documents);  // in Segment, checked
//   const std::string text = reader.Text(doc);
//
// Memory: the writer holds the texts of one block, or up to kTrainBytes of texts before the
// dictionary is trained; a reader keeps, per thread, the last block it decompressed (reading
// the hits of a document range or a merge's sequential pass decompresses each block once).
// Failures: as FileOut for writing; a reader throws FormatError for a block whose frame does
// not decompress to its size or fails its checksum. A reader is safe for concurrent use.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_TEXT_STORE_H_
#define VEVUVUVIRIV_NATIVE_INDEX_TEXT_STORE_H_

#include <algorithm>    // std::upper_bound, std::min, std::max
#include <cstddef>      // size_t
#include <cstdint>      // fixed widths
#include <cstring>      // std::memcpy
#include <memory>       // std::unique_ptr
#include <stdexcept>    // std::bad_alloc, std::length_error
#include <string>       // blocks
#include <string_view>  // texts
#include <vector>       // pending texts

#include "native/index/file_format.h"
#define ZDICT_STATIC_LINKING_ONLY  // ZDICT_trainFromBuffer_fastCover and its parameters
#include "third_party/zstd/zdict.h"
#include "third_party/zstd/zstd.h"

namespace vevu::index {

// One entry of `text_index`: a block's first document and where its frame begins in
// `text_blocks`. The last entry ends the table: the documents and the frames' total size.
struct TextBlock {
  uint64_t begin;
  uint32_t first_doc;
  uint32_t reserved;  // 0
};
static_assert(sizeof(TextBlock) == 16, "no padding in a text block entry");

// A hit's text costs its block's decompression, which grows with the block, while small blocks
// compress worse; a larger dictionary wins most of that back. On the news and law texts (164
// bytes a document) and on the generated corpus (335), at level 3:
//   2 KiB blocks, 64 KiB dictionary: 0.339 and 0.383 of the texts' bytes, 4.7-5.3 us a block;
//   1 KiB blocks, 64 KiB dictionary: 0.362 and 0.393, 3.1-3.9 us;
//   1 KiB blocks, 128 KiB dictionary: 0.357 and 0.382, 2.6-3.6 us;
// so a page of 10 hits reads its texts in about 30 us rather than 50, for 5 % more bytes of
// news and law texts and the same for the generated ones. Readers take blocks of any size and
// any dictionary. A dictionary takes one eighth of the texts it is trained on at most, so that
// a small segment's dictionary stays small beside its texts, and none is trained below
// kTextDictMinBytes.
inline constexpr size_t kTextBlockBytes = 1024;
inline constexpr size_t kTrainBytes = size_t{1} << 20;
inline constexpr size_t kTextDictBytes = 128 * 1024;
inline constexpr size_t kTextDictMinBytes = 64 * 1024;
inline constexpr int kTextLevel = 3;

namespace text_detail {

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
struct FreeCDict {
  void operator()(ZSTD_CDict* dict) const { ZSTD_freeCDict(dict); }
};
struct FreeDDict {
  void operator()(ZSTD_DDict* dict) const { ZSTD_freeDDict(dict); }
};

template <class T>
T* Made(T* made) {
  if (made == nullptr) throw std::bad_alloc();
  return made;
}

}  // namespace text_detail

class TextStoreWriter {
 public:
  // The files' names: the dictionary is written once trained, the rest by Finish.
  static constexpr const char* kDict = "text_dict";
  static constexpr const char* kBlocks = "text_blocks";
  static constexpr const char* kIndex = "text_index";
  static constexpr const char* kOffsets = "text_offsets";

  TextStoreWriter(const std::string& folder, const Identity& identity)
      : folder_(folder),
        identity_(identity),
        blocks_(folder + "/" + kBlocks, kBlocks, identity),
        context_(text_detail::Made(ZSTD_createCCtx())) {
    Check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_checksumFlag, 1));
  }

  void Add(std::string_view text) {
    pending_.append(text);
    ends_.push_back(pending_.size());
    ++documents_;
    if (!trained_) {
      if (pending_.size() >= kTrainBytes) Train();
    } else if (pending_.size() >= kTextBlockBytes) {
      Drain(false);
    }
  }

  // Writes what is left, not synced; the writer is spent afterwards.
  void Finish() {
    if (!trained_) Train();
    Drain(true);
    index_.push_back(TextBlock{blocks_.payload_bytes(), documents_, 0});
    blocks_.FinishUnsynced(index_.size() - 1);
    FileOut index(folder_ + "/" + kIndex, kIndex, identity_);
    index.Write(index_.data(), index_.size() * sizeof(TextBlock));
    index.FinishUnsynced(index_.size());
    WriteOffsets();
  }

  // The paths of the four files.
  std::vector<std::string> Files() const {
    std::vector<std::string> paths;
    for (const char* name : {kDict, kBlocks, kIndex, kOffsets}) {
      paths.push_back(folder_ + "/" + name);
    }
    return paths;
  }

 private:
  static void Check(size_t code) {
    if (ZSTD_isError(code)) {
      throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(code));
    }
  }

  // Trains the dictionary on the pending texts (one sample each), writes it, then compresses
  // what is pending. Too few texts, or texts a dictionary cannot be trained on: no dictionary.
  void Train() {
    trained_ = true;
    std::string dict(std::min(kTextDictBytes, pending_.size() / 8), '\0');
    std::vector<size_t> sizes;
    uint64_t begin = 0;
    for (const uint64_t end : ends_) {
      if (end > begin) sizes.push_back(end - begin);
      begin = end;
    }
    size_t made = 0;
    if (dict.size() >= kTextDictMinBytes && sizes.size() >= 64) {
      made = ZDICT_trainFromBuffer_fastCover(dict.data(), dict.size(), pending_.data(),
                                             sizes.data(), static_cast<unsigned>(sizes.size()),
                                             TrainingParameters());
      if (ZDICT_isError(made)) made = 0;
    }
    FileOut out(folder_ + "/" + kDict, kDict, identity_);
    out.Write(dict.data(), made);
    out.FinishUnsynced(made);
    Check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, kTextLevel));
    if (made > 0) {
      dict_.reset(text_detail::Made(ZSTD_createCDict(dict.data(), made, kTextLevel)));
      Check(ZSTD_CCtx_refCDict(context_.get(), dict_.get()));
    }
    Drain(false);
  }

  // Fixed training parameters rather than the library's default, which tries several segment
  // sizes: on 1 MiB and on 560 KB of the generated corpus and of the law texts, this trains in
  // 10 to 30 ms instead of 130 to 250 ms, and 4 KiB blocks compress to the same size within
  // 0.3 % (0.381 against 0.381, 0.311 against 0.312). A small segment (an `add`) paid that
  // training in every commit.
  static ZDICT_fastCover_params_t TrainingParameters() {
    ZDICT_fastCover_params_t parameters{};
    parameters.k = 200;  // segment size
    parameters.d = 8;    // dmer size
    parameters.f = 18;   // log2 of the frequency table's entries
    parameters.accel = 2;
    parameters.splitPoint = 1.0;  // train on every sample, no held-out test
    parameters.zParams.compressionLevel = kTextLevel;
    return parameters;
  }

  // Compresses the pending texts into blocks of at least kTextBlockBytes; with `all`, the rest
  // as a last, shorter block.
  void Drain(bool all) {
    size_t done = 0;
    uint64_t begin = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (ends_[i] - begin >= kTextBlockBytes || (all && i + 1 == ends_.size())) {
        WriteBlock(begin, done, i + 1);
        done = i + 1;
        begin = ends_[i];
      }
    }
    pending_.erase(0, begin);
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(done));
    for (uint64_t& end : ends_) end -= begin;
  }

  // Compresses the pending texts of ends_[from, to), which begin at `begin`, as one block.
  void WriteBlock(uint64_t begin, size_t from, size_t to) {
    if (ends_[to - 1] - begin > UINT32_MAX) throw std::length_error("a text passes 4 GiB");
    for (size_t i = from; i < to; ++i) in_block_.push_back(static_cast<uint32_t>(ends_[i] - begin));
    longest_ = std::max(longest_, in_block_.back());
    index_.push_back(TextBlock{blocks_.payload_bytes(), first_doc_, 0});
    first_doc_ += static_cast<uint32_t>(to - from);
    const std::string_view raw = std::string_view(pending_).substr(begin, ends_[to - 1] - begin);
    frame_.resize(ZSTD_compressBound(raw.size()));
    const size_t size =
        ZSTD_compress2(context_.get(), frame_.data(), frame_.size(), raw.data(), raw.size());
    Check(size);
    blocks_.Write(frame_.data(), size);
  }

  // The documents' ends within their blocks, at the narrowest width that holds the longest.
  void WriteOffsets() {
    const uint32_t width = longest_ < (1u << 16) ? 2 : 4;
    std::vector<uint8_t> bytes(in_block_.size() * width);
    for (size_t doc = 0; doc < in_block_.size(); ++doc) {
      std::memcpy(bytes.data() + doc * width, &in_block_[doc], width);  // little-endian
    }
    FileOut out(folder_ + "/" + kOffsets, kOffsets, identity_);
    out.Write(bytes.data(), bytes.size());
    out.FinishUnsynced(in_block_.size(), width);
  }

  std::string folder_;
  Identity identity_;
  FileOut blocks_;
  std::unique_ptr<ZSTD_CCtx, text_detail::FreeCCtx> context_;
  std::unique_ptr<ZSTD_CDict, text_detail::FreeCDict> dict_;
  bool trained_ = false;
  std::string pending_;         // texts not yet in a block
  std::vector<uint64_t> ends_;  // their ends in pending_
  std::vector<TextBlock> index_;
  std::string frame_;
  uint32_t documents_ = 0;
  uint32_t first_doc_ = 0;
  std::vector<uint32_t> in_block_;  // per document, where its text ends in its block
  uint32_t longest_ = 0;            // the longest block's texts
};

// Reads the texts of a segment from its mapped files (owned by the segment, which outlives
// the reader).
class TextStoreReader {
 public:
  TextStoreReader() = default;
  // Checks the files against each other, O(blocks): the index's entries ascending (a block
  // holds at least one document), within the frames, ending at the documents; one offset per
  // document.
  TextStoreReader(const MappedFile& dict, const MappedFile& blocks, const MappedFile& index,
                  const MappedFile& offsets, uint64_t documents, const Identity& identity)
      : blocks_(&blocks), offsets_file_(&offsets), identity_(identity) {
    const uint64_t count = blocks.items();
    if (index.items() != count + 1 || index.payload_bytes() != index.items() * sizeof(TextBlock)) {
      index.Fail("holds " + std::to_string(index.items()) + " entries, not one per block and one");
    }
    width_ = offsets.parameter();
    if (offsets.items() != documents || (width_ != 2 && width_ != 4) ||
        offsets.payload_bytes() != offsets.items() * width_) {
      offsets.Fail("holds " + std::to_string(offsets.items()) + " offsets for " +
                   std::to_string(documents) + " documents");
    }
    if (dict.items() != dict.payload_bytes()) dict.Fail("its size is not its item count");
    index_ = index.As<TextBlock>();
    offsets_ = offsets.payload();
    for (uint64_t b = 0; b < count; ++b) {
      if (index_[b].begin > index_[b + 1].begin || index_[b].first_doc >= index_[b + 1].first_doc ||
          (b == 0 && (index_[b].begin != 0 || index_[b].first_doc != 0))) {
        index.Fail("its entries are out of order");
      }
    }
    if (index_[count].begin != blocks.payload_bytes() || index_[count].first_doc != documents) {
      index.Fail("its end is not that of the frames and the documents");
    }
    count_ = count;
    if (dict.payload_bytes() > 0) {
      ddict_.reset(text_detail::Made(ZSTD_createDDict(dict.payload(), dict.payload_bytes())));
    }
  }

  // The text of `doc` (below the documents).
  std::string Text(uint32_t doc) const {
    const size_t block = BlockOf(doc);
    const std::string& raw = Block(block);
    const uint32_t begin = doc == index_[block].first_doc ? 0 : EndOf(doc - 1);
    const uint32_t stop = EndOf(doc);
    if (begin > stop || stop > raw.size()) offsets_file_->Fail("offsets out of order");
    return raw.substr(begin, stop - begin);
  }

  // Starts loading the frame of `doc`'s block (below the documents) and its offset into the
  // cache. Texts read together are prefetched some texts ahead of their reading, so that their
  // cache misses overlap instead of following one another: a random block, whose frame is cold,
  // decompresses in about 2.6 us, 2.2 with its frame prefetched and 1.2 when all is cached.
  void Prefetch(uint32_t doc) const {
    constexpr size_t kCacheLine = 64;
    const size_t block = BlockOf(doc);
    const uint8_t* const frame = blocks_->payload() + index_[block].begin;
    const size_t frame_bytes = index_[block + 1].begin - index_[block].begin;
    for (size_t at = 0; at < frame_bytes; at += kCacheLine) __builtin_prefetch(frame + at);
    __builtin_prefetch(offsets_ + size_t{doc} * width_);
  }

  // Decompresses every block (each frame's checksum and size) and checks the offsets ascend
  // within each.
  void Verify() const {
    for (size_t block = 0; block < count_; ++block) {
      Block(block);
      for (uint32_t doc = index_[block].first_doc + 1; doc < index_[block + 1].first_doc; ++doc) {
        if (EndOf(doc - 1) > EndOf(doc)) offsets_file_->Fail("offsets decrease");
      }
    }
  }

 private:
  // The block holding `doc` (below the documents). Blocks hold texts of about the same size, so
  // the block at doc's share of the documents is near it: the search starts there and widens
  // until the entries around it bracket doc, touching a few cache lines of the index where a
  // bisection of all of it misses the cache at each of its last steps (a hit's text is read
  // alone, with the index cold).
  size_t BlockOf(uint32_t doc) const {
    const uint64_t documents = index_[count_].first_doc;
    const size_t guess = static_cast<size_t>(uint64_t{doc} * count_ / documents);
    size_t low = 0;
    size_t high = count_;  // index_[high] is the end entry when high is count_: above any doc
    for (size_t reach = 4; reach < count_; reach *= 2) {
      const size_t from = guess > reach ? guess - reach : 0;
      const size_t to = std::min(count_, guess + reach);
      if (index_[from].first_doc <= doc && doc < index_[to].first_doc) {
        low = from;
        high = to;
        break;
      }
    }
    const TextBlock* const found =
        std::upper_bound(index_ + low, index_ + high, doc,
                         [](uint32_t d, const TextBlock& entry) { return d < entry.first_doc; });
    return static_cast<size_t>(found - index_) - 1;
  }

  // Where the text of `doc` ends within its block.
  uint32_t EndOf(uint32_t doc) const {
    if (width_ == 2) {
      uint16_t end;
      std::memcpy(&end, offsets_ + size_t{doc} * 2, 2);
      return end;
    }
    uint32_t end;
    std::memcpy(&end, offsets_ + size_t{doc} * 4, 4);
    return end;
  }

  // The texts of `block`, from this thread's cache of the last block read.
  const std::string& Block(size_t block) const {
    struct Cache {
      Identity identity{};
      size_t block = 0;
      bool valid = false;
      std::string raw;
      std::unique_ptr<ZSTD_DCtx, text_detail::FreeDCtx> context;
    };
    thread_local Cache cache;
    if (cache.valid && cache.block == block && cache.identity == identity_) return cache.raw;
    cache.valid = false;
    if (!cache.context) cache.context.reset(text_detail::Made(ZSTD_createDCtx()));
    const uint8_t* frame = blocks_->payload() + index_[block].begin;
    const size_t frame_bytes = index_[block + 1].begin - index_[block].begin;
    const uint32_t size = EndOf(index_[block + 1].first_doc - 1);  // a block's last text ends it
    if (ZSTD_getFrameContentSize(frame, frame_bytes) != size) {
      blocks_->Fail("text block " + std::to_string(block) + " is damaged (its size)");
    }
    cache.raw.resize(size);
    const size_t made =
        ddict_ ? ZSTD_decompress_usingDDict(cache.context.get(), cache.raw.data(), cache.raw.size(),
                                            frame, frame_bytes, ddict_.get())
               : ZSTD_decompressDCtx(cache.context.get(), cache.raw.data(), cache.raw.size(), frame,
                                     frame_bytes);
    if (ZSTD_isError(made) || made != cache.raw.size()) {
      blocks_->Fail("text block " + std::to_string(block) + " is damaged (" +
                    (ZSTD_isError(made) ? ZSTD_getErrorName(made) : "a wrong size") + ")");
    }
    cache.identity = identity_;
    cache.block = block;
    cache.valid = true;
    return cache.raw;
  }

  const MappedFile* blocks_ = nullptr;
  const MappedFile* offsets_file_ = nullptr;
  Identity identity_{};
  const TextBlock* index_ = nullptr;
  const uint8_t* offsets_ = nullptr;
  uint32_t width_ = 4;
  size_t count_ = 0;
  std::unique_ptr<ZSTD_DDict, text_detail::FreeDDict> ddict_;
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_TEXT_STORE_H_
