// The JSON library: value model, escaping, writer layout, parser rules, messages and offsets.
#include "native/json/json.h"

#include <gtest/gtest.h>

#include <cmath>      // NaN and infinities for the writer
#include <cstdint>    // int64_t limits
#include <limits>     // numeric limits
#include <sstream>    // the writer's stream output
#include <stdexcept>  // conversion exceptions
#include <string>
#include <type_traits>  // layout checks
#include <vector>

#include "tests/cpp/stderr_capture.h"

namespace vevu::json {
namespace {

using Kind = JSON::Kind;

// Checked at compile time, so a wider payload or an extra member fails the build: 8 bytes of
// payload plus 4 of kind round up to 16 under 8-byte alignment.
static_assert(sizeof(JSON) == 16, "payload (8 bytes) and kind (4 bytes), padded");
// Standard containers such as std::vector move their elements on growth only when the move is
// noexcept and copy them otherwise, so without these guarantees every reallocation of a vector of
// values would make deep copies.
static_assert(std::is_nothrow_move_constructible<JSON>::value, "moves never allocate");
static_assert(std::is_nothrow_move_assignable<JSON>::value, "moves never allocate");

// Shows control and zero bytes so that a failing case prints readably.
std::string Visible(const std::string& text) {
  std::string out;
  // Each byte is read as unsigned char, so bytes 0x80 and above stay out of the control-byte
  // branch and UTF-8 text passes through as it is.
  for (unsigned char c : text) {
    // A newline becomes a backslash and n, which is how the expected dumps spell their line
    // breaks.
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      // Example: byte 0x1f gives "\x1f", as 0x1f >> 4 is 1 and 0x1f & 15 is 15, which pick '1' and
      // 'f' from the table; a zero byte gives "\x00".
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Collects member names in the order Entries yields them, which the tests below show is byte
// order; a value that is not an object gives an empty list.
std::vector<std::string> Keys(const JSON& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.Entries()) keys.push_back(member.first);
  return keys;
}

// Returns the text that `JSON::Load` gives for `text` and the messages it wrote.
std::pair<std::string, std::string> LoadAndDump(const std::string& text) {
  // The capture is made before the parse so it collects every message Load writes, and it is still
  // alive when Text is read in the return statement.
  testing::StderrCapture capture;
  JSON value = JSON::Load(text);
  // Depth 1 with a two-space tab is the layout that ParseCase::dump uses, so RunParseCases can
  // compare the two.
  return {value.dump(1, "  "), capture.Text()};
}

// ---------------------------------------------------------------------------------------------
// Value model

TEST(JsonValueTest, DefaultIsNullAndPlainAssignmentsPickTheKind) {
  JSON value;
  EXPECT_EQ(value.GetKind(), Kind::Null);
  EXPECT_EQ(value.dump(), "null");

  // ok starts false so that each true below proves the accessor set it.
  bool ok = false;
  value = -1;  // a 32-bit int is sign-extended
  EXPECT_EQ(value.GetKind(), Kind::Integer);
  EXPECT_EQ(value.AsInteger(ok), -1);
  EXPECT_TRUE(ok);
  // 2147483648 is one past the largest 32-bit int, so reading it back whole shows the integer
  // payload keeps 64 bits.
  value = int64_t{2147483648};
  EXPECT_EQ(value.AsInteger(ok), 2147483648);
  // An unsigned char becomes the integer 200, neither a character nor a negative number.
  value = static_cast<unsigned char>(200);
  EXPECT_EQ(value.AsInteger(ok), 200);
  // A float becomes a Float holding the double 2.5, and because 2.5 is exact in binary the
  // comparison can test equality.
  value = 2.5f;
  EXPECT_EQ(value.GetKind(), Kind::Float);
  EXPECT_EQ(value.AsFloat(ok), 2.5);
  value = true;
  EXPECT_EQ(value.GetKind(), Kind::Boolean);
  EXPECT_EQ(value.dump(), "true");
  // A string literal must become String, not the Boolean that a pointer-to-bool conversion could
  // otherwise pick.
  value = "text";
  EXPECT_EQ(value.GetKind(), Kind::String);
  value = std::string("a\"b");
  // The dump escapes the stored quote, so a"b is written as "a\"b".
  EXPECT_EQ(value.dump(), "\"a\\\"b\"");
  // Assigning a default value resets the kind to Null.
  value = JSON();
  EXPECT_EQ(value.GetKind(), Kind::Null);
}

TEST(JsonValueTest, AccessorsConvertNothingBetweenKinds) {
  JSON integer;
  integer = 1;
  JSON floating;
  floating = 1.0;
  JSON string;
  string = std::string("tab\there\\");
  const JSON null;

  // ok starts true so that each false below proves the accessor cleared it.
  bool ok = true;
  // An integer is not widened: AsFloat gives 0.0 and clears ok.
  EXPECT_EQ(integer.AsFloat(ok), 0.0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(floating.AsFloat(ok), 1.0);
  EXPECT_TRUE(ok);
  // A float is not truncated either: AsInteger gives 0 and clears ok.
  EXPECT_EQ(floating.AsInteger(ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(string.AsString(ok), "tab\\there\\\\");  // escaped form, not the raw bytes
  EXPECT_TRUE(ok);
  // An integer gives no digit text, only an empty string.
  EXPECT_EQ(integer.AsString(ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(null.AsInteger(ok), 0);
  EXPECT_FALSE(ok);
}

TEST(JsonValueTest, KeySubscriptTurnsAnyKindIntoAnObjectAndInsertsOnMiss) {
  // Four values: one left null, then an array, a string and an integer, so the key subscript is
  // tried on each kind.
  std::vector<JSON> values(4);
  values[1][0u] = 5;  // an array
  values[2] = std::string("s");
  values[3] = 7;
  for (JSON& value : values) {
    // The key subscript throws away whatever the value held and leaves an object with one null
    // member named k.
    EXPECT_EQ(value["k"].GetKind(), Kind::Null);
    EXPECT_EQ(value.dump(1, "  "), "{\n  \"k\" : null\n}");
  }

  JSON object = Object();
  object["a"] = 1;
  object["b"] = 2;
  object["c"] = 3;
  bool ok = true;
  // Reading a missing key through the subscript still inserts a Null member, which then shows up
  // in Keys.
  EXPECT_EQ(object["missing"].AsInteger(ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Keys(object), (std::vector<std::string>{"a", "b", "c", "missing"}));
  // The member "a" is found again, so the count stays at four.
  object["a"] = 9;  // an existing member is reused
  EXPECT_EQ(Keys(object).size(), 4u);
}

TEST(JsonValueTest, IndexSubscriptGrowsWithNullAndNeverShrinks) {
  JSON value;
  // Index 3 on a null value makes an array of four: three new nulls and the 4 written at the end.
  value[3u] = 4;
  EXPECT_EQ(value.GetKind(), Kind::Array);
  EXPECT_EQ(value.dump(), "[null, null, null, 4]");
  // Writing inside the current size keeps the length at four.
  value[1u] = true;
  EXPECT_EQ(value.dump(), "[null, true, null, 4]");

  JSON object = Object();
  object["a"] = 1;
  // The index subscript also replaces an object by an array, dropping member "a", even with
  // nothing assigned.
  object[0u];
  EXPECT_EQ(object.dump(), "[null]");
}

TEST(JsonValueTest, EntriesAreInByteOrderAndEmptyForOtherKinds) {
  JSON object;
  for (const char* key : {"b", "a", "_k", "\x80", "Z"}) object[key] = 1;
  // Order is by unsigned byte: 'Z' 0x5a, '_' 0x5f, 'a' 0x61, 'b' 0x62, then 0x80 last, which a
  // signed comparison would have put first.
  EXPECT_EQ(Keys(object), (std::vector<std::string>{"Z", "_k", "a", "b", "\x80"}));

  // The third element stays null, so a string, an array and a null are all checked.
  std::vector<JSON> others(3);
  others[0] = "abc";
  others[1][0u] = 1;
  for (const JSON& other : others) {
    EXPECT_TRUE(other.Entries().empty()) << other.dump();
    // Both empty() and begin() == end() are checked, so the entries of a non-object must form an
    // empty range.
    EXPECT_EQ(other.Entries().begin(), other.Entries().end()) << other.dump();
  }
}

TEST(JsonValueTest, CopiesAreDeepAndMovesLeaveNull) {
  JSON original;
  original["list"][0u] = std::string("x");
  original["list"][1u]["deep"] = 1.5;
  JSON copy(original);
  copy["list"][1u]["deep"] = 2;
  copy["new"] = true;
  // The original still holds 1.5 and has no "new" member, so the copy shares no children; dump(0,
  // "") writes no indentation.
  EXPECT_EQ(original.dump(0, ""), "{\n\"list\" : [\"x\", {\n\"deep\" : 1.500000\n}]\n}");

  JSON assigned;
  assigned = 3;
  // Copy-assignment over an integer replaces that payload with the whole object.
  assigned = original;
  EXPECT_EQ(assigned.dump(), original.dump());

  JSON moved(std::move(assigned));
  // A move leaves the source Null rather than in an unspecified state, and the next lines show it
  // can be filled again.
  EXPECT_EQ(assigned.GetKind(), Kind::Null);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.dump(), "null");
  assigned["reusable"] = 1;
  EXPECT_EQ(Keys(assigned), std::vector<std::string>{"reusable"});

  JSON target;
  target = std::string("old");
  // Move-assignment over a string payload also leaves the source Null.
  target = std::move(moved);
  EXPECT_EQ(moved.GetKind(), Kind::Null);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.dump(), original.dump());
}

TEST(JsonValueTest, AssigningAValueToItselfOrToItsOwnMemberIsSafe) {
  JSON value;
  value["a"][0u] = std::string("x");
  const std::string text = value.dump();

  JSON& self = value;
  // A self copy-assignment keeps the content unchanged.
  value = self;
  EXPECT_EQ(value.dump(), text);
  // A self move-assignment must also keep the content instead of emptying it.
  value = std::move(self);
  EXPECT_EQ(value.dump(), text);

  JSON parent;
  parent["child"]["leaf"] = 1;
  parent = parent["child"];  // the source dies with the old payload
  // The child's content survives, so the copy of the source must be taken before the old payload
  // is freed.
  EXPECT_EQ(parent.dump(0, ""), "{\n\"leaf\" : 1\n}");
  parent = std::move(parent["leaf"]);
  // The same holds for a move out of a member: the result is the integer 1.
  EXPECT_EQ(parent.dump(), "1");

  JSON holder;
  holder["x"] = 1;
  holder["x"] = holder;  // a copy of the parent into its own member
  // The inner copy holds x = 1 from before the assignment, so the copy is taken before the member
  // is overwritten.
  EXPECT_EQ(holder.dump(0, ""), "{\n\"x\" : {\n\"x\" : 1\n}\n}");
}

// ---------------------------------------------------------------------------------------------
// Escaping and writing

TEST(JsonWriterTest, EscapeChangesOnlySevenBytes) {
  std::string all;
  // Every byte value from 0 to 255, zero and those above 0x7f included.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string expected;
  for (int c = 0; c < 256; ++c) {
    switch (c) {
      case 0x08:
        expected += "\\b";
        break;
      case 0x09:
        expected += "\\t";
        break;
      case 0x0a:
        expected += "\\n";
        break;
      case 0x0c:
        expected += "\\f";
        break;
      case 0x0d:
        expected += "\\r";
        break;
      case 0x22:
        expected += "\\\"";
        break;
      case 0x5c:
        expected += "\\\\";
        break;
      default:
        expected += static_cast<char>(c);
    }
  }
  EXPECT_EQ(json_escape(all), expected);
  EXPECT_EQ(json_escape(""), "");
  // A slash is not escaped, and multi-byte UTF-8 passes through unchanged.
  EXPECT_EQ(json_escape("a/\xe4\xb8\xad"), "a/\xe4\xb8\xad");
}

TEST(JsonWriterTest, ScalarTexts) {
  const struct {
    double value;
    std::string expected;
  } floats[] = {
      {0.75, "0.750000"},
      {1.2, "1.200000"},
      {2.0, "2.000000"},
      {-0.5, "-0.500000"},
      {-0.0, "-0.000000"},
      {0.0000004, "0.000000"},
      {0.0000006, "0.000001"},
      {3.3333333, "3.333333"},
      {1e20, "100000000000000000000.000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Floats are written in fixed notation with six decimals, as printf %f does: 0.0000004 rounds
  // down to 0.000000, 0.0000006 up to 0.000001, and 1e20 is written out in full.
  for (const auto& c : floats) {
    JSON value;
    value = c.value;
    EXPECT_EQ(value.dump(), c.expected) << c.value;
  }
  JSON value;
  value = std::nan("");
  // The sign printed for NaN varies between C libraries, so either spelling is accepted.
  EXPECT_TRUE(value.dump() == "nan" || value.dump() == "-nan") << value.dump();
  value = 1e300;  // longer than any fixed buffer
  // 1e300 has 301 digits before the point, plus the point and six decimals, giving 308 characters.
  EXPECT_EQ(value.dump().size(), 301u + 7u);
  // Only the first digits are checked, since the later ones come from the nearest double to 1e300
  // rather than from the decimal literal.
  EXPECT_EQ(value.dump().substr(0, 4), "1000");

  const struct {
    int64_t value;
    std::string expected;
  } integers[] = {{-42, "-42"},
                  {0, "0"},
                  {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
                  {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
  for (const auto& c : integers) {
    // The int64 extremes are written as full decimals, the minimum with its minus sign.
    value = c.value;
    EXPECT_EQ(value.dump(), c.expected) << c.value;
  }

  value = std::string("\n\t\"\\");
  EXPECT_EQ(value.dump(), "\"\\n\\t\\\"\\\\\"");
  // A control byte such as 0x01 is written raw between the quotes, as json_escape leaves it.
  value = std::string("\x01/\xc3\xa9");
  EXPECT_EQ(value.dump(), "\"\x01/\xc3\xa9\"");
  value = false;
  EXPECT_EQ(value.dump(), "false");
  // An empty array is written as [] on one line, unlike an empty object.
  EXPECT_EQ(Array().dump(), "[]");
}

TEST(JsonWriterTest, ObjectLayoutFollowsDepthAndTab) {
  JSON one;
  one["a"] = 1;
  JSON nulls;
  // Members made only by the subscript are null; b is added first but a is written first, by key
  // order.
  nulls["b"];
  nulls["a"];
  JSON nested;
  nested["o"]["x"] = 1;
  const JSON empty = Object();
  const struct {
    const JSON* value;
    int depth;
    std::string tab;
    std::string expected;
  } cases[] = {
      {&one, 0, "  ", "{\n\"a\" : 1\n}"},
      {&one, 1, "  ", "{\n  \"a\" : 1\n}"},
      {&one, 2, "  ", "{\n    \"a\" : 1\n  }"},
      {&one, -3, "  ", "{\n\"a\" : 1\n}"},
      {&one, 1, "\t", "{\n\t\"a\" : 1\n}"},
      {&one, 2, "\t", "{\n\t\t\"a\" : 1\n}"},  // shortening removes two bytes, not one tab
      {&one, 3, "\t", "{\n\t\t\t\"a\" : 1\n\t}"},
      {&one, 1, "", "{\n\"a\" : 1\n}"},
      {&one, 1, "----", "{\n----\"a\" : 1\n--}"},
      {&nulls, 1, "  ", "{\n  \"a\" : null,\n  \"b\" : null\n}"},
      {&nested, 1, "  ", "{\n  \"o\" : {\n    \"x\" : 1\n  }\n}"},
      {&empty, 1, "  ", "{\n\n}"},
      {&empty, 2, "  ", "{\n\n  }"},
  };
  // Rules read from the table: members are indented depth times the tab, a negative depth counts
  // as zero, and the closing brace gets the member indent minus two bytes, so "----" at depth 1
  // gives "--" and "\t\t" at depth 2 gives nothing; an empty object still writes an empty line
  // between its braces.
  for (const auto& c : cases) {
    EXPECT_EQ(c.value->dump(c.depth, c.tab), c.expected)
        << "depth " << c.depth << " tab '" << Visible(c.tab) << "'";
  }
}

TEST(JsonWriterTest, StreamOperatorWritesTheWorkedExample) {
  JSON root;
  JSON& list = root["list"];
  list[0u] = 1;
  list[1u] = 2.5;
  list[2u] = std::string("x\"y");
  list[3u] = JSON();
  list[4u] = false;
  list[5u]["k"] = Array();
  root["name"] = std::string("tab\there");
  root["sub"] = Object();

  std::ostringstream out;
  // The stream operator gives the default dump layout, depth 1 with a two-space tab; array items
  // share one line, and the object inside the list indents its members six spaces and its closing
  // brace four.
  out << root;
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"list\" : [1, 2.500000, \"x\\\"y\", null, false, {\n"
            "      \"k\" : []\n"
            "    }],\n"
            "  \"name\" : \"tab\\there\",\n"
            "  \"sub\" : {\n"
            "\n"
            "  }\n"
            "}");

  // Keys are written as stored, without escaping.
  JSON raw;
  raw["a\"b"] = 1;
  EXPECT_EQ(raw.dump(), "{\n  \"a\"b\" : 1\n}");
}

// ---------------------------------------------------------------------------------------------
// Parser

struct ParseCase {
  // The whole input; each case parses it from offset 0.
  std::string text;
  std::string dump;      // the result written at depth 1 with a two-space tab
  std::string messages;  // everything written to std::cerr
  size_t offset;         // where parse_next leaves the offset
};

void RunParseCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    // Each case starts at offset 0 with a fresh ParseState, so nothing from an earlier case
    // carries over.
    size_t offset = 0;
    detail::ParseState state;
    std::string dumped;
    std::string messages;
    {
      testing::StderrCapture capture;
      JSON value = detail::parse_next(c.text, offset, state);
      dumped = value.dump(1, "  ");
      messages = capture.Text();
    }
    // Both sides pass through Visible, so a mismatch prints control and zero bytes readably.
    EXPECT_EQ(Visible(dumped), Visible(c.dump)) << "text: " << Visible(c.text);
    EXPECT_EQ(Visible(messages), Visible(c.messages)) << "text: " << Visible(c.text);
    EXPECT_EQ(offset, c.offset) << "text: " << Visible(c.text);
    // JSON::Load on the same text must give the same value as parse_next; only its dump is
    // compared, not its messages or offset.
    EXPECT_EQ(LoadAndDump(c.text).first, dumped) << "text: " << Visible(c.text);
  }
}

// One zero byte, built with a count because the literal "\0" would read as an empty C string;
// messages at the end of a text quote this byte.
const std::string kZero(1, '\0');

TEST(JsonParserTest, ValuesAndLayout) {
  // Offsets show what is consumed: leading whitespace including \v and \f is skipped (six bytes
  // plus "[1]" gives 9), text after a complete value is left alone, a repeated key keeps its last
  // value, and a null key is stored as the empty key.
  RunParseCases({
      {"{}", "{\n\n}", "", 2},
      {"{ }", "{\n\n}", "", 3},
      {"[]", "[]", "", 2},
      {"[ ]", "[]", "", 3},
      {"  {} trailing", "{\n\n}", "", 4},
      {" \t\n\v\f\r[1]", "[1]", "", 9},
      {"null", "null", "", 4},
      {"trueX", "true", "", 4},
      {"false,", "false", "", 5},
      {"\"x\" rest", "\"x\"", "", 3},
      {"5 ", "5", "", 1},
      {"[1, -2.5, true, null, \"s\", [], {}]", "[1, -2.500000, true, null, \"s\", [], {\n\n  }]",
       "", 34},
      {"{\"a\": 1, \"a\": 2}", "{\n  \"a\" : 2\n}", "", 16},
      {"{null: 2}", "{\n  \"\" : 2\n}", "", 9},
      {"{\"b\":{\"c\":[{}]},\"a\":0}",
       "{\n  \"a\" : 0,\n  \"b\" : {\n    \"c\" : [{\n\n      }]\n  }\n}", "", 22},
  });
}

TEST(JsonParserTest, Numbers) {
  // A number may have leading zeros or start with "-."; "[1-2]" and "[1.2.3]" keep only the first
  // number with no message; a bad byte after a number makes that element null and parsing goes on;
  // "." or "+" cannot start a value, which empties the array.
  RunParseCases({
      {"[007]", "[7]", "", 5},
      {"[1-2]", "[1]", "", 5},
      {"[1.2.3]", "[1.200000]", "", 7},
      {"[-0]", "[0]", "", 4},
      {"[2.0]", "[2.000000]", "", 5},
      {"[-.5]", "[-0.500000]", "", 5},
      {"[9223372036854775807]", "[9223372036854775807]", "", 21},
      {"[-9223372036854775808]", "[-9223372036854775808]", "", 22},
      {"[1e2]", "[100.000000]", "", 5},
      {"[1e+2]", "[100.000000]", "", 6},
      {"[1E-2]", "[0.010000]", "", 6},
      {"[2.5e1]", "[25.000000]", "", 7},
      {"[1e400]", "[inf]", "", 7},
      {"[1 ,2\t]", "[1, 2]", "", 7},
      {"{\"a\": 3}", "{\n  \"a\" : 3\n}", "", 8},
      {"[1x, 2]", "[null, 2]", "ERROR: Number: unexpected character 'x'\n", 7},
      {"{\"a\": 1x, \"b\": 2}", "{\n  \"a\" : null,\n  \"b\" : 2\n}",
       "ERROR: Number: unexpected character 'x'\n", 17},
      {"[1e2x, 3]", "[null, 3]", "ERROR: Number: Expected a number for exponent, found 'x'\n", 9},
      {"[1e+x]", "[null]", "ERROR: Number: Expected a number for exponent, found 'x'\n", 6},
      {"{1: 2}", "{\n\n}",
       "ERROR: Number: unexpected character ':'\nError: Object: Expected colon, found '2'\n", 4},
      {"[.5]", "[]",
       "ERROR: Parse: Unknown starting character '.'\nERROR: Array: Expected ',' or ']', found "
       "'.'\n",
       1},
      {"[+1]", "[]",
       "ERROR: Parse: Unknown starting character '+'\nERROR: Array: Expected ',' or ']', found "
       "'+'\n",
       1},
  });
}

TEST(JsonParserTest, SyntaxErrorsReportAndFallBack) {
  // An empty or blank text gives null and quotes the zero byte; a trailing comma in an array adds
  // a null element, a missing comma empties an array but keeps an object's earlier members, true
  // and false quote up to five bytes and null four, fewer when the text ends, and a failed literal
  // leaves the offset where it began.
  RunParseCases({
      {"", "null", "ERROR: Parse: Unknown starting character '" + kZero + "'\n", 0},
      {"  \n ", "null", "ERROR: Parse: Unknown starting character '" + kZero + "'\n", 4},
      {"x", "null", "ERROR: Parse: Unknown starting character 'x'\n", 0},
      {"[1, 2,]", "[1, 2, null]", "ERROR: Parse: Unknown starting character ']'\n", 7},
      {"{\"a\": 1,}", "{\n  \"a\" : 1\n}",
       "ERROR: Parse: Unknown starting character '}'\nError: Object: Expected colon, found '}'\n",
       8},
      {"[1 2]", "[]", "ERROR: Array: Expected ',' or ']', found '2'\n", 3},
      {"{\"a\" 1}", "{\n\n}", "Error: Object: Expected colon, found '1'\n", 5},
      {"{\"a\": 1 \"b\": 2}", "{\n  \"a\" : 1\n}", "ERROR: Object: Expected comma, found '\"'\n",
       8},
      {"[tru]", "[]",
       "ERROR: Bool: Expected 'true' or 'false', found 'tru]'\n"
       "ERROR: Array: Expected ',' or ']', found 't'\n",
       1},
      {"fals", "null", "ERROR: Bool: Expected 'true' or 'false', found 'fals'\n", 0},
      {"falsy", "null", "ERROR: Bool: Expected 'true' or 'false', found 'falsy'\n", 0},
      {"t\nrue", "null", "ERROR: Bool: Expected 'true' or 'false', found 't\nrue'\n", 0},
      {"nul", "null", "ERROR: Null: Expected 'null', found 'nul'\n", 0},
      {"nulL!", "null", "ERROR: Null: Expected 'null', found 'nulL'\n", 0},
      {"n\null", "null", "ERROR: Null: Expected 'null', found 'n\nul'\n", 0},
      {std::string("[\0]", 3), "[]",
       "ERROR: Parse: Unknown starting character '" + kZero +
           "'\nERROR: Array: Expected ',' or ']', found '" + kZero + "'\n",
       1},
  });
}

TEST(JsonParserTest, Strings) {
  RunParseCases({
      {"\"\\/\"", "\"/\"", "", 4},
      {"\"\\\\\"", "\"\\\\\"", "", 4},
      {"\"a\\qb\"", "\"a\\\\b\"", "", 6},  // backslash kept, q dropped
      {"\"\\u00e9\"", "\"\\\\u00e9\"", "", 8},
      {"\"\\uABcd\"", "\"\\\\uABcd\"", "", 8},
      {"\"\\b\\f\\n\\r\\t\\\"\"", "\"\\b\\f\\n\\r\\t\\\"\"", "", 14},
      {"\"raw\ttab\nline\x01\"", "\"raw\\ttab\\nline\x01\"", "", 15},
      {"\"\xe4\xb8\xad\xe6\x96\x87\"", "\"\xe4\xb8\xad\xe6\x96\x87\"", "", 8},
      {std::string("\"a\0b\"", 5), std::string("\"a\0b\"", 5), "", 5},
      {"[\"\\u12G4\"]", "[]",
       "ERROR: String: Expected hex character in unicode escape, found 'G'\n"
       "ERROR: Array: Expected ',' or ']', found 'u'\n",
       3},
      {"\"\\u12G4\"", "\"\"",
       "ERROR: String: Expected hex character in unicode escape, found 'G'\n", 2},
  });
}

TEST(JsonParserTest, KeysComeOutEscaped) {
  const struct {
    std::string text;
    std::string key;
  } cases[] = {
      {"{\"a\\tb\": 1}", "a\\tb"},
      {"{\"a\tb\": 1}", "a\\tb"},
      {"{\"\\u00e9\": 1}", "\\\\u00e9"},
      {"{\"q\\\"\": 1}", "q\\\""},
      {"{\"\xc3\xa9\": 1}", "\xc3\xa9"},
      {"{\"a\\n\" : \"x\\u00e9\", \"b\" : [1, -2.5, true, null]}", "a\\n"},
  };
  for (const auto& c : cases) {
    const auto [dumped, messages] = LoadAndDump(c.text);
    EXPECT_EQ(messages, "") << c.text;
    const JSON value = JSON::Load(c.text);
    EXPECT_EQ(Keys(value).at(0), c.key) << c.text;
    // Keys are written as stored, so writing and reading again keeps them.
    EXPECT_EQ(Keys(JSON::Load(value.dump())).at(0), c.key) << c.text;
  }
}

TEST(JsonParserTest, WorkedExample) {
  testing::StderrCapture capture;
  const JSON value = JSON::Load("{\"b\" : [1, -2.5, true, null], \"a\\n\" : \"x\\u00e9\"}");
  EXPECT_EQ(capture.Text(), "");
  ASSERT_EQ(value.GetKind(), Kind::Object);
  EXPECT_EQ(Keys(value), (std::vector<std::string>{"a\\n", "b"}));
  EXPECT_EQ(value.dump(),
            "{\n  \"a\\n\" : \"x\\\\u00e9\",\n  \"b\" : [1, -2.500000, true, null]\n}");
}

TEST(JsonParserTest, TheEndOfTheTextIsNeverPassed) {
  // The quoted zero byte with its closing quote and newline, the tail of each end-of-text message
  // below.
  const std::string zero = "'" + kZero + "'\n";
  // A number needs one byte after it, so "5" alone fails at the zero byte while the offset stops
  // at 1, the text's length; "1e+5" fails the same way, an unclosed string keeps what it read, and
  // no offset here exceeds the text length.
  RunParseCases({
      {"5", "null", "ERROR: Number: unexpected character" + std::string(" ") + zero, 1},
      {"-1.5", "null", "ERROR: Number: unexpected character " + zero, 4},
      {"[1, 2", "[]",
       "ERROR: Number: unexpected character " + zero + "ERROR: Array: Expected ',' or ']', found " +
           zero,
       5},
      {"{\"a\": 1", "{\n  \"a\" : null\n}",
       "ERROR: Number: unexpected character " + zero + "ERROR: Object: Expected comma, found " +
           zero,
       7},
      {"1e", "null", "ERROR: Number: Expected a number for exponent, found " + zero, 2},
      {"1e-", "null", "ERROR: Number: Expected a number for exponent, found " + zero, 3},
      {"1e+5", "null", "ERROR: Number: Expected a number for exponent, found " + zero, 4},
      {"[2E", "[]",
       "ERROR: Number: Expected a number for exponent, found " + zero +
           "ERROR: Array: Expected ',' or ']', found " + zero,
       3},
      {"\"abc", "\"abc\"", "ERROR: String: Expected closing quote, found " + zero, 4},
      {"\"", "\"\"", "ERROR: String: Expected closing quote, found " + zero, 1},
      {"\"ab\\", "\"ab\"", "ERROR: String: Expected escape character, found " + zero, 4},
      {"\"\\u12", "\"\"", "ERROR: String: Expected hex character in unicode escape, found " + zero,
       2},
      {"[\"ab", "[]",
       "ERROR: String: Expected closing quote, found " + zero +
           "ERROR: Array: Expected ',' or ']', found " + zero,
       4},
      {"{\"k", "{\n\n}",
       "ERROR: String: Expected closing quote, found " + zero +
           "Error: Object: Expected colon, found " + zero,
       3},
      {"{\"k\":", "{\n  \"k\" : null\n}",
       "ERROR: Parse: Unknown starting character " + zero +
           "ERROR: Object: Expected comma, found " + zero,
       5},
      {"[", "[]",
       "ERROR: Parse: Unknown starting character " + zero +
           "ERROR: Array: Expected ',' or ']', found " + zero,
       1},
      {"t", "null", "ERROR: Bool: Expected 'true' or 'false', found 't'\n", 0},
      {"n", "null", "ERROR: Null: Expected 'null', found 'n'\n", 0},
  });
}

TEST(JsonParserTest, NestingIsLimited) {
  // A number wrapped in depth arrays, so depth 2 gives "[[1]]".
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  // Exactly kMaxDepth levels parse with no message and dump back unchanged.
  auto [dumped, messages] = LoadAndDump(nested(detail::kMaxDepth));
  EXPECT_EQ(messages, "");
  EXPECT_EQ(dumped, nested(detail::kMaxDepth));

  // One level more gives null and a single message naming 512.
  std::tie(dumped, messages) = LoadAndDump(nested(detail::kMaxDepth + 1));
  EXPECT_EQ(dumped, "null");
  EXPECT_EQ(messages, "ERROR: Parse: Nesting deeper than 512 levels, found '['\n");

  std::string objects;
  // 100000 unclosed object openings, far past the limit, still give one message and null.
  for (size_t i = 0; i < 100000; ++i) objects += "{\"a\":";
  std::tie(dumped, messages) = LoadAndDump(objects);
  EXPECT_EQ(dumped, "null");
  EXPECT_EQ(messages, "ERROR: Parse: Nesting deeper than 512 levels, found '{'\n");
}

TEST(JsonParserTest, NumberConversionsThrow) {
  // 400 nines, a value beyond the range of a double.
  const std::string many_digits(400, '9');
  const struct {
    std::string text;
    bool out_of_range;  // otherwise invalid argument
    std::string what;
  } cases[] = {
      {"[-]", false, "stol"},
      {"[--1]", false, "stol"},
      {"[99999999999999999999]", true, "stol"},
      {"[-9223372036854775809]", true, "stol"},
      {"[1e]", false, "stol"},
      {"[1e-]", false, "stol"},
      {"[1e+ ]", false, "stol"},
      {"[1e99999999999999999999]", true, "stol"},
      {"[-e5]", false, "stol"},
      {"[-.]", false, "stod"},
      {"[-.e1]", false, "stod"},
      {"[" + many_digits + ".0]", true, "stod"},
      {"[0." + std::string(400, '0') + "1]", true, "stod"},
  };
  // The exceptions of std::stol and std::stod leave Load unchanged, with the function name as
  // what(): texts with a decimal point go to stod and the rest, exponent forms included, to stol;
  // the huge exponent shows exponent digits go through stol too; 400 nines overflow a double and
  // 1e-401 underflows it, both out_of_range.
  for (const auto& c : cases) {
    try {
      JSON::Load(c.text);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range) << c.text;
      EXPECT_EQ(std::string(e.what()), c.what) << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range) << c.text;
      EXPECT_EQ(std::string(e.what()), c.what) << c.text;
    }
  }
}

TEST(JsonRoundTripTest, WrittenTextReadsBackWithTheSameKinds) {
  JSON root;
  // Keys with underscores, an empty object and an empty array, so every kind is written and read
  // back.
  root["_b"] = 0.75;
  root["_doc_count"] = 2;
  root["_doc_token_frequency"] = Object();
  root["_doc_token_frequency"]["a"] = 2;
  root["list"][0u] = -0.5;
  root["list"][1u] = std::string("q\"\\\n");
  root["list"][2u]["inner"] = Array();
  root["flag"] = true;
  root["none"] = JSON();
  // 0.75 is written as 0.750000 with its point, so it reads back as Float, while 2 reads back as
  // Integer.
  const std::string text = root.dump();

  testing::StderrCapture capture;
  const JSON back = JSON::Load(text);
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(back.dump(), text);
  // A non-const copy, since the key subscript inserts on a miss.
  JSON copy(back);
  bool ok = false;
  EXPECT_EQ(copy["_b"].AsFloat(ok), 0.75);
  EXPECT_TRUE(ok);
  EXPECT_EQ(copy["_doc_count"].AsInteger(ok), 2);
  EXPECT_TRUE(ok);
}

TEST(JsonParserTest, OptionsDecodeUnicodeEscapesAndCollectReports) {
  const struct {
    std::string text;     // a JSON string literal
    std::string decoded;  // its String value with decoding
    std::vector<std::string> reports;
    bool lone;  // recorded as holding a lone surrogate
  } cases[] = {
      {R"("\u00e9")", "\xc3\xa9", {}, false},
      {R"("x\u5317\u4EACy")", "x\xe5\x8c\x97\xe4\xba\xacy", {}, false},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", {}, false},
      {R"("\u0000\u001f\u0022\u005c")", std::string("\0\x1f\"\\", 4), {}, false},
      {R"("\\u00e9")", "\\u00e9", {}, false},  // an escaped backslash, then text
      {R"("\ud800")",
       "\\ud800",
       {"ERROR: String: Lone surrogate in unicode escape, found '\\ud800'"},
       true},
      {R"("\ude00\ud83d")",
       "\\ude00\\ud83d",
       {"ERROR: String: Lone surrogate in unicode escape, found '\\ude00'",
        "ERROR: String: Lone surrogate in unicode escape, found '\\ud83d'"},
       true},
      {R"("\ud83dx")",
       "\\ud83dx",
       {"ERROR: String: Lone surrogate in unicode escape, found '\\ud83d'"},
       true},
      {"\"\\u12G4\"",
       "",
       {"ERROR: String: Expected hex character in unicode escape, found 'G'"},
       false},
      {"\"\x01", "\x01", {"ERROR: String: Expected closing quote, found '\\x00'"}, false},
      {"\xff", "", {"ERROR: Parse: Unknown starting character '\\xff'"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    std::vector<std::string> lone;
    ParseOptions options;
    options.decode_unicode_escapes = true;
    options.reports = &reports;
    options.lone_surrogates = &lone;
    testing::StderrCapture capture;
    const JSON value = JSON::Load(c.text, options);
    EXPECT_EQ(capture.Text(), "") << Visible(c.text);
    bool ok = false;
    // AsString succeeds only for a String; the \xff text gives no String, so only its reports are
    // checked.
    value.AsString(ok);
    if (ok) {
      // Stored strings are in escaped form, so the decoded bytes pass through json_escape before
      // the comparison.
      EXPECT_EQ(value.dump(0, ""), "\"" + json_escape(c.decoded) + "\"") << Visible(c.text);
    }
    EXPECT_EQ(reports, c.reports) << Visible(c.text);
    // lone holds the decoded string once, even when it has two lone surrogates, and stays empty
    // otherwise.
    EXPECT_EQ(lone, c.lone ? std::vector<std::string>{c.decoded} : std::vector<std::string>{})
        << Visible(c.text);
  }
  // Without options nothing changes: \u escapes stay, reports go to std::cerr.
  testing::StderrCapture capture;
  // Without options the bad literal is printed to std::cerr with a newline, and the array comes
  // out empty.
  EXPECT_EQ(JSON::Load(R"(["\u00e9", tru])").dump(), "[]");
  EXPECT_EQ(capture.Text(),
            "ERROR: Bool: Expected 'true' or 'false', found 'tru]'\n"
            "ERROR: Array: Expected ',' or ']', found 't'\n");
  EXPECT_EQ(JSON::Load(R"(["\u00e9"])").dump(), R"(["\\u00e9"])");
}

}  // namespace
}  // namespace vevu::json
