// The Python class Jieba: builds the segmenter facade and cuts with the interpreter lock released.
//
//   jieba = vevuvuviriv.Jieba(dict_path, hmm_path, user_dict_path, idf_path, stop_word_path)
//   jieba.cut("我们在北京学习")             # list[str], concatenating back to the sentence
//   jieba.cut_for_search("北京大学")        # sub-words before each long word
//
// A data file that cannot be opened raises OSError (FileNotFoundError when it does not exist),
// a malformed one ValueError; either message holds the FATAL line's message text.
#include <errno.h>              // errno
#include <fcntl.h>              // open, to learn why a data file could not be opened
#include <pybind11/pybind11.h>  // class binding, gil_scoped_release, error_already_set
#include <pybind11/stl.h>       // std::vector<std::string> -> list[str]
#include <sys/stat.h>           // stat, to refuse folders given as data files
#include <unistd.h>             // close

#include <memory>    // std::shared_ptr holder
#include <optional>  // a pending conversion error
#include <string>    // paths, sentences and words
#include <utility>   // std::pair
#include <vector>    // word lists

#include "bindings/bind.h"                             // BindJieba
#include "csrc/tokenizer/jieba/Jieba.hpp"              // the segmenter facade
#include "csrc/tokenizer/jieba/limonp/Logger.hpp"      // limonp::CheckFailure
#include "csrc/tokenizer/jieba/limonp/StringUtil.hpp"  // Split of the user path list

namespace py = pybind11;

namespace quarn::typing::text::pybind::detail {
namespace {

// A sentence argument as UTF-8 bytes. A `str` is encoded strictly and `bytes` or `bytearray` is
// taken byte for byte once it has decoded strictly; when either fails, `error` holds the Python
// exception, raised by RaiseIfInvalid rather than reported as a type mismatch.
struct Sentence {
  std::string text;
  std::optional<py::error_already_set> error;

  void RaiseIfInvalid() const {
    if (error.has_value()) throw *error;
  }
};

}  // namespace
}  // namespace quarn::typing::text::pybind::detail

namespace pybind11::detail {

template <>
struct type_caster<quarn::typing::text::pybind::detail::Sentence> {
  PYBIND11_TYPE_CASTER(quarn::typing::text::pybind::detail::Sentence, const_name("str"));

  // Accepts str, bytes and bytearray; anything else is a type mismatch.
  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    if (obj == nullptr) return false;
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(obj, &size);  // fails on lone surrogates
      if (data == nullptr) {
        value.error.emplace();  // takes the pending UnicodeEncodeError
        return true;
      }
      value.text.assign(data, static_cast<size_t>(size));
      return true;
    }
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
      data = PyBytes_AS_STRING(obj);
      size = PyBytes_GET_SIZE(obj);
    } else if (PyByteArray_Check(obj)) {
      data = PyByteArray_AS_STRING(obj);
      size = PyByteArray_GET_SIZE(obj);
    } else {
      return false;
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(data, size, "strict");
    if (decoded == nullptr) {
      value.error.emplace();  // takes the pending UnicodeDecodeError
      return true;
    }
    Py_DECREF(decoded);
    value.text.assign(data, static_cast<size_t>(size));
    return true;
  }
};

}  // namespace pybind11::detail

namespace quarn::typing::text::pybind {
namespace detail {
namespace {

// Returns `bytes` as a Python str, undecodable bytes shown as backslash escapes (a path or a
// dictionary line quoted in a message need not be UTF-8).
py::str MessageText(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Raises `type` with `message` as its one argument.
[[noreturn]] void Raise(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, MessageText(message).ptr());
  throw py::error_already_set();
}

// Returns the path named by the FATAL message of a failed open check, which reads
// "exp: [<expression>] false. open <path> failed" (with a final "." for the main dictionary).
std::string OpenedPath(const limonp::CheckFailure& failure) {
  std::string path = failure.what();
  const std::string head = "exp: [" + failure.Expression() + "] false. open ";
  if (path.compare(0, head.size(), head) == 0) path.erase(0, head.size());
  for (const std::string tail : {" failed.", " failed"}) {
    if (path.size() >= tail.size() &&
        path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
      path.erase(path.size() - tail.size());
      break;
    }
  }
  return path;
}

// Raises the OSError subclass that matches `error` (FileNotFoundError for ENOENT, ...), with
// `message` as its text and `path` as its filename.
[[noreturn]] void RaiseOsError(int error, const std::string& message, const std::string& path) {
  PyObject* filename =
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (filename == nullptr) throw py::error_already_set();
  const py::object name = py::reinterpret_steal<py::object>(filename);
  // OSError(errno, text, filename) constructs the subclass that matches errno.
  PyObject* exception =
      PyObject_CallFunction(PyExc_OSError, "iOO", error, MessageText(message).ptr(), name.ptr());
  if (exception == nullptr) throw py::error_already_set();
  const py::object owner = py::reinterpret_steal<py::object>(exception);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  throw py::error_already_set();
}

// Raises the OSError subclass that matches why `path` cannot be opened (FileNotFoundError,
// PermissionError, ...), with `message` as its text and `path` as its filename.
[[noreturn]] void RaiseOpenError(const std::string& message, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    Raise(PyExc_OSError, message);
  }
  RaiseOsError(errno, message, path);
}

// Builds the facade from the five paths. Raises ValueError for a path holding a NUL byte (it
// would name a different file), and maps a failed check to OSError or ValueError; a facade that
// fails to build is destroyed member by member and never returned.
std::shared_ptr<jieba::Jieba> MakeJieba(const std::string& dict_path, const std::string& hmm_path,
                                        const std::string& user_dict_path,
                                        const std::string& idf_path,
                                        const std::string& stop_word_path) {
  const std::pair<const char*, const std::string*> paths[] = {{"dict_path", &dict_path},
                                                              {"hmm_path", &hmm_path},
                                                              {"user_dict_path", &user_dict_path},
                                                              {"idf_path", &idf_path},
                                                              {"stop_word_path", &stop_word_path}};
  for (const auto& [name, path] : paths) {
    if (path->find('\0') != std::string::npos) {
      Raise(PyExc_ValueError, std::string(name) + ": embedded null byte");
    }
  }
  // A folder opens like an empty file on Linux and would load silently as no data at all.
  std::vector<std::string> files = {dict_path, hmm_path, idf_path, stop_word_path};
  if (!user_dict_path.empty()) {
    std::vector<std::string> user_files;
    limonp::Split(user_dict_path, user_files, "|;");
    files.insert(files.end(), user_files.begin(), user_files.end());
  }
  for (const std::string& file : files) {
    struct stat status;
    if (!file.empty() && ::stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      RaiseOsError(EISDIR, "open " + file + " failed: it is a directory", file);
    }
  }
  try {
    return std::make_shared<jieba::Jieba>(dict_path, hmm_path, user_dict_path, idf_path,
                                          stop_word_path);
  } catch (const limonp::CheckFailure& failure) {
    const std::string& expression = failure.Expression();
    if (expression == "ifs.is_open()" || expression == "ifile.is_open()") {
      RaiseOpenError(failure.what(), OpenedPath(failure));
    }
    Raise(PyExc_ValueError, failure.what());
  }
}

}  // namespace
}  // namespace detail

void BindJieba(py::module_& m) {
  using Words = std::vector<std::string>;
  py::class_<jieba::Jieba, std::shared_ptr<jieba::Jieba>>(m, "Jieba")
      .def(py::init(&detail::MakeJieba), py::arg("dict_path"), py::arg("hmm_path"),
           py::arg("user_dict_path"), py::arg("idf_path"), py::arg("stop_word_path"))
      .def(
          "cut",
          [](const jieba::Jieba& self, const detail::Sentence& sentence) {
            sentence.RaiseIfInvalid();
            Words words;
            {
              py::gil_scoped_release release;
              self.Cut(sentence.text, words);
            }
            return words;
          },
          py::arg("sentence"))
      .def(
          "cut_for_search",
          [](const jieba::Jieba& self, const detail::Sentence& sentence) {
            sentence.RaiseIfInvalid();
            Words words;
            {
              py::gil_scoped_release release;
              self.CutForSearch(sentence.text, words);
            }
            return words;
          },
          py::arg("sentence"));
}

}  // namespace quarn::typing::text::pybind
