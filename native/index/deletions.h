// The deleted documents of one segment: a bitset, written as a file of its own (kind `deleted`,
// the segment's identity, items = the segment's documents, parameter = documents marked,
// payload the u64 words) and never changed once made.
//
//   Deletions gone(segment.identity(), segment.documents());
//   gone.Mark(7);                                  // while it is being made
//   gone.Write(path);                              // replaced atomically, synced
//   const Deletions read = Deletions::Read(path, segment.identity(), segment.documents());
//   if (read.Contains(7)) ...
//
// Failures: Read throws FormatError for a damaged file, or one written for another segment or
// another size; I/O errors throw std::system_error. Read-only once made: safe for concurrent
// use.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_DELETIONS_H_
#define VEVUVUVIRIV_NATIVE_INDEX_DELETIONS_H_

#include <unistd.h>  // unlink

#include <cstdint>  // fixed widths
#include <cstdio>   // std::rename
#include <cstring>  // std::memcpy
#include <string>   // paths
#include <vector>   // the words

#include "native/index/file_format.h"

namespace vevu::index {

class Deletions {
 public:
  Deletions(const Identity& identity, uint32_t documents)
      : identity_(identity), documents_(documents), words_((uint64_t{documents} + 63) / 64, 0) {}

  static Deletions Read(const std::string& path, const Identity& identity, uint32_t documents) {
    const MappedFile file(path, kKind, &identity);
    Deletions deletions(identity, documents);
    if (file.items() != documents || file.payload_bytes() != deletions.words_.size() * 8) {
      file.Fail("marks " + std::to_string(file.items()) + " documents, the segment has " +
                std::to_string(documents));
    }
    file.VerifyPayload();
    std::memcpy(deletions.words_.data(), file.payload(), file.payload_bytes());
    for (const uint64_t word : deletions.words_) deletions.count_ += __builtin_popcountll(word);
    if (deletions.count_ != file.parameter() ||
        (documents % 64 != 0 && (deletions.words_.back() >> (documents % 64)) != 0)) {
      file.Fail("its bits do not match its count");
    }
    return deletions;
  }

  // Marks `doc` (below documents()); marking twice counts once.
  void Mark(uint32_t doc) {
    uint64_t& word = words_[doc / 64];
    const uint64_t bit = uint64_t{1} << (doc % 64);
    count_ += (word & bit) == 0 ? 1 : 0;
    word |= bit;
  }

  bool Contains(uint32_t doc) const { return (words_[doc / 64] >> (doc % 64) & 1) != 0; }
  uint32_t documents() const { return documents_; }
  uint32_t count() const { return count_; }
  const Identity& identity() const { return identity_; }

  // Writes the file: a temporary file beside `path`, synced, renamed over it, the folder synced.
  void Write(const std::string& path) const {
    const std::string temporary = path + ".tmp-" + HexOf(NewIdentity()).substr(0, 8);
    try {
      FileOut out(temporary, kKind, identity_);
      out.Write(words_.data(), words_.size() * 8);
      out.Finish(documents_, count_);
      if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        file_detail::ThrowErrno("cannot rename to", path);
      }
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
    const size_t slash = path.find_last_of('/');
    SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  }

 private:
  static constexpr const char* kKind = "deleted";

  Identity identity_;
  uint32_t documents_;
  uint32_t count_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_DELETIONS_H_
