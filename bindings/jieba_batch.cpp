// cut_many and cut_for_search_many of the Python class Jieba (see bindings/jieba_batch.h): the
// texts are checked and held, cut in chunks on the worker pool and the calling thread with the
// interpreter lock released, and each finished chunk's lists are built in order by the calling
// thread, which takes the lock back only for that.
#include "bindings/jieba_batch.h"

#include <Python.h>  // PyGC_*, PyList_*, PyUnicode_*
#include <pybind11/pybind11.h>

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t
#include <vector>   // views, the table

#include "bindings/convert/str.h"         // VisitStr, NewStr
#include "bindings/convert/texts.h"       // Texts
#include "bindings/support/gil_policy.h"  // ReleaseGil, HoldGil
#include "native/batch/chunks.h"          // CutInChunks
#include "native/parallel/worker_pool.h"  // WorkerPool::Shared

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// The strs of one batch call's words, one per distinct word. Holds borrowed references: the
// lists of the call's result own the strs, and the table lives no longer than that result's
// building. Needs the interpreter lock.
class WordStrs {
 public:
  // Returns a new reference to the str of the word `span` of the characters `chars`, or
  // nullptr with the Python error set. One-character words of code points below 256 are
  // Python's own shared strs.
  template <class Char>
  PyObject* Get(const Char* chars, const segment::WordSpan& span) {
    const Char* first = chars + span.start;
    if (span.count == 1 && span.max_char < 0x100) {
      return PyUnicode_FromOrdinal(static_cast<int>(span.max_char));
    }
    if (2 * (used_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t index = Spread(span.hash) & mask;; index = (index + 1) & mask) {
      Slot& slot = slots_[index];
      if (slot.str == nullptr) {
        PyObject* str = NewStr(first, span.count, span.max_char);
        if (str != nullptr) {
          slot = Slot{span.hash, str};
          ++used_;
        }
        return str;
      }
      if (slot.hash == span.hash && Holds(slot.str, first, span.count)) {
        Py_INCREF(slot.str);
        return slot.str;
      }
    }
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    PyObject* str = nullptr;
  };

  static size_t Spread(uint32_t hash) { return hash ^ (hash >> 15); }

  // Returns true when the str `str` is the `count` code points at `chars`.
  template <class Char>
  static bool Holds(PyObject* str, const Char* chars, uint32_t count) {
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(str)) != count) return false;
    return VisitStr(str, [&](const auto* held, size_t /*length*/) {
      // Words are a few characters: a plain loop beats a call to memcmp.
      for (uint32_t i = 0; i < count; ++i) {
        if (held[i] != chars[i]) return false;
      }
      return true;
    });
  }

  // Doubles the slots (starting at 1024) and places every str again.
  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.str == nullptr) continue;
      size_t index = Spread(slot.hash) & mask;
      while (slots_[index].str != nullptr) index = (index + 1) & mask;
      slots_[index] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Pauses the cyclic garbage collector for its lifetime and then restores the state it found
// (a collector the caller disabled stays disabled). Building a chunk's lists allocates many
// tracked objects at once, each of which would count towards a collection, and none of them can
// be part of a cycle (lists that hold only str). Needs the interpreter lock.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  const bool was_enabled_;
};

// Sets result[i] to the word list of each text i of `chunk`. Throws py::error_already_set
// (MemoryError) when an object cannot be made; the lists made so far are in `result`, partly
// filled, and go with it. Needs the interpreter lock.
void BuildChunk(const batch::CutChunk& chunk, const Texts& texts, PyObject* result,
                WordStrs& strs) {
  size_t begin = 0;
  for (size_t j = 0; j < chunk.ends.size(); ++j) {
    const size_t i = chunk.first + j;
    const size_t end = chunk.ends[j];
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(end - begin));
    if (list == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), list);
    VisitStr(texts.Item(i), [&](const auto* chars, size_t /*length*/) {
      for (size_t w = begin; w < end; ++w) {
        PyObject* word = strs.Get(chars, chunk.spans[w]);
        if (word == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(w - begin), word);
      }
    });
    begin = end;
  }
}

}  // namespace

WordLists CutMany(const segment::Jieba& jieba, segment::DecodedCut cut, py::handle texts) {
  const Texts batch(texts);
  PyObject* const raw = PyList_New(static_cast<Py_ssize_t>(batch.Size()));
  if (raw == nullptr) throw py::error_already_set();
  WordLists result{py::reinterpret_steal<py::list>(raw)};
  if (batch.Size() == 0) return result;
  // The result has empty slots until its last chunk is built, and other threads run between
  // chunks: one that asks the collector for its objects (gc.get_objects, get_referrers) would
  // get the list and read those slots. So the collector does not know the list until it is
  // whole. Each word list is whole before the lock is released.
  PyObject_GC_UnTrack(raw);
  WordStrs strs;
  {
    const ReleaseGil release;
    batch::CutInChunks(jieba, cut, batch.Views(), parallel::WorkerPool::Shared(),
                       [&](const batch::CutChunk& chunk) {
                         const HoldGil hold;
                         const GcPause pause;
                         // A long batch stays interruptible (Ctrl-C) between two chunks; a
                         // handler that raises ends it like any failure while building.
                         if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                         BuildChunk(chunk, batch, raw, strs);
                       });
  }
  PyObject_GC_Track(raw);
  return result;
}

}  // namespace vevu::bindings::detail
