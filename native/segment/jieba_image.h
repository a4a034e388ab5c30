// Building the segmenter facade through a data image: a cache of what parsing its data files
// gives, which loads in a few milliseconds where parsing and building the trie take a hundred.
//
//   std::unique_ptr<Jieba> jieba = LoadJieba(JiebaPaths{dict, hmm, user, idf, stop}, cache_dir);
//
// LoadJieba reads the data files (each user dictionary too) and names them by their sizes and
// 64-bit hashes and by the build of this code, the source identity. The image file of that
// identity in `cache_dir` gives the facade when its header (magic, format version, byte order,
// body size, body hash) and the identity it holds match and its body reads back whole and
// consistent. Otherwise, and for any file that cannot be read, the files are parsed by the Jieba
// constructor: the same errors and the same log lines. A parse that logged nothing (no skipped
// line) then writes the image of its data into `cache_dir` (created when missing), unless a file
// changed meanwhile: into a temporary file that is renamed into place, so that no reader sees
// part of one, replacing a stale or damaged image of the same name. An image is a cache only:
// one that is missing, stale, damaged, of another format, build or of other files is never read
// as data, and one that cannot be written costs only the next load its parse. An empty
// `cache_dir` reads and writes no image. Writing an image removes all but the newest few of the
// folder's other images (kKeptImages) and temporary images that killed writers left.
//
// The image depends on the files' contents, never on their paths: a user dictionary's
// image lives in the cache folder its caller chose, never beside the dictionary. Safe to call
// from several threads and processes at once.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_JIEBA_IMAGE_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_JIEBA_IMAGE_H_

#include <dlfcn.h>     // dladdr: the binary of this build
#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat, stat
#include <unistd.h>    // read, close; getpid: a temporary file's name of its own

#include <algorithm>     // std::sort: the newest images first
#include <atomic>        // a temporary file's name of its own, per thread
#include <chrono>        // std::chrono::hours: abandoned temporary images
#include <cstdint>       // uint32_t, uint64_t
#include <cstdio>        // std::snprintf
#include <cstring>       // std::memcmp
#include <filesystem>    // the cache folder
#include <fstream>       // reading files, writing the image
#include <iostream>      // std::cerr: log lines passed on
#include <memory>        // std::unique_ptr
#include <optional>      // a missing identity or image
#include <string>        // paths, bytes
#include <system_error>  // std::error_code: cache failures are not errors
#include <vector>        // files, log lines

#include "native/segment/data_image.h"  // Hash64, ImageReader, ImageWriter, ImageError
#include "native/segment/jieba.h"       // Jieba
#include "native/util/logger.h"         // LogCapture
#include "native/util/string_util.h"    // Split: the user dictionary list

namespace vevu::segment {

// The five constructor arguments of Jieba, in its order.
struct JiebaPaths {
  std::string dict;
  std::string hmm;
  std::string user;  // user dictionaries separated by '|' or ';', or empty
  std::string idf;
  std::string stop;
};

namespace image_detail {

inline constexpr char kMagic[8] = {'v', 'e', 'v', 'u', 's', 'e', 'g', '\0'};
// Raised whenever the bytes of an image, or what parsing gives, change meaning.
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kByteOrder = 0x01020304;

// The whole of a regular file, read in one go into a buffer left uninitialised (its size is
// known up front), or nothing when it cannot be read.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      const auto size = static_cast<size_t>(info.st_size);
      data_.reset(new char[size + 1]);  // one byte more: a grown file reads past `size`
      size_t done = 0;
      ssize_t got = 0;
      while ((got = read(fd, data_.get() + done, size + 1 - done)) > 0) {
        done += static_cast<size_t>(got);
        if (done == size + 1) break;
      }
      ok_ = got >= 0 && done == size;  // neither an error nor a file that changed size
      size_ = done;
    }
    close(fd);
  }

  bool Ok() const { return ok_; }
  std::string_view View() const { return std::string_view(data_.get(), size_); }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  bool ok_ = false;
};

// Returns the size and time of change of the binary holding this code (the module, or a test
// program), found once: a build whose parsing could differ in any way never reads the images of
// another, whatever the format version says. Empty when the binary cannot be found.
inline const std::string& BuildIdentity() {
  static const std::string identity = [] {
    Dl_info info{};
    struct stat file {};
    if (dladdr(reinterpret_cast<const void*>(&BuildIdentity), &info) == 0 ||
        info.dli_fname == nullptr || stat(info.dli_fname, &file) != 0) {
      return std::string();
    }
    return std::to_string(file.st_size) + ":" + std::to_string(file.st_mtim.tv_sec) + "." +
           std::to_string(file.st_mtim.tv_nsec);
  }();
  return identity;
}

// Returns the source identity of `paths`: the build, then per file, in the order the
// constructor reads them, its role, size and hash; or nothing when a file cannot be read (the
// parse will say why).
inline std::optional<std::string> SourceIdentity(const JiebaPaths& paths) {
  std::vector<std::pair<char, std::string>> files{{'d', paths.dict}};
  std::vector<std::string> users;
  util::Split(paths.user, users, "|;");
  for (const std::string& user : users) files.emplace_back('u', user);
  files.emplace_back('h', paths.hmm);
  files.emplace_back('i', paths.idf);
  files.emplace_back('s', paths.stop);
  ImageWriter identity;
  identity.Put<uint32_t>(kFormatVersion);
  identity.PutString(BuildIdentity());
  for (const auto& [role, path] : files) {
    const FileBytes file(path);
    if (!file.Ok()) return std::nullopt;
    const std::string_view bytes = file.View();
    identity.Put<char>(role);
    identity.Put<uint64_t>(bytes.size());
    identity.Put<uint64_t>(Hash64(bytes.data(), bytes.size()));
  }
  return identity.Release();
}

// The image file of `identity` in `folder`.
inline std::filesystem::path ImagePath(const std::string& folder, const std::string& identity) {
  char name[40];
  std::snprintf(name, sizeof(name), "segmenter-%016llx.img",
                static_cast<unsigned long long>(Hash64(identity.data(), identity.size())));
  return std::filesystem::path(folder) / name;
}

// Returns the facade of the image at `path` when it is an intact image of `identity`, else
// nothing.
inline std::unique_ptr<Jieba> ReadImage(const std::filesystem::path& path,
                                        const std::string& identity) {
  const FileBytes file(path.string());
  if (!file.Ok()) return nullptr;
  const std::string_view bytes = file.View();
  try {
    ImageReader header(bytes);
    char magic[sizeof(kMagic)];
    for (char& c : magic) c = header.Get<char>();
    const auto version = header.Get<uint32_t>();
    const auto byte_order = header.Get<uint32_t>();
    const auto body_size = header.Get<uint64_t>();
    const auto body_hash = header.Get<uint64_t>();
    const size_t header_size = sizeof(kMagic) + 2 * sizeof(uint32_t) + 2 * sizeof(uint64_t);
    if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0 || version != kFormatVersion ||
        byte_order != kByteOrder || body_size != bytes.size() - header_size) {
      return nullptr;
    }
    const std::string_view body = bytes.substr(header_size);
    if (Hash64(body.data(), body.size()) != body_hash) return nullptr;
    ImageReader in(body);
    if (in.GetString() != identity) return nullptr;
    auto jieba = std::make_unique<Jieba>(in);
    in.ExpectEnd();
    return jieba;
  } catch (const ImageError&) {
    return nullptr;
  }
}

// How many images a cache folder keeps: the newest ones, by time of writing. Data or builds
// that change leave images nobody reads again (about 11 MB each for the default data); a few
// are kept for the several data sets or builds one user may run side by side. An image removed
// while another process still wants it costs that process one parse and a write.
inline constexpr size_t kKeptImages = 4;
// A temporary image this much older than now was left by a writer that was killed.
inline constexpr auto kAbandonedAfter = std::chrono::hours(1);

// Removes from the folder of `written` the images beyond the newest kKeptImages (never
// `written`) and abandoned temporary images; gives up quietly on any error.
inline void PruneImages(const std::filesystem::path& written) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, fs::path>> images;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(written.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("segmenter-", 0) != 0) continue;
    const fs::file_time_type changed = it->last_write_time(error);
    if (error) return;
    if (name.find(".img.tmp-") != std::string::npos) {
      if (now - changed > kAbandonedAfter) fs::remove(it->path(), error);
    } else if (it->path().extension() == ".img" && it->path() != written) {
      images.emplace_back(changed, it->path());
    }
  }
  if (error || images.size() < kKeptImages) return;
  std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a > b; });
  for (size_t i = kKeptImages - 1; i < images.size(); ++i) fs::remove(images[i].second, error);
}

// Writes the image of `jieba`, whose data files have `identity`, to `path`; gives up quietly.
inline void WriteImage(const std::filesystem::path& path, const std::string& identity,
                       const Jieba& jieba) {
  ImageWriter body;
  body.PutString(identity);
  jieba.Save(body);
  ImageWriter header;
  for (const char c : kMagic) header.Put<char>(c);
  header.Put<uint32_t>(kFormatVersion);
  header.Put<uint32_t>(kByteOrder);
  header.Put<uint64_t>(body.Bytes().size());
  header.Put<uint64_t>(Hash64(body.Bytes().data(), body.Bytes().size()));

  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << header.Bytes() << body.Bytes();
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return;
    }
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return;
  }
  PruneImages(path);
}

// Passes the lines held in `lines` on to where they would have gone without a capture: the
// enclosing LogCapture of this thread, or standard error. Declared before the capture that
// fills `lines`, so that it passes them on once that capture has ended.
class PassOn {
 public:
  explicit PassOn(std::vector<std::string>& lines) : lines_(lines) {}
  PassOn(const PassOn&) = delete;
  PassOn& operator=(const PassOn&) = delete;
  ~PassOn() {
    try {
      for (std::string& line : lines_) {
        if (util::detail::captured_lines != nullptr) {
          util::detail::captured_lines->push_back(std::move(line));
        } else {
          std::cerr << line << '\n';
        }
      }
      std::cerr.flush();
    } catch (...) {  // out of memory: the lines are lost, not the program
    }
  }

 private:
  std::vector<std::string>& lines_;
};

}  // namespace image_detail

// See the file comment. Throws what the Jieba constructor throws for the files.
inline std::unique_ptr<Jieba> LoadJieba(const JiebaPaths& paths, const std::string& cache_dir) {
  const auto parse = [&] {
    return std::make_unique<Jieba>(paths.dict, paths.hmm, paths.user, paths.idf, paths.stop);
  };
  if (cache_dir.empty()) return parse();
  const std::optional<std::string> identity = image_detail::SourceIdentity(paths);
  if (!identity) return parse();
  const std::filesystem::path path = image_detail::ImagePath(cache_dir, *identity);
  if (auto jieba = image_detail::ReadImage(path, *identity)) return jieba;
  std::vector<std::string> lines;
  const image_detail::PassOn pass_on(lines);
  std::unique_ptr<Jieba> jieba;
  {
    const util::LogCapture capture(lines);
    jieba = parse();
  }
  // A file changed while it was parsed would label the image with what it held before.
  if (lines.empty() && image_detail::SourceIdentity(paths) == identity) {
    image_detail::WriteImage(path, *identity, *jieba);
  }
  return jieba;
}

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_JIEBA_IMAGE_H_
