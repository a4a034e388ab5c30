// The BM25 model-file property: any text either loads or is refused with the exceptions
// BM25::load names; what loads holds statistics that training could have produced, encodes to
// finite weights, and dumps and loads back unchanged. The same text as the model of an unpickled
// state is refused alike (with the parser's first report when it reported any) or restores the
// same statistics.
//
//   fuzzing::TempDir dir;                 // where the loaded model is dumped
//   fuzzing::CheckBm25Load(text, dir);    // throws PropertyViolation on a broken property
#ifndef VEVUVUVIRIV_FUZZ_BM25_CHECKS_H_
#define VEVUVUVIRIV_FUZZ_BM25_CHECKS_H_

#include <cmath>      // std::isfinite, std::isnan
#include <cstdint>    // int64_t
#include <cstdio>     // snprintf
#include <cstdlib>    // strtod
#include <exception>  // std::exception of a failed reload
#include <fstream>    // reading a dumped model
#include <iterator>   // std::istreambuf_iterator
#include <limits>     // the non-finite scalars of a state
#include <stdexcept>  // the exceptions load may throw
#include <string>     // texts and paths
#include <vector>     // token lists

#include "fuzz/support.h"      // PropertyViolation, TempDir, detail::Require
#include "native/bm25/bm25.h"  // BM25::load and dump

namespace vevu::fuzzing {

namespace detail {

// The bytes of the file at `path`; none when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value a double has after being written with "%f" and read back.
inline double AfterFixedText(double value) {
  char text[400];  // "%f" of the largest double needs 316 bytes
  std::snprintf(text, sizeof(text), "%f", value);
  return std::strtod(text, nullptr);
}

inline bool SameBits(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename Map>
bool SameEncoding(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !SameBits(ia->second, ib->second)) return false;
  }
  return true;
}

// Encodings of a fixed probe for comparisons; an encoder without statistics gives none.
struct Encodings {
  bool initialized = false;
  bm25::BM25::SparseVector<std::string> document;
  bm25::BM25::SparseVector<std::string> query;
  bm25::BM25::SparseVector<int64_t> int_document;
  bm25::BM25::SparseVector<int64_t> int_query;
};

inline Encodings Encode(const bm25::BM25& bm25, const std::vector<std::string>& tokens) {
  static const std::vector<int64_t> kIds{0, 1, 42, -7};
  Encodings out;
  try {
    out.document = bm25.encode_document(tokens);
    out.query = bm25.encode_query(tokens);
    out.int_document = bm25.encode_document(kIds);
    out.int_query = bm25.encode_query(kIds);
    out.initialized = true;
  } catch (const std::runtime_error&) {
    // "BM25 has not been initialized"
  }
  return out;
}

// True when the statistics are ones that training could have produced and the parameters are
// in their usual ranges: the weights are then finite.
inline bool SaneStatistics(const bm25::BM25& bm25) {
  if (bm25.doc_count() < 1 || !(bm25.doc_length_average() >= 1.0) ||
      !std::isfinite(bm25.doc_length_average()) || !(bm25.b() >= 0.0 && bm25.b() <= 1.0) ||
      !(bm25.k1() >= 0.0 && bm25.k1() <= 1e9)) {
    return false;
  }
  for (const auto& entry : bm25.doc_token_frequency()) {
    if (entry.second < 0) return false;
  }
  return true;
}

// Whether `call` throws, and what: the kind among load's exceptions and the message.
template <typename Call>
std::string Failure(const Call& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  }
  return "";
}

// Whether `failure` (as Failure writes it) is a number conversion of the parser.
inline bool ConversionFailure(const std::string& failure) {
  return failure == "invalid_argument: stol" || failure == "invalid_argument: stod" ||
         failure.rfind("out_of_range: ", 0) == 0;
}

// The state that unpickling hands to the encoder is checked like a model file: `text` as its
// model text fails exactly as load of the text failed (`load_failure`), or, when the parser
// reported anything (`reports`), with its first report; with the scalars of `loaded` itself the
// state restores it; with other scalars it is refused ("BM25 state: ...") unless training could
// leave them, and never when b or k1 is not finite. A restored encoder encodes, and its own
// state comes back exactly.
inline void CheckExactState(const std::string& text, const std::string& load_failure,
                            const std::vector<std::string>& reports, const bm25::BM25& loaded) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string text_failure = load_failure;
  if (!reports.empty() && !ConversionFailure(load_failure)) {
    text_failure = "invalid_argument: BM25 state: the model text is not what dumps writes (" +
                   reports.front() + ")";
  }
  const bm25::BM25::ExactState states[] = {
      {text, 0.25, 2.5, loaded.doc_length_average(), loaded.doc_length_total()},
      {text, 0.25, 2.5, 3.0, 7},
      {text, kNaN, -kInf, -0.0, std::numeric_limits<int64_t>::min()},
  };
  for (const bm25::BM25::ExactState& state : states) {
    bm25::BM25 restored(0.0, 0.0);
    const std::string failure = Failure([&] { restored = bm25::BM25::from_exact_state(state); });
    if (!text_failure.empty()) {
      Require(failure == text_failure, "unpickling and load fail differently");
      continue;
    }
    if (&state == &states[0]) {
      Require(failure.empty(), "the state of a loaded model is refused: " + failure);
    } else if (&state == &states[2]) {
      Require(!failure.empty(), "a state with a non-finite b was accepted");
    }
    if (!failure.empty()) {
      Require(failure.rfind("invalid_argument: BM25 state: ", 0) == 0,
              "a state was refused with an unexpected error: " + failure);
      continue;
    }
    Require(restored.frequency() == loaded.frequency() &&
                restored.doc_count() == loaded.doc_count() &&
                restored.doc_token_frequency() == loaded.doc_token_frequency(),
            "unpickled statistics differ from loaded ones");
    Require(SameBits(restored.b(), state.b) && SameBits(restored.k1(), state.k1) &&
                SameBits(restored.doc_length_average(), state.doc_length_average) &&
                restored.doc_length_total() == state.doc_length_total,
            "unpickled scalars differ from the state's");
    Encode(restored, {"a", "\x01never-seen"});
    const bm25::BM25::ExactState again = restored.exact_state();
    const bm25::BM25 twice = bm25::BM25::from_exact_state(again);
    const bm25::BM25::ExactState after = twice.exact_state();
    Require(after.model == again.model && SameBits(after.b, again.b) &&
                SameBits(after.k1, again.k1) &&
                SameBits(after.doc_length_average, again.doc_length_average) &&
                after.doc_length_total == again.doc_length_total,
            "an encoder's own state does not come back exactly");
  }
}

}  // namespace detail

// Loads `text` into a fresh encoder, collecting the parser's reports. Allowed failures:
// std::runtime_error (a missing or ill-kinded member, a value training could not produce),
// std::invalid_argument and std::out_of_range (number conversion). After a success: the
// statistics are ones training produces (with usual parameters every weight is finite, and in
// (0, 1] for queries with positive idfs); the encoder encodes without fault; a
// model with a non-finite parameter refuses to dump; any other dumps and loads back to the same
// statistics (parameters as "%f" keeps them), the same encodings when "%f" keeps the parameters
// exactly, and the same text when dumped again.
inline void CheckBm25Load(const std::string& text, const TempDir& dir) {
  using detail::Require;
  bm25::BM25 loaded(0.75, 1.2);
  std::vector<std::string> reports;
  const std::string failure = detail::Failure([&] { loaded.load(text, reports); });
  const bool ok = failure.empty();
  detail::CheckExactState(text, failure, reports, loaded);

  std::vector<std::string> probe;
  for (const auto& entry : loaded.doc_token_frequency()) {
    if (probe.size() == 8) break;
    probe.push_back(entry.first);
  }
  probe.push_back("\x01never-seen");
  const detail::Encodings before = detail::Encode(loaded, probe);  // also after a failed load
  if (!ok) return;

  // Load refuses every value that training could not have produced: with b in [0, 1] and k1 at
  // least 0, whatever loads encodes to finite weights.
  const bool usual =
      loaded.b() >= 0.0 && loaded.b() <= 1.0 && loaded.k1() >= 0.0 && loaded.k1() <= 1e9;
  if (usual && loaded.doc_count() >= 1) {
    Require(detail::SaneStatistics(loaded) && before.initialized,
            "a loaded model with usual parameters has statistics training cannot produce");
  }
  if (detail::SaneStatistics(loaded) && before.initialized) {
    for (const auto& entry : before.document) {
      Require(std::isfinite(entry.second) && entry.second >= 0.0 && entry.second <= 1.0,
              "document weight out of [0, 1] for sane statistics");
    }
    bool idf_positive = true;
    for (const std::string& token : probe) idf_positive = idf_positive && loaded.idf(token) > 0.0;
    // A document frequency never exceeds the document count: idf is always positive.
    Require(idf_positive || loaded.frequency() == bm25::BM25::Frequency::kOccurrences,
            "a documents-mode model gives an idf that is not positive");
    if (idf_positive) {
      for (const auto& entry : before.query) {
        Require(std::isfinite(entry.second) && entry.second > 0.0 && entry.second <= 1.0,
                "query weight out of (0, 1] with positive idfs");
      }
    }
  }

  const double scalars[] = {loaded.b(), loaded.k1(), loaded.doc_length_average()};
  const std::string path = dir.Path("model.json");
  for (const double v : scalars) {
    if (std::isfinite(v)) continue;
    // "%f" would write inf or nan, which no parser reads back: dump must refuse.
    bool refused = false;
    try {
      loaded.dump(path);
    } catch (const std::runtime_error&) {
      refused = true;
    }
    Require(refused, "a model with a non-finite parameter was dumped");
    return;
  }
  loaded.dump(path);
  const std::string dumped = detail::ReadFile(path);
  bm25::BM25 again(0.0, 0.0);
  try {
    again.load(dumped);
  } catch (const std::exception& e) {
    throw PropertyViolation(std::string("a dumped model does not load: ") + e.what());
  }
  Require(again.doc_count() == loaded.doc_count(), "doc_count changed by dump and load");
  Require(again.doc_token_frequency() == loaded.doc_token_frequency(),
          "token table changed by dump and load");
  Require(detail::SameBits(again.b(), detail::AfterFixedText(loaded.b())) &&
              detail::SameBits(again.k1(), detail::AfterFixedText(loaded.k1())) &&
              detail::SameBits(again.doc_length_average(),
                               detail::AfterFixedText(loaded.doc_length_average())),
          "parameters changed by dump and load beyond the six decimals of %f");
  bool exact = true;
  for (const double v : scalars) exact = exact && detail::AfterFixedText(v) == v;
  if (exact) {
    const detail::Encodings after = detail::Encode(again, probe);
    Require(after.initialized == before.initialized &&
                detail::SameEncoding(after.document, before.document) &&
                detail::SameEncoding(after.query, before.query) &&
                detail::SameEncoding(after.int_document, before.int_document) &&
                detail::SameEncoding(after.int_query, before.int_query),
            "encodings changed by dump and load");
  }
  again.dump(path);
  Require(detail::ReadFile(path) == dumped, "a loaded dump dumps to different text");
}

}  // namespace vevu::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_BM25_CHECKS_H_
