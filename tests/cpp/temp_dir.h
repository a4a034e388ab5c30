// The one temporary folder of the C++ tests and fuzz targets: made fresh under $TMPDIR (or /tmp),
// removed with everything in it when the object goes.
//
//   TempDir dir;
//   std::string path = dir.Write("hmm.utf8", kSomeModelText);  // the file's path
//   std::string later = dir.Path("model.json");                // a path, nothing written yet
#ifndef VEVUVUVIRIV_TESTS_CPP_TEMP_DIR_H_
#define VEVUVUVIRIV_TESTS_CPP_TEMP_DIR_H_

#include <cstdlib>       // mkdtemp, getenv
#include <filesystem>    // removing the folder
#include <fstream>       // writing files
#include <stdexcept>     // std::runtime_error when no folder can be made
#include <string>        // paths and contents
#include <system_error>  // std::error_code of remove_all

namespace vevu::testing {

// Not safe for concurrent use. Owns a fresh folder, removed with all its files on destruction;
// copying would remove it twice. The constructor throws std::runtime_error when no folder can
// be made.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vevu-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Returns the folder's own path.
  const std::string& Root() const { return path_; }

  // Returns the path of `name` inside the folder, whether or not it exists.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` byte for byte to `name` inside the folder, replacing the file if it
  // exists, and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace vevu::testing

#endif  // VEVUVUVIRIV_TESTS_CPP_TEMP_DIR_H_
