// The JSON value of the model file: one value of seven kinds, its accessors, and the escaping of
// its strings' bytes (json_escape). Reading text into a value is parse.h's, writing one
// write.h's; include json.h, which brings all three (the value's Load and dump are defined
// there).
//
//   json::JSON root;
//   root["_b"] = 0.75;                          // the key subscript inserts on a miss
//   bool ok = false;
//   const double b = root["_b"].AsFloat(ok);
#ifndef VEVUVUVIRIV_NATIVE_JSON_VALUE_H_
#define VEVUVUVIRIV_NATIVE_JSON_VALUE_H_

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <deque>        // Array storage
#include <map>          // Object storage, ordered by key
#include <string>       // String storage
#include <type_traits>  // overload selection for plain-value assignment
#include <utility>      // std::swap

namespace vevu::json {

class JSON;
struct ParseOptions;
JSON Object();
JSON Array();
std::string json_escape(const std::string& text);

// One JSON value of one of seven kinds. Owns its map, queue or string exclusively and every
// value below it; copies are deep, moves leave the source Null. Const operations may run
// concurrently on one value; the key subscript inserts on a miss and is a mutation.
class JSON {
 public:
  enum class Kind : std::int32_t { Null, Object, Array, String, Float, Integer, Boolean };

  using ObjectMap = std::map<std::string, JSON>;
  using ArrayQueue = std::deque<JSON>;
  class EntryRange;

  JSON() noexcept { payload.integer = 0; }

  JSON(const JSON& other) : kind(other.kind) {
    switch (other.kind) {
      case Kind::Object:
        payload.map = new ObjectMap(*other.payload.map);
        break;
      case Kind::Array:
        payload.list = new ArrayQueue(*other.payload.list);
        break;
      case Kind::String:
        payload.string = new std::string(*other.payload.string);
        break;
      default:
        payload = other.payload;
        break;
    }
  }

  JSON(JSON&& other) noexcept : payload(other.payload), kind(other.kind) {
    other.payload.integer = 0;
    other.kind = Kind::Null;
  }

  // Copies first, then replaces: safe when `other` is this value or lives inside it.
  JSON& operator=(const JSON& other) {
    JSON copy(other);
    Swap(copy);
    return *this;
  }

  // Detaches the source before freeing the old payload: safe when `other` is this value or
  // lives inside it.
  JSON& operator=(JSON&& other) noexcept {
    Payload taken = other.payload;
    Kind taken_kind = other.kind;
    other.payload.integer = 0;
    other.kind = Kind::Null;
    Free();
    payload = taken;
    kind = taken_kind;
    return *this;
  }

  ~JSON() { Free(); }

  JSON& operator=(bool value) {
    SwitchKind(Kind::Boolean);
    payload.boolean = value;
    return *this;
  }

  // Any integer type, widened (sign-extended for signed types) to 64 bits.
  template <typename T,
            std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value, int> = 0>
  JSON& operator=(T value) {
    SwitchKind(Kind::Integer);
    payload.integer = static_cast<std::int64_t>(value);
    return *this;
  }

  template <typename T, std::enable_if_t<std::is_floating_point<T>::value, int> = 0>
  JSON& operator=(T value) {
    SwitchKind(Kind::Float);
    payload.number = static_cast<double>(value);
    return *this;
  }

  JSON& operator=(const std::string& value) {
    SwitchKind(Kind::String);
    *payload.string = value;
    return *this;
  }

  // Without this a string literal would convert to bool.
  JSON& operator=(const char* value) { return *this = std::string(value); }

  // Makes this value an Object (discarding any other kind) and returns the member under `key`,
  // inserting a Null member when there is none.
  JSON& operator[](const std::string& key) {
    SwitchKind(Kind::Object);
    return (*payload.map)[key];
  }

  // Makes this value an Array (discarding any other kind), grows it with Null elements until
  // `index` is valid and returns that element. Never shrinks the array.
  JSON& operator[](std::uint32_t index) {
    SwitchKind(Kind::Array);
    ArrayQueue& list = *payload.list;
    if (list.size() <= index) list.resize(static_cast<std::size_t>(index) + 1);
    return list[index];
  }

  Kind GetKind() const noexcept { return kind; }

  // Returns the (key, value) pairs of an Object in ascending byte-wise key order; empty for any
  // other kind. Valid until this value is changed.
  EntryRange Entries() const;

  // Returns the integer and sets `ok` for kind Integer; otherwise 0 and `ok` false.
  std::int64_t AsInteger(bool& ok) const noexcept {
    ok = kind == Kind::Integer;
    return ok ? payload.integer : 0;
  }

  // Returns the double and sets `ok` for kind Float; otherwise 0.0 and `ok` false. No Integer
  // to Float conversion takes place.
  double AsFloat(bool& ok) const noexcept {
    ok = kind == Kind::Float;
    return ok ? payload.number : 0.0;
  }

  // Returns json_escape of the stored bytes and sets `ok` for kind String; otherwise the empty
  // string and `ok` false.
  std::string AsString(bool& ok) const {
    ok = kind == Kind::String;
    return ok ? json_escape(*payload.string) : std::string();
  }

  // Returns the text of this value; object members are indented by `tab` repeated `depth` times.
  std::string dump(int depth = 1, std::string tab = "  ") const;
  // Appends the text dump(depth, tab) returns to `out`.
  void AppendTo(std::string& out, int depth, const std::string& tab) const;

  // Parses the first value of `text`; whatever follows it is ignored. Syntax problems are
  // reported on std::cerr and yield fallback values. Throws std::invalid_argument or
  // std::out_of_range ("stol" or "stod") when a number cannot be converted.
  static JSON Load(const std::string& text);
  // The same with `options` (see ParseOptions); Load(text) is Load(text, ParseOptions()).
  static JSON Load(const std::string& text, const ParseOptions& options);

 private:
  union Payload {
    ObjectMap* map;
    ArrayQueue* list;
    std::string* string;
    double number;
    std::int64_t integer;
    bool boolean;
  };

  void Swap(JSON& other) noexcept {
    std::swap(payload, other.payload);
    std::swap(kind, other.kind);
  }

  // Frees the payload by kind and leaves a Null value.
  void Free() noexcept {
    switch (kind) {
      case Kind::Object:
        delete payload.map;
        break;
      case Kind::Array:
        delete payload.list;
        break;
      case Kind::String:
        delete payload.string;
        break;
      default:
        break;
    }
    payload.integer = 0;
    kind = Kind::Null;
  }

  // Keeps the payload when the kind already matches; otherwise replaces it with a fresh, empty
  // one of the target kind (zero for scalars).
  void SwitchKind(Kind target) {
    if (kind == target) return;
    Payload fresh;
    fresh.integer = 0;
    switch (target) {
      case Kind::Object:
        fresh.map = new ObjectMap();
        break;
      case Kind::Array:
        fresh.list = new ArrayQueue();
        break;
      case Kind::String:
        fresh.string = new std::string();
        break;
      default:
        break;
    }
    Free();
    payload = fresh;
    kind = target;
  }

  friend JSON Object();
  friend JSON Array();

  Payload payload;
  Kind kind = Kind::Null;
};

// Iterable view over the members of an Object value; borrows the value's map.
class JSON::EntryRange {
 public:
  using const_iterator = ObjectMap::const_iterator;

  explicit EntryRange(const ObjectMap* map) noexcept : map_(map) {}
  const_iterator begin() const { return map_ ? map_->begin() : const_iterator(); }
  const_iterator end() const { return map_ ? map_->end() : const_iterator(); }
  bool empty() const { return map_ == nullptr || map_->empty(); }

 private:
  const ObjectMap* map_;
};

inline JSON::EntryRange JSON::Entries() const {
  return EntryRange(kind == Kind::Object ? payload.map : nullptr);
}

// Returns a new, empty Object.
inline JSON Object() {
  JSON value;
  value.SwitchKind(JSON::Kind::Object);
  return value;
}

// Returns a new, empty Array.
inline JSON Array() {
  JSON value;
  value.SwitchKind(JSON::Kind::Array);
  return value;
}

// Returns `text` with backspace, tab, line feed, form feed, carriage return, quote and backslash
// written as two-byte escapes; every other byte is copied unchanged.
inline std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

}  // namespace vevu::json

#endif  // VEVUVUVIRIV_NATIVE_JSON_VALUE_H_
