// Whole-file reading for the data loaders: the open with its errno, one read, then the lines as
// views.
//
//   std::ifstream ifs;
//   const int open_error = util::OpenForReading(ifs, path);
//   LIMONP_CHECK_OPEN(ifs.is_open(), path, open_error) << "open " << path << " failed";
//   const std::string content = util::ReadAll(ifs);
//   util::ForEachLine(content, [](std::string_view line) { ... });
//
// The lines are those std::getline gives: split at every line feed, with no empty line after a
// final line feed; a carriage return stays part of its line.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_FILE_UTIL_H_
#define VEVUVUVIRIV_NATIVE_UTIL_FILE_UTIL_H_

#include <sys/stat.h>  // stat, to tell a folder from a file

#include <algorithm>    // std::count
#include <cerrno>       // errno, EISDIR
#include <cstddef>      // size_t
#include <fstream>      // the file to open
#include <istream>      // the stream to read
#include <string>       // the content
#include <string_view>  // lines

namespace vevu::util {

// Opens the file at `path` for reading into `file` (closed). Returns 0 when it is open, else the
// errno of the failed open (0 if the system gave none), leaving `file` closed. A folder, which
// would open and read like an empty file, is closed again with EISDIR.
inline int OpenForReading(std::ifstream& file, const std::string& path) {
  errno = 0;
  file.open(path);
  if (!file.is_open()) return errno;
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    file.close();
    return EISDIR;
  }
  return 0;
}

// Returns everything left in `in`, read in large blocks.
inline std::string ReadAll(std::istream& in) {
  std::string content;
  char block[1 << 16];
  while (in.read(block, sizeof(block)) || in.gcount() > 0) {
    content.append(block, static_cast<size_t>(in.gcount()));
  }
  return content;
}

// Returns the number of lines ForEachLine visits in `content`.
inline size_t CountLines(std::string_view content) {
  if (content.empty()) return 0;
  const size_t feeds = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  return content.back() == '\n' ? feeds : feeds + 1;
}

// Calls `visit(line)` for each line of `content` in order, without its line feed. The views are
// valid while `content` lives.
template <class Visit>
void ForEachLine(std::string_view content, Visit&& visit) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    visit(content.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_FILE_UTIL_H_
