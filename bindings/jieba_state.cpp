// Building a Jieba's facade from its paths, and its pickle state; see jieba_state.h.
#include "bindings/jieba_state.h"

#include <array>      // which paths are the default ones
#include <cstddef>    // size_t
#include <memory>     // std::make_unique, std::get_deleter
#include <optional>   // the log capture, when asked for
#include <stdexcept>  // std::logic_error
#include <string>     // paths and messages
#include <utility>    // std::move

#include "bindings/convert/errors.h"      // Raise
#include "bindings/support/gil_policy.h"  // ReleaseGil, ParkIfEnded
#include "native/segment/jieba_image.h"   // LoadJieba: through the data image
#include "native/util/logger.h"           // LogCapture

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

constexpr int kStateVersion = 1;
constexpr size_t kUserDictIndex = 2;  // the one path without a default file

// Returns vevuvuviriv_data.<function>(): a new reference, or nullptr with the error set. This is
// Python code run from a binding, which a daemon thread pickling or unpickling a Jieba while the
// program exits (a task of an in-process Dask cluster) may be ended in: it runs through
// ParkIfEnded, with nothing owned between it and the Python code (gil_policy.h).
PyObject* CallData(const char* function) {
  return ParkIfEnded([function]() -> PyObject* {
    PyObject* const module = PyImport_ImportModule("vevuvuviriv_data");
    if (module == nullptr) return nullptr;
    PyObject* const result = PyObject_CallMethod(module, function, nullptr);
    Py_DECREF(module);  // sys.modules keeps it
    return result;
  });
}

// vevuvuviriv_data.<function>(), or the error it raised thrown.
py::object Data(const char* function) {
  PyObject* const result = CallData(function);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Returns the default data's paths as default_paths() gives them, or None when the package
// vevuvuviriv_data or its data files are missing (then no path is the default one).
py::object DefaultPathsIfInstalled() {
  PyObject* const paths = CallData("default_paths");
  if (paths != nullptr) return py::reinterpret_steal<py::object>(paths);
  if (PyErr_ExceptionMatches(PyExc_ImportError) || PyErr_ExceptionMatches(PyExc_OSError)) {
    PyErr_Clear();
    return py::none();
  }
  throw py::error_already_set();
}

// Returns `path` as a str, or as bytes when it is not UTF-8 (a bytes argument is taken as is).
py::object PathObject(const std::string& path) {
  PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), nullptr);
  if (text != nullptr) return py::reinterpret_steal<py::object>(text);
  PyErr_Clear();
  return py::bytes(path);
}

// Reads item `i` (1 to 5) of a state: a path as str or bytes, or None for the default data's
// file. Sets `is_default` and returns the path's bytes.
std::string StatePath(const py::tuple& state, size_t i, bool& is_default) {
  const char* name = JiebaSource::kNames[i - 1];
  PyObject* item = state[i].ptr();
  is_default = item == Py_None;
  if (is_default) {
    if (i - 1 == kUserDictIndex) {
      throw py::value_error(std::string("Jieba state: ") + name + " has no default file");
    }
    return std::string();
  }
  if (PyBytes_Check(item)) return std::string(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item));
  if (PyUnicode_Check(item)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);  // UnicodeEncodeError for a surrogate
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<size_t>(size));
  }
  throw py::type_error(std::string("Jieba state: ") + name + " must be str, bytes or None, not " +
                       Py_TYPE(item)->tp_name);
}

}  // namespace

JiebaHolder MakeJieba(JiebaSource source, std::vector<std::string>* log,
                      const std::string& cache_dir) {
  for (size_t i = 0; i < source.paths.size(); ++i) {
    if (source.paths[i].find('\0') != std::string::npos) {
      Raise(PyExc_ValueError, std::string(JiebaSource::kNames[i]) + ": embedded null byte");
    }
  }
  const auto& p = source.paths;
  std::optional<util::LogCapture> capture;
  if (log != nullptr) capture.emplace(*log);
  // A file that cannot be opened or is malformed throws util::OpenFailure or CheckFailure,
  // which the module's error mapping turns into OSError or ValueError (convert/errors.h).
  std::unique_ptr<segment::Jieba> facade;
  {
    // Reading the files or the image (tens of milliseconds) touches no Python object, so other
    // threads run meanwhile: a command loads its segmenter beside opening its index.
    const ReleaseGil release;
    facade = segment::LoadJieba(segment::JiebaPaths{p[0], p[1], p[2], p[3], p[4]}, cache_dir);
  }
  // On failure to allocate the shared count, the deleter destroys the facade.
  return JiebaHolder(facade.release(), std::move(source));
}

const JiebaSource& SourceOf(const JiebaHolder& jieba) {
  const JiebaSource* source = std::get_deleter<JiebaSource>(jieba);
  if (source == nullptr) throw std::logic_error("Jieba: no source paths kept");
  return *source;
}

py::tuple GetJiebaState(const JiebaSource& source) {
  const py::object defaults = DefaultPathsIfInstalled();
  py::tuple state(1 + source.paths.size());
  state[0] = py::int_(kStateVersion);
  for (size_t i = 0; i < source.paths.size(); ++i) {
    const std::string& path = source.paths[i];
    const bool is_default = i != kUserDictIndex && !defaults.is_none() &&
                            defaults[JiebaSource::kNames[i]].cast<std::string>() == path;
    state[i + 1] = is_default ? py::none() : PathObject(path);
  }
  return state;
}

JiebaHolder SetJiebaState(const py::tuple& state) {
  JiebaSource source;
  if (state.size() != 1 + source.paths.size()) {
    throw py::value_error("Jieba state must be a tuple of 6 items, not " +
                          std::to_string(state.size()));
  }
  if (!PyLong_CheckExact(state[0].ptr()) || !py::int_(kStateVersion).equal(state[0])) {
    throw py::value_error("Jieba state: unknown version " + py::repr(state[0]).cast<std::string>());
  }
  std::array<bool, 5> is_default{};
  for (size_t i = 0; i < source.paths.size(); ++i) {
    source.paths[i] = StatePath(state, i + 1, is_default[i]);
  }
  py::object defaults;  // vevuvuviriv_data's, asked only for a state that names the default data
  for (size_t i = 0; i < source.paths.size(); ++i) {
    if (!is_default[i]) continue;
    if (!defaults) defaults = Data("default_paths");
    source.paths[i] = defaults[JiebaSource::kNames[i]].cast<std::string>();
  }
  // The default dictionary is read through the data images of the user's cache folder, as the
  // pipeline reads it: a segmenter unpickled in a worker then costs milliseconds, not a parse.
  const std::string images = is_default[0] ? Data("cache_dir").cast<std::string>() : "";
  return MakeJieba(std::move(source), nullptr, images);
}

}  // namespace vevu::bindings::detail
