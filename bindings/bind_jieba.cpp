// The Python class Jieba: builds the segmenter facade and cuts, releasing the interpreter lock for
// long texts (bindings/gil_policy.h says where releasing pays).
//
//   jieba = vevuvuviriv.Jieba(dict_path, hmm_path, user_dict_path, idf_path, stop_word_path)
//   jieba.cut("我们在北京学习")             # list[str], concatenating back to the sentence
//   jieba.cut_for_search("北京大学")        # sub-words before each long word
//
// A data file that cannot be opened raises OSError (FileNotFoundError when it does not exist,
// IsADirectoryError for a folder), with the errno of the failed open and the path as filename; a
// malformed one raises ValueError. Either message holds the FATAL line's message text.
#include <pybind11/pybind11.h>  // class binding, error_already_set

#include <array>     // the one-character str table
#include <cstddef>   // size_t
#include <memory>    // std::shared_ptr holder
#include <optional>  // a pending conversion error
#include <string>    // paths, sentences and words
#include <utility>   // std::pair
#include <vector>    // word lists

#include "bindings/bind.h"                         // BindJieba
#include "bindings/cut_text.h"                     // CharsOf, CheckCuttable
#include "bindings/gil_policy.h"                   // ReleaseGilFor
#include "bindings/jieba_batch.h"                  // CutMany
#include "bindings/py_str.h"                       // reading and making strs
#include "csrc/tokenizer/jieba/CodePointCut.hpp"   // scratch, decoding, word spans
#include "csrc/tokenizer/jieba/Jieba.hpp"          // the segmenter facade
#include "csrc/tokenizer/jieba/limonp/Logger.hpp"  // limonp::CheckFailure, OpenFailure

namespace py = pybind11;

namespace quarn::typing::text::pybind::detail {
namespace {

// A sentence argument as a Python str: the argument itself, or the strict UTF-8 decoding of a
// `bytes` or `bytearray` argument. When a str holds lone surrogates (it has no UTF-8 form) or
// the bytes do not decode, `error` holds the Python exception, raised by RaiseIfInvalid rather
// than reported as a type mismatch. The cut reads the str's characters directly: a str is
// immutable and this object keeps it alive for the call.
struct Sentence {
  py::object text;
  std::optional<py::error_already_set> error;

  void RaiseIfInvalid() const {
    if (error.has_value()) throw *error;
  }
};

// The words of a cut, already a Python list of str.
struct WordList {
  py::list list;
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
      if (PyUnicode_READY(obj) < 0) {
        value.error.emplace();  // takes the pending MemoryError
        return true;
      }
      if (quarn::typing::text::pybind::HasSurrogate(obj)) {
        Py_ssize_t size = 0;
        if (PyUnicode_AsUTF8AndSize(obj, &size) == nullptr) {
          value.error.emplace();  // takes the pending UnicodeEncodeError
          return true;
        }
      }
      value.text = reinterpret_borrow<object>(obj);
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
    value.text = reinterpret_steal<object>(decoded);
    return true;
  }
};

template <>
struct type_caster<quarn::typing::text::pybind::detail::WordList> {
  PYBIND11_TYPE_CASTER(quarn::typing::text::pybind::detail::WordList, const_name("list[str]"));

  static handle cast(quarn::typing::text::pybind::detail::WordList words,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return words.list.release();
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

// Raises the OSError subclass that matches `error` (FileNotFoundError for ENOENT,
// IsADirectoryError for EISDIR, ...; OSError itself for 0, no errno known), with `message` as its
// text and `path` as its filename.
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
  try {
    return std::make_shared<jieba::Jieba>(dict_path, hmm_path, user_dict_path, idf_path,
                                          stop_word_path);
  } catch (const limonp::OpenFailure& failure) {
    RaiseOsError(failure.Error(), failure.what(), failure.Path());
  } catch (const limonp::CheckFailure& failure) {
    Raise(PyExc_ValueError, failure.what());
  }
}

// The one-character words of one result list, by code point: punctuation and function words come
// back many times in one sentence and share one str, as Python itself shares those below 256.
// Holds borrowed references (the list owns them), so it lives no longer than the list's building.
class OneCharStrs {
 public:
  // Returns a new reference to the str of the one code point at `chars`, or nullptr with the
  // Python error set. Needs the interpreter lock.
  template <class Char>
  PyObject* Get(const Char* chars) {
    const Py_UCS4 ch = chars[0];
    if (ch < 0x100) return PyUnicode_FromOrdinal(static_cast<int>(ch));
    Entry& entry = entries_[ch % kEntries];
    if (entry.str != nullptr && entry.ch == ch) {
      Py_INCREF(entry.str);
      return entry.str;
    }
    entry = Entry{ch, NewStr(chars, 1, ch)};
    return entry.str;
  }

 private:
  static constexpr size_t kEntries = 64;
  struct Entry {
    Py_UCS4 ch = 0;
    PyObject* str = nullptr;
  };
  std::array<Entry, kEntries> entries_{};
};

// Step 4: returns the list of the words `spans` of the ready str `text`, each a new str made
// straight from its characters. Needs the interpreter lock.
WordList BuildList(PyObject* text, const std::vector<jieba::WordSpan>& spans) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(spans.size()));
  if (list == nullptr) throw py::error_already_set();
  WordList result{py::reinterpret_steal<py::list>(list)};
  VisitStr(text, [&](const auto* chars, size_t /*length*/) {
    OneCharStrs singles;
    for (size_t i = 0; i < spans.size(); ++i) {
      const jieba::WordSpan& span = spans[i];
      const auto* first = chars + span.start;
      PyObject* item =
          span.count == 1 ? singles.Get(first) : NewStr(first, span.count, span.max_char);
      if (item == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
  });
  return result;
}

// Cuts `sentence` with `cut` (step 2, which fills scratch.words from the decoded sentence) with
// the interpreter lock released, then builds the list of words. Raises the sentence's
// conversion error, if any, first; a sentence of 4 GiB or more of UTF-8 raises ValueError
// (std::length_error).
template <class Cut>
WordList CutToList(const Sentence& sentence, Cut&& cut) {
  sentence.RaiseIfInvalid();
  PyObject* const text = sentence.text.ptr();
  jieba::ScratchLease lease;
  jieba::CutScratch& scratch = lease.Get();
  {
    const ReleaseGilFor release(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    CheckCuttable(text);
    jieba::Decode(CharsOf(text), scratch);
    scratch.words.clear();
    cut(scratch);
    scratch.spans.clear();
    jieba::MeasureSpans(scratch, scratch.spans);
  }
  return BuildList(text, scratch.spans);
}

constexpr const char* kCutManyDoc =
    "Cuts every text of ``texts`` as ``cut`` does and returns their word lists in order: equal\n"
    "to ``[self.cut(t) for t in texts]``, several times faster on large batches.\n\n"
    "``texts`` is a sequence of str: a list, a tuple or any other sequence (it is copied first),\n"
    "but not a single str, bytes or bytearray. Every item is checked before anything is cut: an\n"
    "item that is not a str raises TypeError, one holding a lone surrogate UnicodeEncodeError,\n"
    "one of 4 GiB of UTF-8 or more ValueError, each naming the item as ``texts[i]``.\n\n"
    "The texts are cut on all cores (a shared pool of one thread fewer than the usable cores,\n"
    "plus the calling thread) with the interpreter lock released; it is taken back only to\n"
    "build the lists, during which the cyclic garbage collector is paused and then restored.\n"
    "Equal words within one call are the same str object.";

constexpr const char* kCutForSearchManyDoc =
    "Cuts every text of ``texts`` as ``cut_for_search`` does and returns their word lists in\n"
    "order: equal to ``[self.cut_for_search(t) for t in texts]``. Takes, checks and cuts\n"
    "``texts`` as ``cut_many`` does.";

}  // namespace
}  // namespace detail

void BindJieba(py::module_& m) {
  py::class_<jieba::Jieba, std::shared_ptr<jieba::Jieba>>(m, "Jieba")
      .def(py::init(&detail::MakeJieba), py::arg("dict_path"), py::arg("hmm_path"),
           py::arg("user_dict_path"), py::arg("idf_path"), py::arg("stop_word_path"))
      .def(
          "cut",
          [](const jieba::Jieba& self, const detail::Sentence& sentence) {
            return detail::CutToList(sentence, [&](jieba::CutScratch& scratch) {
              self.CutDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
            });
          },
          py::arg("sentence"))
      .def(
          "cut_for_search",
          [](const jieba::Jieba& self, const detail::Sentence& sentence) {
            return detail::CutToList(sentence, [&](jieba::CutScratch& scratch) {
              self.CutForSearchDecoded(scratch.Begin(), scratch.End(), scratch.words,
                                       scratch.buffers);
            });
          },
          py::arg("sentence"))
      .def(
          "cut_many",
          [](const jieba::Jieba& self, const detail::TextsArg& texts) {
            return detail::CutMany(self, &jieba::Jieba::CutDecoded, texts.handle);
          },
          py::arg("texts"), detail::kCutManyDoc)
      .def(
          "cut_for_search_many",
          [](const jieba::Jieba& self, const detail::TextsArg& texts) {
            return detail::CutMany(self, &jieba::Jieba::CutForSearchDecoded, texts.handle);
          },
          py::arg("texts"), detail::kCutForSearchManyDoc);
}

}  // namespace quarn::typing::text::pybind
