// The token table of a model text changed in place of writing the whole model again: what a
// keeper of statistics that changes by a few tokens at a time (the local index's commits) uses
// to write the next model file from the previous one, the same bytes as BM25::dumps of the
// changed statistics, in time that grows with the table's bytes, not with its tokens' parsing.
//
//   // table: the lines between "_doc_token_frequency" : {\n and \n  } of a dumps text
//   const auto changed = ChangeTokenTable(table, {{"北京", 2}, {"旧", -1}});
//   if (changed) text = head + changed->table + tail;   // else: write the model anew
//
// A pure function of its arguments: safe for concurrent use. Allocation failures throw.
#ifndef VEVUVUVIRIV_NATIVE_BM25_MODEL_FILE_H_
#define VEVUVUVIRIV_NATIVE_BM25_MODEL_FILE_H_

#include <cstddef>      // size_t
#include <cstdint>      // int64_t
#include <optional>     // no table for a change that does not fit
#include <string>       // tokens, the table written
#include <string_view>  // the table read
#include <utility>      // std::pair
#include <vector>       // the changes

namespace vevu::bm25 {

struct ChangedTable {
  std::string table;  // the token lines joined by ",\n", as dumps writes them
  size_t tokens = 0;  // lines in it
};

// Returns `table` (the token lines of a text BM25::dumps wrote, each `    "<key>" : <count>`
// with the key escaped as dumps escapes it, joined by ",\n", in ascending byte order of their
// keys) with each token's count changed by its delta in `changes` (token bytes, not escaped;
// each token once): a token whose count falls to 0 left out, a new one put in its place, the
// other lines copied as they are. std::nullopt when a count would fall below 0, or when
// `table` is not laid out as dumps lays it out (a line of another shape, keys out of order).
std::optional<ChangedTable> ChangeTokenTable(
    std::string_view table, const std::vector<std::pair<std::string, int64_t>>& changes);

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_MODEL_FILE_H_
