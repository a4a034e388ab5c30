// Atomic file replacement: temporary file, fsync, rename, folder fsync.
#include "native/bm25/atomic_file.h"

#include <fcntl.h>     // open, O_* flags
#include <sys/stat.h>  // stat, lstat, fchmod
#include <unistd.h>    // write, fsync, close, unlink, fchown, getpid, faccessat

#include <atomic>   // the temporary-name counter
#include <cerrno>   // errno
#include <chrono>   // a time-based part of the temporary name
#include <cstdint>  // uint64_t
#include <cstdio>   // std::rename, snprintf
#include <cstdlib>  // realpath, free

namespace vevu::bm25 {
namespace {

// An open file descriptor, closed on destruction unless Close was called.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;  // would close twice
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  // Closes now and returns close's result (a late write error shows up here on some systems).
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

FileWriteStatus Failure(FileWriteError error) { return FileWriteStatus{error, errno}; }

// Writes all of `content`, resuming after interruptions and partial writes.
bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Returns the folder part of `path` ("." for a bare name) and the name part.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Creates a new file beside `target` with a name no other writer uses, mode 0666 less the umask;
// returns its descriptor (or -1 with errno set) and its path in `temp`.
int CreateTemporary(const std::string& target, std::string& temp) {
  static std::atomic<uint64_t> counter{0};
  std::string folder;
  std::string name;
  SplitPath(target, folder, name);
  if (name.size() > 200) name.resize(200);  // room for the suffix within NAME_MAX
  const std::string prefix = (folder == "/" ? "/" : folder + "/") + "." + name + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t tick =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t unique =
        (tick * 0x9E3779B97F4A7C15u) ^ (static_cast<uint64_t>(::getpid()) << 32) ^ counter++;
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "%016llx.tmp", static_cast<unsigned long long>(unique));
    temp = prefix + suffix;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes the folder's entries (the rename) to the disk; best effort, as some file systems do
// not sync folders.
void SyncFolder(const std::string& path) {
  std::string folder;
  std::string name;
  SplitPath(path, folder, name);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes into an existing file that is not a regular file (a device, a pipe), as plain output
// would: truncate and write.
FileWriteStatus WriteInPlace(const std::string& path, std::string_view content) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return Failure(FileWriteError::kOpen);
  if (!WriteAll(fd.get(), content)) return Failure(FileWriteError::kWrite);
  if (fd.Close() != 0) return Failure(FileWriteError::kWrite);
  return FileWriteStatus{};
}

// Writes `content` into the new file `temp`, gives it the mode and owner of the file it
// replaces (`existing`, when there is one), and renames it over `target`.
FileWriteStatus ReplaceWith(int fd_value, const std::string& temp, const std::string& target,
                            const struct stat* existing, std::string_view content) {
  FileDescriptor fd(fd_value);
  if (existing != nullptr) {
    // The owner can be kept only by a privileged process; a failure keeps the writer's own.
    if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) errno = 0;
    if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) return Failure(FileWriteError::kWrite);
  }
  if (!WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0 || fd.Close() != 0) {
    return Failure(FileWriteError::kWrite);
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) return Failure(FileWriteError::kWrite);
  return FileWriteStatus{};
}

}  // namespace

FileWriteStatus WriteFileAtomically(const std::string& path, std::string_view content) noexcept {
  try {
    std::string target = path;
    struct stat existing;
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists) {
      if (S_ISDIR(existing.st_mode)) return FileWriteStatus{FileWriteError::kOpen, EISDIR};
      if (!S_ISREG(existing.st_mode)) return WriteInPlace(path, content);
      // A file that plain output could not open for writing stays refused.
      if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return Failure(FileWriteError::kOpen);
      }
      struct stat link;
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return Failure(FileWriteError::kOpen);
        target = resolved;
        std::free(resolved);
      }
    }
    std::string temp;
    const int fd = CreateTemporary(target, temp);
    if (fd < 0) return Failure(FileWriteError::kOpen);
    const FileWriteStatus status =
        ReplaceWith(fd, temp, target, exists ? &existing : nullptr, content);
    if (status.error != FileWriteError::kNone) {
      ::unlink(temp.c_str());
      return status;
    }
    SyncFolder(target);
    return status;
  } catch (...) {  // std::bad_alloc of a path string
    return FileWriteStatus{FileWriteError::kOpen, ENOMEM};
  }
}

}  // namespace vevu::bm25
