// The token table of a model text changed in place of writing the whole model again: what a
// keeper of statistics that changes by a few tokens at a time (the local index's commits) uses
// to write the next model file from the previous one, the same bytes as BM25::dumps of the
// changed statistics, in time that grows with the table's bytes, not with its tokens' parsing.
// And the lines of a few tokens found in it without reading the rest: what a searcher needs of
// a large model to weigh a query.
//
//   // table: the lines between "_doc_token_frequency" : {\n and \n  } of a dumps text
//   const auto changed = ChangeTokenTable(table, {{"北京", 2}, {"旧", -1}});
//   if (changed) text = head + changed->table + tail;   // else: write the model anew
//   const auto lines = SelectTokenLines(table, {"北京", "天气"});  // a query's tokens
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

// Returns the lines of `table` (laid out as above) of those of `tokens` (bytes, not escaped; in
// any order, repeats allowed) that it holds, joined by ",\n" in ascending order of their keys:
// the table of a model that holds those tokens only, with their counts as they stand. Each key
// is found by bisection on the table's bytes (a line never holds a raw line feed), O(log of its
// bytes) line reads, nothing indexed beforehand. std::nullopt when a line read is not a token
// line.
std::optional<std::string> SelectTokenLines(std::string_view table,
                                            const std::vector<std::string>& tokens);

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_MODEL_FILE_H_
