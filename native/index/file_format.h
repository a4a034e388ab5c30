// The files of a segment (and of its deletions): a 64-byte header and a payload, written in one
// sequential pass and read back memory-mapped. README.md gives the header's fields.
//
//   FileOut out(folder + "/lengths", "lengths", identity);   // O_EXCL: never over a file
//   out.Write(data, size);  ...                               // buffered, CRC kept as it goes
//   out.Finish(items, parameter);                             // header, fsync, close
//   out.FinishUnsynced(items, parameter);  SyncFiles({...});   // or synced later, together
//   const MappedFile in(folder + "/lengths", "lengths", &identity);  // header checked
//   in.payload(); in.items(); in.parameter(); in.VerifyPayload();    // CRC of the payload
//
// Failures: I/O errors throw std::system_error (errno, the path in the message); a file that is
// not what it should be (magic, kind, version, header checksum, identity, size) throws
// FormatError naming the file. A FileOut destroyed before Finish closes its descriptor and
// leaves the partial file for the caller to remove. A MappedFile owns its mapping, which stays
// valid after the file is removed; it is read-only and safe for concurrent use.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_FILE_FORMAT_H_
#define VEVUVUVIRIV_NATIVE_INDEX_FILE_FORMAT_H_

#include <fcntl.h>     // open
#include <sys/mman.h>  // mmap
#include <sys/stat.h>  // fstat
#include <unistd.h>    // write, pwrite, fsync, close

#include <algorithm>     // std::min
#include <array>         // Identity
#include <cerrno>        // errno
#include <cstddef>       // size_t
#include <cstdint>       // fixed widths
#include <cstring>       // std::memcpy, std::memcmp
#include <random>        // std::random_device for identities
#include <stdexcept>     // std::runtime_error
#include <string>        // paths, messages
#include <string_view>   // kinds
#include <system_error>  // std::system_error
#include <thread>        // SyncFiles
#include <utility>       // std::exchange
#include <vector>        // the write buffer

#include "native/index/crc32c.h"

namespace vevu::index {

// A file that is not what it should be: the message names it and says what is wrong.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The build identity shared by the files of one segment.
using Identity = std::array<uint8_t, 16>;

// Returns a fresh random identity.
inline Identity NewIdentity() {
  std::random_device device;
  Identity identity;
  for (size_t i = 0; i < identity.size(); i += 4) {
    const uint32_t value = device();
    std::memcpy(identity.data() + i, &value, 4);
  }
  return identity;
}

// Returns the identity as 32 lowercase hex digits.
inline std::string HexOf(const Identity& identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : identity) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

inline constexpr size_t kHeaderBytes = 64;
inline constexpr uint32_t kFormatVersion = 2;

namespace file_detail {

constexpr char kMagic[8] = {'V', 'E', 'V', 'U', 'S', 'E', 'G', '1'};

struct Header {
  char magic[8];
  char kind[8];
  uint32_t version;
  uint32_t header_crc;
  Identity identity;
  uint64_t payload_bytes;
  uint32_t payload_crc;
  uint32_t parameter;
  uint64_t items;
};
static_assert(sizeof(Header) == kHeaderBytes, "the header is 64 bytes, no padding");

inline void SetKind(Header& header, std::string_view kind) {
  std::memset(header.kind, 0, sizeof header.kind);
  std::memcpy(header.kind, kind.data(), std::min(kind.size(), sizeof header.kind));
}

inline uint32_t HeaderCrc(Header header) {
  header.header_crc = 0;
  return Crc32c(&header, sizeof header);
}

[[noreturn]] inline void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace file_detail

// Writes one file: the header last (at offset 0, once the payload's size and CRC are known).
class FileOut {
 public:
  FileOut(std::string path, std::string_view kind, const Identity& identity)
      : path_(std::move(path)) {
    header_ = file_detail::Header{};
    std::memcpy(header_.magic, file_detail::kMagic, sizeof header_.magic);
    file_detail::SetKind(header_, kind);
    header_.version = kFormatVersion;
    header_.identity = identity;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) file_detail::ThrowErrno("cannot create", path_);
    buffer_.reserve(kBufferBytes);
    buffer_.assign(kHeaderBytes, 0);  // the header's place
  }
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  ~FileOut() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    crc_ = Crc32c(bytes, size, crc_);
    payload_ += size;
    if (buffer_.size() + size > kBufferBytes) Flush();
    if (size >= kBufferBytes) {
      WriteAll(bytes, size);
    } else {
      buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
  }
  template <class T>
  void WriteValue(const T& value) {
    Write(&value, sizeof value);
  }
  // Writes zero bytes until the payload's size is a multiple of `alignment`.
  void Align(size_t alignment) {
    static constexpr uint8_t kZeros[16] = {};
    while (payload_ % alignment != 0) Write(kZeros, 1);
  }
  uint64_t payload_bytes() const { return payload_; }
  const std::string& path() const { return path_; }

  // Completes the file: the header, then fsync and close. The object is spent afterwards.
  void Finish(uint64_t items, uint32_t parameter = 0) { Complete(items, parameter, true); }
  // The same without the fsync: whoever finishes a file this way syncs it (SyncFiles) before
  // anything relies on it being on the disk.
  void FinishUnsynced(uint64_t items, uint32_t parameter = 0) { Complete(items, parameter, false); }

 private:
  void Complete(uint64_t items, uint32_t parameter, bool sync) {
    Flush();
    header_.payload_bytes = payload_;
    header_.payload_crc = crc_;
    header_.parameter = parameter;
    header_.items = items;
    header_.header_crc = file_detail::HeaderCrc(header_);
    if (::pwrite(fd_, &header_, sizeof header_, 0) != static_cast<ssize_t>(sizeof header_)) {
      file_detail::ThrowErrno("cannot write", path_);
    }
    if (sync && ::fsync(fd_) != 0) file_detail::ThrowErrno("cannot sync", path_);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) file_detail::ThrowErrno("cannot close", path_);
  }

  static constexpr size_t kBufferBytes = size_t{1} << 20;

  void Flush() {
    WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void WriteAll(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        file_detail::ThrowErrno("cannot write", path_);
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
  }

  std::string path_;
  int fd_ = -1;
  file_detail::Header header_;
  std::vector<uint8_t> buffer_;
  uint32_t crc_ = 0;
  uint64_t payload_ = 0;
};

// A file mapped read-only, its header checked.
class MappedFile {
 public:
  MappedFile() = default;
  // Maps `path` and checks its header: the kind, the version, the header's CRC, the identity
  // (unless `identity` is null) and that the file holds exactly its payload.
  MappedFile(const std::string& path, std::string_view kind, const Identity* identity)
      : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) throw FormatError(path + ": missing");
      file_detail::ThrowErrno("cannot open", path);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      file_detail::ThrowErrno("cannot read", path);
    }
    size_ = static_cast<size_t>(info.st_size);
    if (size_ < kHeaderBytes) {
      ::close(fd);
      throw FormatError(path + ": truncated (" + std::to_string(size_) + " bytes)");
    }
    void* const map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
      errno = error;
      file_detail::ThrowErrno("cannot map", path);
    }
    data_ = static_cast<const uint8_t*>(map);
    CheckHeader(kind, identity);
  }
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      Unmap();
      path_ = std::move(other.path_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      header_ = other.header_;
    }
    return *this;
  }
  ~MappedFile() { Unmap(); }

  const uint8_t* payload() const { return data_ + kHeaderBytes; }
  size_t payload_bytes() const { return size_ - kHeaderBytes; }
  uint64_t items() const { return header_.items; }
  uint32_t parameter() const { return header_.parameter; }
  const Identity& identity() const { return header_.identity; }
  const std::string& path() const { return path_; }

  // The payload as `count` values of T (the payload must hold at least that many; checked by
  // the reader when the file is opened).
  template <class T>
  const T* As() const {
    return reinterpret_cast<const T*>(payload());
  }

  // Throws FormatError unless the payload's CRC is the header's.
  void VerifyPayload() const {
    if (Crc32c(payload(), payload_bytes()) != header_.payload_crc) {
      throw FormatError(path_ + ": checksum mismatch (the file is damaged)");
    }
  }

  // Gives the pages read so far back to the system; they are read again from the file when
  // next touched (a shared read-only mapping: the bytes stay the same). A long sequential read
  // that calls it as it goes keeps resident only what it read since, not the whole file.
  void DropPages() const {
    if (data_ != nullptr) ::madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
  }

  // Throws FormatError naming the file and `why`.
  [[noreturn]] void Fail(const std::string& why) const { throw FormatError(path_ + ": " + why); }

 private:
  void CheckHeader(std::string_view kind, const Identity* identity) {
    std::memcpy(&header_, data_, kHeaderBytes);
    file_detail::Header expected{};
    file_detail::SetKind(expected, kind);
    if (std::memcmp(header_.magic, file_detail::kMagic, sizeof header_.magic) != 0) {
      Fail("not a segment file");
    }
    if (std::memcmp(header_.kind, expected.kind, sizeof header_.kind) != 0) {
      Fail("not a '" + std::string(kind) + "' file");
    }
    if (header_.version != kFormatVersion) {
      Fail("format version " + std::to_string(header_.version) +
           (header_.version < kFormatVersion ? ", older than" : ", newer than") + " this build's " +
           std::to_string(kFormatVersion));
    }
    if (file_detail::HeaderCrc(header_) != header_.header_crc) Fail("damaged header");
    if (identity != nullptr && header_.identity != *identity) {
      Fail("belongs to another segment (build identity " + HexOf(header_.identity) + ", not " +
           HexOf(*identity) + ")");
    }
    if (header_.payload_bytes != size_ - kHeaderBytes) {
      Fail("truncated or extended: " + std::to_string(size_ - kHeaderBytes) +
           " payload bytes, the header says " + std::to_string(header_.payload_bytes));
    }
  }
  void Unmap() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
  }

  std::string path_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  file_detail::Header header_{};
};

// Makes `folder` (its parent must exist; it must not).
inline void MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) file_detail::ThrowErrno("cannot create", folder);
}

// Flushes files, or folders (their entries: new files, renames), to the disk, each fsync on a
// thread of its own (the first on the caller's): the file system makes them durable in one
// journal commit, or a few, rather than one after another, which costs a few milliseconds each
// on ext4 while other files are being written. Throws the failure of the first path that
// failed (std::system_error naming it) once every sync has ended.
inline void SyncFiles(const std::vector<std::string>& paths) {
  std::vector<int> errors(paths.size(), 0);
  std::vector<const char*> failed(paths.size(), "");
  const auto sync = [&](size_t i) {
    const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      errors[i] = errno;
      failed[i] = "cannot open";
      return;
    }
    if (::fsync(fd) != 0) {
      errors[i] = errno;
      failed[i] = "cannot sync";
    }
    ::close(fd);
  };
  {
    struct Joined {  // every thread started, joined on leaving (also when starting one throws)
      std::vector<std::thread> threads;
      ~Joined() {
        for (std::thread& thread : threads) thread.join();
      }
    } joined;
    joined.threads.reserve(paths.size());
    for (size_t i = 1; i < paths.size(); ++i) joined.threads.emplace_back(sync, i);
    if (!paths.empty()) sync(0);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (errors[i] != 0) {
      throw std::system_error(errors[i], std::generic_category(), failed[i] + (" " + paths[i]));
    }
  }
}

inline void SyncFolder(const std::string& folder) { SyncFiles({folder}); }

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_FILE_FORMAT_H_
