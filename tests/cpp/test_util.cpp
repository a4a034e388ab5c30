// The util layer: LocalVector storage rules, log and check lines, white space and splitting,
// UTF-8 encoding.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>  // a thread without a capture
#include <vector>

#include "native/util/file_util.h"
#include "native/util/local_vector.h"
#include "native/util/logger.h"
#include "native/util/string_util.h"
#include "native/util/utf8.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::util {
namespace {

using testing::StderrCapture;
using Strings = std::vector<std::string>;

// Element i holds i * 7, so ExpectElements can check any copy by index alone.
LocalVector<uint32_t> Filled(uint32_t n) {
  LocalVector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(i * 7);
  return v;
}

void ExpectElements(const LocalVector<uint32_t>& v, uint32_t n) {
  ASSERT_EQ(v.size(), n);
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(v[i], i * 7) << "index " << i;
}

// Sixteen elements fit inline. The seventeenth push doubles capacity to 32. reserve only grows,
// and to exactly the count asked for. clear drops the heap block and returns to the inline 16.
TEST(LocalVectorTest, GrowsByDoublingAndClearReturnsInline) {
  LocalVector<uint32_t> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 16u);
  for (uint32_t i = 0; i < 16; ++i) v.push_back(i * 7);
  EXPECT_EQ(v.capacity(), 16u);
  v.push_back(16 * 7);
  EXPECT_EQ(v.capacity(), 32u);
  ExpectElements(v, 17);
  v.reserve(20);  // not above the capacity: no change
  EXPECT_EQ(v.capacity(), 32u);
  v.reserve(100);
  EXPECT_EQ(v.capacity(), 100u);
  ExpectElements(v, 17);
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 16u);
}

TEST(LocalVectorTest, PushBackOfOwnElementAtFullCapacity) {
  LocalVector<uint32_t> v = Filled(16);
  v.push_back(v[3]);  // the source element lives in storage that growing replaces
  EXPECT_EQ(v[16], 21u);
}

// Sizes 0, 5 and 16 stay inline, while 17 and 40 are on the heap. In both cases a copy takes the
// source's capacity but keeps its own storage, which the differing begin() pointers show.
TEST(LocalVectorTest, CopiesGetTheirOwnStorage) {
  for (uint32_t n : {0u, 5u, 16u, 17u, 40u}) {
    SCOPED_TRACE(n);
    const LocalVector<uint32_t> source = Filled(n);
    LocalVector<uint32_t> copy(source);
    ExpectElements(copy, n);
    EXPECT_EQ(copy.capacity(), source.capacity());
    EXPECT_NE(copy.begin(), source.begin());

    LocalVector<uint32_t> assigned = Filled(33);  // heap block released by the assignment
    assigned = source;
    ExpectElements(assigned, n);
    EXPECT_EQ(assigned.capacity(), source.capacity());
    EXPECT_NE(assigned.begin(), source.begin());

    // Assigning through a reference makes a real self-assignment, which must not free the elements
    // before copying them.
    LocalVector<uint32_t>& alias = assigned;
    assigned = alias;  // self-assignment keeps the elements
    ExpectElements(assigned, n);

    LocalVector<uint32_t> moved(std::move(copy));
    ExpectElements(moved, n);
    // A moved-from vector is left empty at inline capacity 16, even when the source had a heap
    // block.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.capacity(), 16u);
  }
}

TEST(StringUtilTest, IsSpaceIsAsciiOnly) {
  // IsSpace accepts only the six ASCII white-space characters. NUL, 'a', 0x85, 0xA0 and 0x3000 are
  // rejected, even though Unicode counts some of these as space.
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(IsSpace(c)) << c;
  for (uint32_t c : {0u, 0x61u, 0x85u, 0xA0u, 0x3000u, 0x10Au}) EXPECT_FALSE(IsSpace(c)) << c;
}

TEST(StringUtilTest, TrimRemovesAsciiSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t word  \r\n", "word"}, {"a b", "a b"}, {" \n ", ""}, {"", ""},
      {"\xA0x\x85", "\xA0x\x85"},  // bytes above 0x7F are never space
  };
  for (const auto& [input, expected] : cases) {
    // Trim works in place on a copy of each input.
    std::string s = input;
    Trim(s);
    EXPECT_EQ(s, expected) << "input '" << input << "'";
  }
}

// The pattern is a set of separator characters, so "|;" splits on either one. Adjacent separators
// give an empty piece, and so does a leading one. A single trailing separator adds no final piece,
// so "a " gives {"a"} but "a  " gives {"a", ""}. With maxsplit n, at most n splits happen and the
// rest stays whole: "a b ", 1 gives {"a", "b "}.
TEST(StringUtilTest, Split) {
  struct Case {
    std::string src;
    std::string pattern;
    size_t maxsplit;
    Strings expected;
  };
  const size_t all = std::string::npos;
  const std::vector<Case> cases = {
      {"a b", " ", all, {"a", "b"}},
      {"a  b", " ", all, {"a", "", "b"}},
      {" a", " ", all, {"", "a"}},
      {"a ", " ", all, {"a"}},
      {"a  ", " ", all, {"a", ""}},
      {" ", " ", all, {""}},
      {"", " ", all, {}},
      {"abc", " ", all, {"abc"}},
      {"x|y;z", "|;", all, {"x", "y", "z"}},
      {"a b c d", " ", 2, {"a", "b", "c d"}},
      {"a b ", " ", 1, {"a", "b "}},
      {"a b", " ", 0, {"a b"}},
  };
  for (const Case& c : cases) {
    // The stale entry checks that Split replaces the output rather than appending to it.
    Strings res = {"stale"};
    Split(c.src, res, c.pattern, c.maxsplit);
    EXPECT_EQ(res, c.expected) << "src '" << c.src << "' pattern '" << c.pattern << "' maxsplit "
                               << c.maxsplit;
  }
}

// SplitViews gives Split's pieces for one separator byte, keeps the first N and counts all.
TEST(StringUtilTest, SplitViewsAgreesWithSplit) {
  for (const std::string& src : Strings{"a b", "a  b", " a", "a ", "a  ", " ", "", "abc",
                                        "a b c d e", std::string("a\0 b", 4)}) {
    Strings expected;
    Split(src, expected, " ");
    SplitPieces<3> pieces;
    pieces.push_back("stale");
    SplitViews(src, ' ', pieces);
    // The piece count is compared in full, but only three pieces are kept. So "a b c d e" has size
    // 5 while only its first three pieces are compared.
    ASSERT_EQ(pieces.size(), expected.size()) << "src '" << src << "'";
    for (size_t i = 0; i < expected.size() && i < 3; ++i) {
      EXPECT_EQ(pieces[i], expected[i]) << "src '" << src << "' piece " << i;
    }
  }
}

// StrToDouble gives strtod's value, bit for bit, on the fast path and off it.
TEST(StringUtilTest, StrToDoubleIsStrtod) {
  // One scratch buffer is shared by all cases, so state left over from an earlier text must not
  // change a later result.
  std::string scratch;
  for (const std::string& text : Strings{"",
                                         "-",
                                         ".",
                                         "-.",
                                         "0",
                                         "-0",
                                         "00012",
                                         "0.1",
                                         "10.807990",
                                         "-3.14e+100",
                                         "1e",
                                         "1e+",
                                         "1.5abc",
                                         "1_000",
                                         "1,5",
                                         "123456789012345678901234567890.123456789e-5",
                                         "2.2250738585072011e-308",
                                         "4.9e-324",
                                         "1e-400",
                                         "1e400",
                                         "-1e400",
                                         "1.7976931348623157e308",
                                         "0x1p3",
                                         "0X10",
                                         "-0x1.8p1",
                                         " 12",
                                         "\t-7",
                                         "+5",
                                         "inf",
                                         "-inf",
                                         "nan",
                                         "-nan",
                                         "infinity",
                                         std::string("1\0"
                                                     "5",
                                                     3)}) {
    // strtod reads a NUL-terminated copy, so for "1\0" "5" it stops at the NUL and gives 1.
    const double expected = std::strtod(std::string(text).c_str(), nullptr);
    const double actual = StrToDouble(text, scratch);
    uint64_t expected_bits;
    uint64_t actual_bits;
    // Comparing bits rather than doubles tells -0 from 0 and lets NaN equal itself; EXPECT_EQ on
    // doubles does neither.
    std::memcpy(&expected_bits, &expected, sizeof(double));
    std::memcpy(&actual_bits, &actual, sizeof(double));
    EXPECT_EQ(actual_bits, expected_bits) << "text '" << text << "'";
  }
}

// ForEachLine visits the lines std::getline reads, and ReadAll reads past its block size.
TEST(FileUtilTest, LinesAsGetlineReadsThem) {
  // The cases cover a trailing newline, which adds no empty line, a "\r" kept inside its line, and
  // blank lines kept in the middle. The 70000-byte content exceeds ReadAll's block size.
  for (const std::string& content : Strings{"", "\n", "a", "a\n", "a\nb", "a\r\n\nb\n\n", "\n\nx",
                                            std::string(70000, 'x') + "\ny"}) {
    std::istringstream stream(content);
    EXPECT_EQ(ReadAll(stream), content);
    std::istringstream lines_stream(content);
    Strings expected;
    for (std::string line; std::getline(lines_stream, line);) expected.push_back(line);
    Strings lines;
    ForEachLine(content, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, expected) << "content '" << content.substr(0, 20) << "'";
    // CountLines must agree with the number of lines getline gives, including no count for a final
    // newline.
    EXPECT_EQ(CountLines(content), expected.size());
  }
}

// A regex for the date-and-time prefix, "YYYY-MM-DD HH:MM:SS ", that starts each log line.
const char kStamp[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";

TEST(LoggerTest, LineFormat) {
  StderrCapture capture;
  // Holds the line number of the logging statement below, which the line must report as file:line.
  const int line = __LINE__ + 1;
  LIMONP_LOG(LOG_ERROR) << "Decode " << 42 << " failed.";
  // The whole capture must be exactly one line: stamp, file:line, level name and message, ending
  // in a single newline; the "." is escaped for the regex.
  const std::string expected = std::string("^") + kStamp + __FILE__ + ":" + std::to_string(line) +
                               " ERROR Decode 42 failed\\.\n$";
  EXPECT_TRUE(std::regex_match(capture.Text(), std::regex(expected))) << capture.Text();
}

TEST(LoggerTest, EveryLevelIsWrittenWithItsName) {
  StderrCapture capture;
  // This loop assumes the levels run as consecutive values from LOG_DEBUG to LOG_FATAL, giving the
  // five names checked below.
  for (size_t level = LOG_DEBUG; level <= LOG_FATAL; ++level) {
    Logger(level, "f.hpp", 7).Stream() << "m";
  }
  const std::string text = capture.Text();
  const std::regex line(std::string("^") + kStamp + "f\\.hpp:7 (\\w+) m$");
  std::istringstream lines(text);
  Strings names;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    names.push_back(m[1]);
  }
  EXPECT_EQ(names, (Strings{"DEBUG", "INFO", "WARN", "ERROR", "FATAL"}));
}

// A capture takes this thread's lines, failed checks' FATAL lines included; captures nest, and
// other threads still write on standard error.
TEST(LoggerTest, CaptureCollectsThisThreadsLines) {
  StderrCapture capture;
  Strings outer;
  Strings inner;
  {
    // While a LogCapture is in scope, this thread's lines go into its vector instead of standard
    // error. A nested capture takes over until it ends.
    LogCapture take_outer(outer);
    Logger(LOG_ERROR, "f.hpp", 1).Stream() << "one";
    {
      LogCapture take_inner(inner);
      // The failed check's FATAL line goes to the inner capture only, and the check still throws.
      EXPECT_THROW(LIMONP_CHECK(1 + 1 == 3) << "two", CheckFailure);
    }
    // Another thread's line bypasses this thread's captures and reaches standard error.
    std::thread([] { Logger(LOG_WARN, "g.hpp", 2).Stream() << "elsewhere"; }).join();
    Logger(LOG_INFO, "f.hpp", 3).Stream() << "three";
  }
  Logger(LOG_ERROR, "f.hpp", 4).Stream() << "after";
  // The captured lines carry the same prefix. Group 1 is the level name and group 2 the message.
  const std::regex line(std::string("^") + kStamp + R"(\S+ (\w+) (.*)$)");
  const auto messages = [&](const Strings& lines) {
    Strings out;
    for (const std::string& l : lines) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      out.push_back(m[1].str() + " " + m[2].str());
    }
    return out;
  };
  EXPECT_EQ(messages(outer), (Strings{"ERROR one", "INFO three"}));
  EXPECT_EQ(messages(inner), (Strings{"FATAL exp: [1 + 1 == 3] false. two"}));
  const std::string text = capture.Text();
  EXPECT_NE(text.find(" WARN elsewhere\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR after\n"), std::string::npos) << text;
  // "one" went to the outer capture, so standard error never held it.
  EXPECT_EQ(text.find("one"), std::string::npos) << text;
}

// Counts its calls, so a test can tell whether a streamed message was evaluated at all.
int Counted(int& calls) { return ++calls; }

TEST(LoggerTest, PassingCheckWritesNothingAndSkipsTheMessage) {
  StderrCapture capture;
  int calls = 0;
  // A passing check neither writes a line nor evaluates the operands streamed into it.
  LIMONP_CHECK(1 + 1 == 2) << "never " << Counted(calls);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(capture.Text(), "");
}

// Records how much standard error held when it was destroyed.
struct UnwindProbe {
  const StderrCapture& capture;
  std::string& seen;
  // Runs while the exception unwinds the try block, so it records standard error as it stood at
  // that moment.
  ~UnwindProbe() { seen = capture.Text(); }
};

TEST(LoggerTest, FailedCheckWritesTheFatalLineThenThrows) {
  StderrCapture capture;
  std::string seen_by_unwinding;
  int calls = 0;
  const std::vector<int> buf = {1};
  int line = 0;
  try {
    UnwindProbe probe{capture, seen_by_unwinding};
    line = __LINE__ + 1;
    // The message is evaluated once; Counted returns 1, which ends the message as "line:1".
    LIMONP_CHECK(buf.size() == 3) << "split result illegal, line:" << Counted(calls);
    FAIL() << "the failed check returned";
  } catch (const CheckFailure& e) {
    // what() is "exp: [" + expression + "] false. " + message, and Expression() gives the bare
    // expression text.
    EXPECT_STREQ(e.what(), "exp: [buf.size() == 3] false. split result illegal, line:1");
    EXPECT_EQ(e.Expression(), "buf.size() == 3");
  }
  EXPECT_EQ(calls, 1);
  const std::string expected = std::string("^") + kStamp + __FILE__ + ":" + std::to_string(line) +
                               " FATAL exp: \\[buf\\.size\\(\\) == 3\\] false\\. "
                               "split result illegal, line:1\n$";
  EXPECT_TRUE(std::regex_match(capture.Text(), std::regex(expected))) << capture.Text();
  // The line was complete before the stack unwound past the check.
  EXPECT_EQ(seen_by_unwinding, capture.Text());
}

TEST(LoggerTest, FailedCheckWithoutMessage) {
  StderrCapture capture;
  const bool empty = true;
  try {
    // Without a message, what() and the logged line end in "false. " with its trailing space.
    LIMONP_CHECK(!empty);
    FAIL() << "the failed check returned";
  } catch (const CheckFailure& e) {
    EXPECT_STREQ(e.what(), "exp: [!empty] false. ");
    EXPECT_EQ(e.Expression(), "!empty");
  }
  EXPECT_NE(capture.Text().find(" FATAL exp: [!empty] false. \n"), std::string::npos);
}

TEST(LoggerTest, CheckIsOneStatementInsideIfElse) {
  StderrCapture capture;
  bool took_else = false;
  // The check expands to a single statement, so this else binds to the outer if and the unbraced
  // if/else compiles as written.
  if (false)
    LIMONP_CHECK(false);
  else
    took_else = true;
  EXPECT_TRUE(took_else);
}

// The open check writes the same FATAL line as any check, and throws the path and errno along.
TEST(LoggerTest, FailedOpenCheckThrowsOpenFailure) {
  StderrCapture capture;
  const std::string path = "/no/such/file";
  int calls = 0;
  int line = 0;
  try {
    std::ifstream ifs;
    line = __LINE__ + 1;
    // The streamed message ends with Counted's result, which is why it reads "failed1".
    LIMONP_CHECK_OPEN(ifs.is_open(), path, ENOENT)
        << "open " << path << " failed" << Counted(calls);
    FAIL() << "the failed check returned";
  } catch (const OpenFailure& e) {
    EXPECT_STREQ(e.what(), "exp: [ifs.is_open()] false. open /no/such/file failed1");
    EXPECT_EQ(e.Expression(), "ifs.is_open()");
    // OpenFailure also carries the path and the errno given to the check.
    EXPECT_EQ(e.Path(), path);
    EXPECT_EQ(e.Error(), ENOENT);
  }
  EXPECT_EQ(calls, 1);
  const std::string expected = std::string("^") + kStamp + __FILE__ + ":" + std::to_string(line) +
                               " FATAL exp: \\[ifs\\.is_open\\(\\)\\] false\\. "
                               "open /no/such/file failed1\n$";
  EXPECT_TRUE(std::regex_match(capture.Text(), std::regex(expected))) << capture.Text();

  // A passing open check, like a plain one, leaves its message unevaluated, so calls stays 1.
  LIMONP_CHECK_OPEN(!path.empty(), path, 0) << "never " << Counted(calls);
  EXPECT_EQ(calls, 1);
}

// OpenForReading leaves the file open exactly when it returns 0, and tells a folder (which
// std::ifstream opens like an empty file) from a file.
TEST(FileUtilTest, OpenForReadingReportsTheErrno) {
  const testing::TempDir dir;
  // Write creates the file in the temporary folder and returns its path.
  const std::string file = dir.Write("data.txt", "x\n");
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {file, 0},
      {dir.Path("."), EISDIR},
      {dir.Path(""), EISDIR},  // with a final slash
      {dir.Path("absent.txt"), ENOENT},
      {file + "/below", ENOTDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    std::ifstream in;
    EXPECT_EQ(OpenForReading(in, c.path), c.error) << "path '" << c.path << "'";
    // The stream is open exactly when the result is 0, so a folder, which would otherwise open
    // like an empty file, is left closed.
    EXPECT_EQ(in.is_open(), c.error == 0) << "path '" << c.path << "'";
  }
}

// Each case is the first or last code point of a UTF-8 length: one byte up to 0x7F, two up to
// 0x7FF, three up to 0xFFFF and four up to 0x10FFFF.
TEST(Utf8Test, EachLengthFromItsFirstToItsLastCodePoint) {
  const struct {
    uint32_t code;
    std::string utf8;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // AppendUtf8 appends after what out already holds.
    std::string out = "x";
    AppendUtf8(c.code, out);
    EXPECT_EQ(out, "x" + c.utf8) << std::hex << c.code;
    const char32_t wide[] = {static_cast<char32_t>(c.code)};
    char room[kMaxUtf8Bytes<char32_t>];
    // WriteUtf8 returns the end of what it wrote, so room must hold the widest encoding of each
    // element.
    EXPECT_EQ(std::string(room, WriteUtf8(wide, 1, room)), c.utf8) << std::hex << c.code;
  }
}

TEST(Utf8Test, ArraysOfEveryWidthStopAtASurrogate) {
  const uint8_t latin1[] = {'a', 0xE9};
  char room[2 * kMaxUtf8Bytes<uint32_t>];
  // Bytes are read as Latin-1 code points, so 0xE9 becomes the two bytes C3 A9.
  EXPECT_EQ(std::string(room, WriteUtf8(latin1, 2, room)), "a\xC3\xA9");
  const uint16_t ucs2[] = {0x4F60, 0xD7FF, 0xE000};
  char room2[3 * kMaxUtf8Bytes<uint16_t>];
  // 0xD7FF and 0xE000 sit just outside the surrogate range and encode normally.
  EXPECT_EQ(std::string(room2, WriteUtf8(ucs2, 3, room2)), "\xE4\xBD\xA0\xED\x9F\xBF\xEE\x80\x80");
  for (const uint16_t surrogate : {0xD800, 0xDBFF, 0xDC00, 0xDFFF}) {
    const uint16_t text[] = {'a', surrogate};
    // A surrogate anywhere makes WriteUtf8 return nullptr, for both 16- and 32-bit input.
    EXPECT_EQ(WriteUtf8(text, 2, room2), nullptr) << std::hex << surrogate;
    const uint32_t wide[] = {'a', surrogate};
    EXPECT_EQ(WriteUtf8(wide, 2, room), nullptr) << std::hex << surrogate;
  }
}

// The strict test and the lenient decoder side by side: what each makes of the first sequence.
TEST(Utf8Test, WellFormedAndLenientReadingsOfASequence) {
  const struct {
    std::string bytes;
    size_t well_formed;  // WellFormedUtf8Length
    size_t lenient;      // Utf8LeadLength, when the bytes hold that many
    uint32_t code;       // DecodeUtf8Unchecked of the lenient length
  } cases[] = {
      {"a", 1, 1, 'a'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xE4\xBD\xA0", 3, 3, 0x4F60},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
      {"\x80\x80", 0, 2, 0x00},              // a stray continuation byte leads two bytes
      {"\xC0\xAF", 0, 2, 0x2F},              // overlong
      {"\xE0\x80\xAF", 0, 3, 0x2F},          // overlong
      {"\xED\xA0\x80", 0, 3, 0xD800},        // a surrogate
      {"\xF4\x90\x80\x80", 0, 4, 0x110000},  // beyond 0x10FFFF
      {"\xF7\xBF\xBF\xBF", 0, 4, 0x1FFFFF},
      {"\xC3\x61", 0, 2, 0xE1},  // continuation bytes are not checked
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // WellFormedUtf8Length gives 0 for any ill-formed sequence. Utf8LeadLength judges by the first
    // byte alone, and DecodeUtf8Unchecked joins the payload bits without checks. For "\xC3\x61":
    // 0xC3 gives 3, 0x61 gives 0x21, and 3 << 6 | 0x21 = 0xE1.
    EXPECT_EQ(WellFormedUtf8Length(bytes, c.bytes.size()), c.well_formed) << c.bytes;
    ASSERT_EQ(Utf8LeadLength(bytes[0]), c.lenient) << c.bytes;
    EXPECT_EQ(DecodeUtf8Unchecked(bytes, c.lenient), c.code) << c.bytes;
  }
  const unsigned char cut_short[] = {0xE4, 0xBD};
  // A cut-off sequence and zero available bytes both read as not well formed.
  EXPECT_EQ(WellFormedUtf8Length(cut_short, 2), 0u);
  EXPECT_EQ(WellFormedUtf8Length(cut_short, 0), 0u);
  // Lead bytes 0xF8 and 0xFF start no sequence even for the lenient reader.
  EXPECT_EQ(Utf8LeadLength(0xF8), 0u);
  EXPECT_EQ(Utf8LeadLength(0xFF), 0u);
}

}  // namespace
}  // namespace vevu::util
