// Replaces a file's content so that a crash, a kill or a full disk never leaves a mix: whoever
// opens the path afterwards finds either the complete earlier file or the complete new one.
//
//   const FileWriteStatus status = WriteFileAtomically("model.json", text);
//   if (status.error == FileWriteError::kOpen) ...   // status.errno_value says why
//
// The content goes to a new temporary file in the target's own folder (".<name>.<random>.tmp"),
// which is flushed to the disk (fsync) and then renamed over the target, after which the folder
// is synced too. A target that is a symbolic link keeps the link: the file it points to is
// replaced. The new file keeps the mode (and, where the process may set it, the owner) of the
// file it replaces; a new file gets the usual 0666 less the umask. A path that names something
// other than a regular file (a device such as /dev/null, a pipe) is written in place, since
// there is no earlier model to protect and a rename would replace the device itself.
//
// On failure the earlier file is untouched and the temporary file removed; only a process killed
// between creating and renaming it leaves the temporary file behind. Safe to call from several
// threads for different targets; two concurrent writes of one target leave one of the two
// contents.
#ifndef VEVUVUVIRIV_NATIVE_BM25_ATOMIC_FILE_H_
#define VEVUVUVIRIV_NATIVE_BM25_ATOMIC_FILE_H_

#include <string>       // paths
#include <string_view>  // the content

namespace vevu::bm25 {

enum class FileWriteError {
  kNone,
  kOpen,   // the file (or the temporary one beside it) could not be created or opened
  kWrite,  // writing, syncing, closing or renaming failed
};

struct FileWriteStatus {
  FileWriteError error = FileWriteError::kNone;
  int errno_value = 0;  // the errno of the failing call
};

// Writes `content` to `path` as described above. Never throws.
FileWriteStatus WriteFileAtomically(const std::string& path, std::string_view content) noexcept;

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_ATOMIC_FILE_H_
