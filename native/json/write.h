// The writer of JSON values: JSON::dump and operator<<, one member per line, integers as "%ld"
// and floats as "%f" (six decimals), strings and keys as json_escape leaves them.
//
//   std::cout << root;  // {\n  "_b" : 0.750000,\n  "_doc_count" : 2\n}
//
// Stateless: const calls on one value may run concurrently. Allocation failures throw.
#ifndef VEVUVUVIRIV_NATIVE_JSON_WRITE_H_
#define VEVUVUVIRIV_NATIVE_JSON_WRITE_H_

#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t
#include <cstdio>   // std::snprintf for "%ld" and "%f"
#include <ostream>  // operator<<
#include <string>   // the text written

#include "native/json/value.h"

namespace vevu::json {

namespace detail {

// Returns `value` as "%ld" prints it.
inline std::string FormatInteger(std::int64_t value) {
  static_assert(sizeof(long) == sizeof(std::int64_t), "\"%ld\" must print 64 bits");
  char buffer[32];
  const int length = std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(value));
  return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Returns `value` as "%f" prints it: fixed notation, six decimals (up to 317 bytes).
inline std::string FormatFloat(double value) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
  if (length < 0) return std::string();
  const auto size = static_cast<std::size_t>(length);
  if (size < sizeof buffer) return std::string(buffer, size);
  std::string out(size + 1, '\0');
  std::snprintf(&out[0], out.size(), "%f", value);
  out.resize(size);
  return out;
}

}  // namespace detail

inline std::string JSON::dump(int depth, std::string tab) const {
  std::string indent;
  for (int i = 0; i < depth; ++i) indent += tab;
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return payload.boolean ? "true" : "false";
    case Kind::Integer:
      return detail::FormatInteger(payload.integer);
    case Kind::Float:
      return detail::FormatFloat(payload.number);
    case Kind::String:
      return "\"" + json_escape(*payload.string) + "\"";
    case Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const JSON& element : *payload.list) {
        if (!first) out += ", ";
        first = false;
        out += element.dump(depth + 1, tab);
      }
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{\n";
      bool first = true;
      for (const auto& member : *payload.map) {
        if (!first) out += ",\n";
        first = false;
        out += indent;
        out += '"';
        out += member.first;
        out += "\" : ";
        out += member.second.dump(depth + 1, tab);
      }
      indent.erase(0, 2);
      return out + "\n" + indent + "}";
    }
  }
  return std::string();
}

// Inserts the text of `value` at depth 1 with a two-space indent, in one insertion, without a
// trailing line feed or flush.
inline std::ostream& operator<<(std::ostream& out, const JSON& value) {
  return out << value.dump(1, "  ");
}

}  // namespace vevu::json

#endif  // VEVUVUVIRIV_NATIVE_JSON_WRITE_H_
