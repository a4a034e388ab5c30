// Registers the segment calls (segments.cpp) on the companion module `_search`: count_texts,
// Counted, SegmentWriter, Segment, Deletions, search and merge, the native side of
// vevuvuviriv_pipeline.segments (whose docstrings are the contract).
//
//   BindSegments(m);  // in PYBIND11_MODULE(_search, m), after BindTextTokens
#ifndef VEVUVUVIRIV_BINDINGS_SEARCH_SEGMENTS_H_
#define VEVUVUVIRIV_BINDINGS_SEARCH_SEGMENTS_H_

#include <pybind11/pybind11.h>

namespace vevu::bindings::search {

void BindSegments(pybind11::module_& m);

}  // namespace vevu::bindings::search

#endif  // VEVUVUVIRIV_BINDINGS_SEARCH_SEGMENTS_H_
