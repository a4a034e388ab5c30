// The model file of the BM25 encoder: its JSON text written (dumps, dump), its token table
// changed (model_file.h), the text read back (load), the exact state that pickling keeps, and
// the checks that what is read is a state training could have produced. The statistics and
// encoders are bm25.cpp's.
#include "native/bm25/model_file.h"

#include <algorithm>     // std::none_of, std::sort, std::clamp of the derived length total
#include <charconv>      // std::from_chars: a token line's count
#include <cmath>         // std::fabs, std::llround, std::isfinite, std::isnan
#include <cstdint>       // uint64_t: the order of a key
#include <cstring>       // std::memcmp, std::memcpy: a token line's parts, a key's order
#include <deque>         // escaped keys, which stay where they are
#include <optional>      // a table change that does not fit
#include <stdexcept>     // std::runtime_error, std::invalid_argument
#include <string>        // model texts, keys
#include <string_view>   // the keys of the token table
#include <system_error>  // std::errc
#include <utility>       // std::move, std::pair
#include <vector>        // parser reports, lone surrogates, the token table

#include "native/bm25/atomic_file.h"  // WriteFileAtomically
#include "native/bm25/bm25.h"
#include "native/bm25/limits.h"  // kCountMax: the limits of training
#include "native/json/json.h"

namespace vevu::bm25 {
namespace {

// Exact inverse of json::json_escape: the parser stores object keys in escaped form, and the
// model file writes token keys escaped, so this turns a parsed key back into the token's bytes.
// A backslash before any other byte (never produced by json_escape) is kept as it is.
std::string UnescapeKey(const std::string& key) {
  std::string token;
  token.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c != '\\' || i + 1 == key.size()) {
      token += c;
      continue;
    }
    switch (key[i + 1]) {
      case 'b':
        token += '\b';
        break;
      case 't':
        token += '\t';
        break;
      case 'n':
        token += '\n';
        break;
      case 'f':
        token += '\f';
        break;
      case 'r':
        token += '\r';
        break;
      case '"':
        token += '"';
        break;
      case '\\':
        token += '\\';
        break;
      default:
        token += c;
        continue;
    }
    ++i;
  }
  return token;
}

// Whether ModelKey leaves `token` as it is: no byte that json_escape escapes or leaves as a
// control byte.
bool PlainKey(const std::string& token) {
  return std::none_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
}

// Returns the key under which the model text holds `token`: json_escape of it, and the control
// bytes that json_escape leaves raw written as \u00XX, so that every model text is standard JSON.
// Tokens without such bytes get exactly json_escape's text.
std::string ModelKey(const std::string& token) {
  std::string key = json::json_escape(token);
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20; };
  if (std::none_of(key.begin(), key.end(), control)) return key;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() + 8);
  for (const char c : key) {
    if (!control(c)) {
      out += c;
      continue;
    }
    out += "\\u00";
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Whether `value` is a count that a trained table could hold for a token: at least 1 (training
// stores no zero), at most the documents in documents mode, and in either mode at most the
// tokens of all documents (`length_bound`, from the model's average and count; negative when
// those are not known yet, and then not checked).
bool TrainableCount(int64_t value, BM25::Frequency frequency, int64_t documents,
                    double length_bound) {
  if (value < 1 || value > kCountMax) return false;
  if (documents < 0) return true;
  if (frequency == BM25::Frequency::kDocuments && value > documents) return false;
  return length_bound < 0.0 || static_cast<double>(value) <= length_bound;
}

// Whether `average` is an average length that training leaves after `documents` documents:
// 0 before the first, else between 1 and the longest document, finite.
bool TrainableAverage(double average, int64_t documents) {
  if (documents == 0) return average == 0.0;
  return average >= 1.0 && average <= static_cast<double>(kCountMax);
}

// The greatest number of tokens that `documents` documents of average length `average` (as the
// model text keeps it, to six decimals) can hold, with room for that rounding.
double LengthBound(double average, int64_t documents) {
  const double n = static_cast<double>(documents);
  return average * n + n * 1e-6 + 0.5;
}

// A token line of the model text's table: its escaped key and its count.
struct TokenLine {
  std::string_view key;
  int64_t count = 0;
};

// Reads a line of the token table as _model_text writes it (`    "<key>" : <count>`); false
// for a line of another shape. A key holds no raw line feed and any quote in it is escaped, so
// the last `" : ` of the line ends it: the one before the digits that end the line. Compared
// byte by byte at known lengths rather than searched for: a commit reads every line of the
// table, hundreds of thousands.
bool ReadTokenLine(std::string_view line, TokenLine& out) {
  constexpr char kStart[] = "    \"";
  constexpr char kCount[] = "\" : ";
  constexpr size_t kStartSize = sizeof(kStart) - 1;
  constexpr size_t kCountSize = sizeof(kCount) - 1;
  size_t digits = line.size();  // where the count's digits start
  while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
  if (digits == line.size() || digits < kStartSize + kCountSize ||
      std::memcmp(line.data(), kStart, kStartSize) != 0 ||
      std::memcmp(line.data() + digits - kCountSize, kCount, kCountSize) != 0) {
    return false;
  }
  const auto [end, error] =
      std::from_chars(line.data() + digits, line.data() + line.size(), out.count);
  out.key = line.substr(kStartSize, digits - kCountSize - kStartSize);
  return error == std::errc();
}

// Where FindTokenLine stands: the key's line found, no line for it, or a line of another shape.
enum class Found { kLine, kNone, kMalformed };

// Finds `key`'s line in `table` by bisection: each step reads the line around the middle of the
// part left (from the line feed before it) and keeps the half that can hold the key.
Found FindTokenLine(std::string_view table, std::string_view key, std::string_view& line) {
  size_t lo = 0;             // a line's start
  size_t hi = table.size();  // a line's start, or the table's end
  while (lo < hi) {
    const size_t middle = lo + (hi - lo) / 2;
    const size_t feed = middle > lo ? table.rfind('\n', middle - 1) : std::string_view::npos;
    const size_t start = feed == std::string_view::npos || feed < lo ? lo : feed + 1;
    const size_t stop = std::min(table.find(",\n", start), table.size());
    TokenLine read;
    if (!ReadTokenLine(table.substr(start, stop - start), read)) return Found::kMalformed;
    if (read.key == key) {
      line = table.substr(start, stop - start);
      return Found::kLine;
    }
    if (read.key < key) {
      lo = stop + 2;
    } else {
      hi = start;
    }
  }
  return Found::kNone;
}

// A key of the token table with its first eight bytes as a big-endian number (zeros past its
// end), which orders two keys as their bytes do wherever those differ: most comparisons of a
// commit's tens of thousands of changes, in their sort and against each line of the table,
// are then one integer comparison rather than a call of memcmp.
struct OrderedKey {
  uint64_t order = 0;
  std::string_view key;

  explicit OrderedKey(std::string_view text) : key(text) {
    unsigned char first[8] = {};
    if (!text.empty()) std::memcpy(first, text.data(), std::min(text.size(), sizeof(first)));
    for (const unsigned char byte : first) order = (order << 8) | byte;
  }

  // Ascending byte order of the keys.
  bool operator<(const OrderedKey& other) const {
    return order != other.order ? order < other.order : key < other.key;
  }
  bool operator==(const OrderedKey& other) const {
    return order == other.order && key == other.key;
  }
};

// A change of the token table: the token's key as the table writes it, and its delta.
struct KeyedChange {
  OrderedKey key;
  int64_t delta = 0;
};

}  // namespace

std::optional<std::string> SelectTokenLines(std::string_view table,
                                            const std::vector<std::string>& tokens) {
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  for (const std::string& token : tokens) keys.push_back(ModelKey(token));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string out;
  for (const std::string& key : keys) {
    std::string_view line;
    const Found found = FindTokenLine(table, key, line);
    if (found == Found::kMalformed) return std::nullopt;
    if (found == Found::kNone) continue;
    if (!out.empty()) out += ",\n";
    out += line;
  }
  return out;
}

std::optional<ChangedTable> ChangeTokenTable(
    std::string_view table, const std::vector<std::pair<std::string, int64_t>>& changes) {
  std::deque<std::string> escaped;  // the keys that differ from their tokens; never moved
  std::vector<KeyedChange> keyed;
  keyed.reserve(changes.size());
  for (const auto& [token, delta] : changes) {
    const std::string_view key =
        PlainKey(token) ? std::string_view(token) : escaped.emplace_back(ModelKey(token));
    keyed.push_back({OrderedKey(key), delta});
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const KeyedChange& x, const KeyedChange& y) { return x.key < y.key; });
  ChangedTable changed;
  std::string& out = changed.table;
  out.reserve(table.size() + keyed.size() * 24);
  const auto separate = [&out] {
    if (!out.empty()) out += ",\n";
  };
  // Writes a changed token's line (none at 0); false for a count below 0.
  const auto write = [&](std::string_view key, int64_t count) {
    if (count < 0) return false;
    if (count == 0) return true;
    separate();
    out += "    \"";
    out += key;
    out += "\" : ";
    json::AppendInteger(out, count);
    ++changed.tokens;
    return true;
  };
  // The lines met since the last change, table[run_start, run_end): copied as they stand, in
  // one piece, where the next change (or the table's end) comes.
  size_t run_start = 0;
  size_t run_end = 0;
  size_t run_lines = 0;
  const auto copy_run = [&] {
    if (run_lines == 0) return;
    separate();
    out.append(table.substr(run_start, run_end - run_start));
    changed.tokens += run_lines;
    run_lines = 0;
  };
  size_t next = 0;  // the first change not written yet
  OrderedKey previous{std::string_view()};
  for (size_t at = 0; at < table.size();) {
    const size_t end = std::min(table.find(",\n", at), table.size());
    TokenLine read;
    if (!ReadTokenLine(table.substr(at, end - at), read)) return std::nullopt;
    const OrderedKey key(read.key);
    if (at > 0 && !(previous < key)) return std::nullopt;
    previous = key;
    if (next < keyed.size() && !(key < keyed[next].key)) {  // a change at or before this line
      copy_run();
      for (; next < keyed.size() && keyed[next].key < key; ++next) {
        if (!write(keyed[next].key.key, keyed[next].delta)) return std::nullopt;
      }
    }
    if (next < keyed.size() && keyed[next].key == key) {
      if (!write(read.key, read.count + keyed[next].delta)) return std::nullopt;
      ++next;
    } else {
      if (run_lines == 0) run_start = at;
      run_end = end;
      ++run_lines;
    }
    at = end == table.size() ? end : end + 2;
  }
  copy_run();
  for (; next < keyed.size(); ++next) {
    if (!write(keyed[next].key.key, keyed[next].delta)) return std::nullopt;
  }
  return changed;
}

std::string BM25::_model_text(bool finite_only) const {
  const std::pair<const char*, double> scalars[] = {
      {"b", _b}, {"k1", _k1}, {"doc_length_average", _doc_length_average}};
  // "%f" writes an infinity or NaN as inf or nan, which no JSON reader takes back: refuse
  // rather than write a model that cannot be loaded.
  for (const auto& [name, value] : scalars) {
    if (finite_only && !std::isfinite(value)) {
      throw std::runtime_error(std::string("Failed to dump: ") + name + " is not a finite number");
    }
  }
  const auto finite = [](double value) { return std::isfinite(value) ? value : 0.0; };
  // The members in byte order of their names, as a JSON object keeps them; the token table's
  // keys sorted as escaped (a quote or backslash sorts by its escape), each escaped once.
  std::deque<std::string> escaped;  // the keys that differ from their tokens; never moved
  std::vector<std::pair<std::string_view, int32_t>> table;
  table.reserve(_doc_token_frequency.size());
  size_t key_bytes = 0;
  for (const auto& [token, count] : _doc_token_frequency) {
    const std::string_view key =
        PlainKey(token) ? std::string_view(token) : escaped.emplace_back(ModelKey(token));
    table.emplace_back(key, count);
    key_bytes += key.size();
  }
  std::sort(table.begin(), table.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string text;
  text.reserve(key_bytes + table.size() * 20 + 256);  // each line: indent, quotes, count
  json::ObjectWriter root(text, 1, "  ");
  json::AppendFloat(root.Member("_b"), finite(_b));
  json::AppendInteger(root.Member("_doc_count"), _doc_count);
  json::AppendFloat(root.Member("_doc_length_average"), finite(_doc_length_average));
  json::ObjectWriter counts(root.Member("_doc_token_frequency"), 2, "  ");
  for (const auto& [key, count] : table) json::AppendInteger(counts.Member(key), count);
  counts.Close();
  // Occurrences-mode models keep the layout they have always had.
  if (_frequency != Frequency::kOccurrences) {
    root.Member("_frequency") += "\"" + json::json_escape(frequency_name(_frequency)) + "\"";
  }
  json::AppendFloat(root.Member("_k1"), finite(_k1));
  root.Close();
  return text;
}

std::string BM25::dumps() const { return _model_text(true); }

void BM25::dump(const std::string& path) const {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("Failed to dump: the path contains a NUL byte");
  }
  // The whole text exists before the file is touched, and the file replaces the earlier one only
  // once it is complete on the disk.
  const std::string text = dumps();
  switch (WriteFileAtomically(path, text).error) {
    case FileWriteError::kNone:
      return;
    case FileWriteError::kOpen:
      throw std::runtime_error("Failed to dump: Unable to open file");
    case FileWriteError::kWrite:
      throw std::runtime_error("Failed to dump: Unable to write file");
  }
}

// A model text parsed, and the strings in it that hold a lone surrogate escape.
struct BM25::ParsedModel {
  json::JSON root;
  std::vector<std::string> lone_surrogates;
};

void BM25::load(const std::string& json_text) { _load_parsed(_parse_model(json_text, nullptr)); }

void BM25::load(const std::string& json_text, std::vector<std::string>& parse_reports) {
  _load_parsed(_parse_model(json_text, &parse_reports));
}

BM25::ParsedModel BM25::_parse_model(const std::string& json_text,
                                     std::vector<std::string>* reports) {
  if (json_text.empty()) throw std::runtime_error("json data should not be empty");
  ParsedModel parsed;
  json::ParseOptions options;
  options.decode_unicode_escapes = true;  // keys written by any standard JSON writer
  options.reports = reports;
  options.lone_surrogates = &parsed.lone_surrogates;
  parsed.root = json::JSON::Load(json_text, options);
  return parsed;
}

void BM25::_load_parsed(ParsedModel&& parsed) {
  // Until the load completes and its result is checked: a failed load leaves part of its text.
  _trainable = false;
  const bool merges_into_counts = !_doc_token_frequency.empty();
  json::JSON& root = parsed.root;  // the key subscript inserts: not const

  // The mode first: a file of the other mode sets it, like b and k1, and an unknown one changes
  // nothing.
  Frequency frequency = Frequency::kOccurrences;
  const json::JSON& mode = root["_frequency"];
  if (mode.GetKind() != json::JSON::Kind::Null) {
    bool ok = false;
    const std::string name = mode.AsString(ok);
    if (!ok || !parse_frequency(name, frequency)) {
      throw std::runtime_error("load frequency failed");
    }
  }
  _frequency = frequency;

  // The count and average the text holds, read ahead so that each token's count can be checked
  // against them; unknown (-1) when they are missing or would be refused at their own step.
  bool ok = false;
  int64_t documents = root["_doc_count"].AsInteger(ok);
  if (!ok || documents < 0 || documents > kCountMax) documents = -1;
  double length_bound = -1.0;
  const double average = root["_doc_length_average"].AsFloat(ok);
  if (ok && documents >= 0 && TrainableAverage(average, documents)) {
    length_bound = LengthBound(average, documents);
  }

  // Later lookups insert into the root but never move this member.
  const json::JSON& table = root["_doc_token_frequency"];
  for (const auto& [key, value] : table.Entries()) {
    const std::string token = UnescapeKey(key);
    for (const std::string& lone : parsed.lone_surrogates) {
      if (lone == token) {
        throw std::runtime_error("load doc_token_frequency failed: the token \"" + token +
                                 "\" holds a lone surrogate escape");
      }
    }
    const int64_t count = value.AsInteger(ok);
    // A count that training could not have left (negative, beyond 32 bits, more than the
    // documents or tokens) fails like one of the wrong kind: stored as 0, then refused.
    ok = ok && TrainableCount(count, _frequency, documents, length_bound);
    _doc_token_frequency[token] = ok ? static_cast<int32_t>(count) : 0;
    if (!ok) throw std::runtime_error("load doc_token_frequency failed");
  }

  const int64_t count = root["_doc_count"].AsInteger(ok);
  ok = ok && count >= 0 && count <= kCountMax;
  _doc_count = ok ? static_cast<int32_t>(count) : 0;
  _derive_length_total();
  if (!ok) throw std::runtime_error("load doc_count failed");
  _doc_length_average = root["_doc_length_average"].AsFloat(ok);
  if (!ok || !TrainableAverage(_doc_length_average, _doc_count)) {
    _doc_length_average = 0.0;
    ok = false;
  }
  _derive_length_total();
  if (!ok) throw std::runtime_error("load doc_length_average failed");
  // b and k1 are the caller's to choose, any finite value; "%f" cannot write the others.
  _b = root["_b"].AsFloat(ok);
  if (!ok || !std::isfinite(_b)) {
    _b = 0.0;
    throw std::runtime_error("load b failed");
  }
  _k1 = root["_k1"].AsFloat(ok);
  if (!ok || !std::isfinite(_k1)) {
    _k1 = 0.0;
    throw std::runtime_error("load k1 failed");
  }
  // The text's own values are checked above; only counts of earlier training that the text
  // lacks can make the statistics ones training cannot produce.
  _trainable = !merges_into_counts || _statistics_problem() == nullptr;
}

void BM25::_derive_length_total() {
  // Bounded for a failed load's partial state; a loaded count and average (each below 2^31)
  // give less than 2^62, and training adds to the total with an overflow check.
  constexpr double kBound = 4611686018427387904.0;  // 2^62
  double total = _doc_length_average * static_cast<double>(_doc_count);
  if (std::isnan(total)) total = 0.0;
  _doc_length_total = std::llround(std::clamp(total, -kBound, kBound));
}

BM25::ExactState BM25::exact_state() const {
  return ExactState{_model_text(false), _b, _k1, _doc_length_average, _doc_length_total};
}

BM25 BM25::from_exact_state(const ExactState& state) {
  BM25 bm25(0.0, 0.0);
  std::vector<std::string> reports;
  ParsedModel parsed = _parse_model(state.model, &reports);
  // dumps never writes text that the parser reports on: the state was made elsewhere.
  if (!reports.empty()) {
    throw std::invalid_argument("BM25 state: the model text is not what dumps writes (" +
                                reports.front() + ")");
  }
  bm25._load_parsed(std::move(parsed));
  if (!std::isfinite(state.b)) throw std::invalid_argument("BM25 state: b is not finite");
  if (!std::isfinite(state.k1)) throw std::invalid_argument("BM25 state: k1 is not finite");
  bm25._b = state.b;
  bm25._k1 = state.k1;
  bm25._doc_length_average = state.doc_length_average;
  bm25._doc_length_total = state.doc_length_total;
  if (const char* problem = bm25._statistics_problem()) {
    throw std::invalid_argument(std::string("BM25 state: ") + problem);
  }
  return bm25;
}

const char* BM25::_statistics_problem() const {
  const int64_t documents = _doc_count;
  if (documents < 0) return "doc_count is negative";
  if (!TrainableAverage(_doc_length_average, documents)) {
    return "doc_length_average is not the average of a trained model";
  }
  // The total is exact after training and merging, and the nearest integer of average x count
  // after a load; the average is the total's over the count, to a double's precision.
  const auto total = static_cast<double>(_doc_length_total);
  if (documents == 0
          ? _doc_length_total != 0
          : _doc_length_total < documents || _doc_length_total > documents * int64_t{kCountMax} ||
                std::fabs(_doc_length_average * static_cast<double>(documents) - total) >
                    0.5 + total * 1e-12) {
    return "doc_length_total does not match doc_count and doc_length_average";
  }
  const double length_bound = LengthBound(_doc_length_average, documents);
  for (const auto& entry : _doc_token_frequency) {
    if (!TrainableCount(entry.second, _frequency, documents, length_bound)) {
      return "doc_token_frequency holds a count that training cannot produce";
    }
  }
  return nullptr;
}

}  // namespace vevu::bm25
