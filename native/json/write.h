// The writer of JSON values: JSON::dump and operator<<, one member per line, integers as "%ld"
// and floats as "%f" (six decimals), strings and keys as json_escape leaves them. ObjectWriter
// writes an object in the same layout from members a caller holds elsewhere (already escaped,
// in key order), without building a JSON value of them.
//
//   std::cout << root;  // {\n  "_b" : 0.750000,\n  "_doc_count" : 2\n}
//
//   std::string text;
//   json::ObjectWriter object(text, 1, "  ");
//   json::AppendFloat(object.Member("_b"), 0.75);
//   object.Close();     // text == "{\n  \"_b\" : 0.750000\n}"
//
// Stateless apart from an ObjectWriter's own text: const calls on one value may run
// concurrently. Allocation failures throw.
#ifndef VEVUVUVIRIV_NATIVE_JSON_WRITE_H_
#define VEVUVUVIRIV_NATIVE_JSON_WRITE_H_

#include <charconv>     // std::to_chars: the digits "%ld" prints, without its locale work
#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <cstdio>       // std::snprintf for "%f"
#include <ostream>      // operator<<
#include <string>       // the text written
#include <string_view>  // keys and indents

#include "native/json/value.h"

namespace vevu::json {

// Appends `value` as "%ld" prints it (to_chars writes the same digits and sign).
inline void AppendInteger(std::string& out, std::int64_t value) {
  char buffer[24];  // 19 digits and a sign
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Appends `value` as "%f" prints it: fixed notation, six decimals (up to 317 bytes).
inline void AppendFloat(std::string& out, double value) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
  if (length < 0) return;
  const auto size = static_cast<std::size_t>(length);
  if (size < sizeof buffer) {
    out.append(buffer, size);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + size + 1);
  std::snprintf(&out[at], size + 1, "%f", value);
  out.resize(at + size);
}

// Writes one Object into `out` as JSON::dump lays it out at `depth`: "{", then each member on
// its own line, indented by `tab` repeated `depth` times, as "\"key\" : value" with a comma
// between members, then a line feed, the indent less its first two characters and "}". The
// caller writes the members in ascending byte-wise key order with keys already escaped, and
// each value right after its Member call; Close ends the object.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth, std::string_view tab) : out_(out) {
    for (int i = 0; i < depth; ++i) indent_ += tab;
    out_ += "{\n";
  }

  // Starts the member `key` and returns the text its value is to be appended to.
  std::string& Member(std::string_view key) {
    if (!first_) out_ += ",\n";
    first_ = false;
    out_ += indent_;
    out_ += '"';
    out_ += key;
    out_ += "\" : ";
    return out_;
  }

  void Close() {
    indent_.erase(0, 2);
    out_ += '\n';
    out_ += indent_;
    out_ += '}';
  }

 private:
  std::string& out_;
  std::string indent_;
  bool first_ = true;
};

inline void JSON::AppendTo(std::string& out, int depth, const std::string& tab) const {
  switch (kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Boolean:
      out += payload.boolean ? "true" : "false";
      return;
    case Kind::Integer:
      AppendInteger(out, payload.integer);
      return;
    case Kind::Float:
      AppendFloat(out, payload.number);
      return;
    case Kind::String:
      out += '"';
      out += json_escape(*payload.string);
      out += '"';
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const JSON& element : *payload.list) {
        if (!first) out += ", ";
        first = false;
        element.AppendTo(out, depth + 1, tab);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      ObjectWriter object(out, depth, tab);
      for (const auto& member : *payload.map) {
        member.second.AppendTo(object.Member(member.first), depth + 1, tab);
      }
      object.Close();
      return;
    }
  }
}

inline std::string JSON::dump(int depth, std::string tab) const {
  std::string out;
  AppendTo(out, depth, tab);
  return out;
}

// Inserts the text of `value` at depth 1 with a two-space indent, in one insertion, without a
// trailing line feed or flush.
inline std::ostream& operator<<(std::ostream& out, const JSON& value) {
  return out << value.dump(1, "  ");
}

}  // namespace vevu::json

#endif  // VEVUVUVIRIV_NATIVE_JSON_WRITE_H_
