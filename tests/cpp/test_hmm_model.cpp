// HMM model file: line filtering, the nine sections, malformed files and their log lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native/segment/hmm_model.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::segment {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using testing::TempDir;

// Nine meaningful lines with comments and blank lines around and between them.
const char kModel[] =
    "# start: B E M S\n"
    "\n"
    "-0.5 -1e+10 -2e+10 -1.5\n"
    "   # transitions, one row per from-state\n"
    "-1 -2 -3 -4\n"
    "-5 -6 -7 -8\n"
    "\t\n"
    "-9 -10 -11 -12\n"
    "-13 -14 -15 -16\n"
    "# emissions\n"
    "\xE4\xBD\xA0:-1.25,a:-2\n"  // 你
    "\xE5\xA5\xBD:-3\n"          // 好
    "\xE4\xBD\xA0:-4,\n"         // trailing comma adds no pair
    "x:-5,y:-6,x:-7\n"           // x listed twice: the later value stays
    "# trailer\n"
    "\n";

// Checks every field that loading kModel must fill, so the LF and CR LF loads below are held to
// the same content.
void ExpectModelContent(const HMMModel& model) {
  EXPECT_EQ(std::string(model.statMap, 4), "BEMS");
  const double start[] = {-0.5, -1e10, -2e10, -1.5};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(model.startProb[i], start[i]) << i;
  for (size_t i = 0; i < 4; ++i) {
    // The transition rows in kModel count down from -1, so row i, column j holds -(4i+j+1): row 2,
    // column 3 gives -(8+3+1) = -12, the last value of "-9 -10 -11 -12".
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(model.transProb[i][j], -(4.0 * i + j + 1.0)) << i << j;
  }
  // Keys are the decoded code points of the characters in kModel, not their UTF-8 bytes, and plain
  // ASCII letters key by their char value.
  EXPECT_EQ(model.emitProbB, (EmitProbMap{{0x4F60, -1.25}, {'a', -2}}));
  EXPECT_EQ(model.emitProbE, (EmitProbMap{{0x597D, -3}}));
  // The M line ends in a comma: the empty tail adds no pair and does not fail the line.
  EXPECT_EQ(model.emitProbM, (EmitProbMap{{0x4F60, -4}}));
  // x appears twice on the S line, so -7, the later value, has replaced -5.
  EXPECT_EQ(model.emitProbS, (EmitProbMap{{'x', -7}, {'y', -6}}));
  // emitProbVec is indexed by the state constants and points at the model's own four maps, so its
  // pointers are only valid while that model object lives.
  EXPECT_EQ(model.emitProbVec[HMMModel::B], &model.emitProbB);
  EXPECT_EQ(model.emitProbVec[HMMModel::E], &model.emitProbE);
  EXPECT_EQ(model.emitProbVec[HMMModel::M], &model.emitProbM);
  EXPECT_EQ(model.emitProbVec[HMMModel::S], &model.emitProbS);
}

// Replaces each LF with CR LF and copies every other byte unchanged.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(HMMModelTest, LoadsAroundCommentsAndBlankLinesWithLfOrCrLf) {
  TempDir dir;
  // Both texts go through the same checks, so a CR left at a line end must change no parsed value
  // and add no log output.
  for (const std::string& text : {std::string(kModel), WithCrLf(kModel)}) {
    StderrCapture capture;
    HMMModel model(dir.Write("hmm.utf8", text));
    ExpectModelContent(model);
    EXPECT_EQ(capture.Text(), "");
  }
}

TEST(HMMModelTest, IgnoresEverythingAfterTheNinthLineAndReadsNonNumbersAsZero) {
  TempDir dir;
  const std::string text =
      "abc 1 2 3\n1 2 3 4\n1 2 3 4\n1 2 3 4\n1 2 3 4\nb:x\ne:1\nm:1\ns:1\n"
      "not a model line\n:::\n";
  // ":::" would fail as an emission line (see the two-colon case below), so this load succeeding
  // shows lines after the ninth are never parsed.
  HMMModel model(dir.Write("hmm.utf8", text));
  // "abc" still counts as one of the four fields, but it parses to 0.
  EXPECT_EQ(model.startProb[0], 0.0);
  EXPECT_EQ(model.startProb[3], 3.0);
  // A non-numeric value in a pair gives 0 rather than failing the line.
  EXPECT_EQ(model.emitProbB, (EmitProbMap{{'b', 0.0}}));
  EXPECT_EQ(model.emitProbS, (EmitProbMap{{'s', 1.0}}));
}

TEST(HMMModelTest, GetEmitProbFallsBackToTheDefault) {
  TempDir dir;
  HMMModel model(dir.Write("hmm.utf8", kModel));
  // GetEmitProb returns the stored value when the rune is in the given map and the caller's
  // default otherwise.
  EXPECT_EQ(HMMModel::GetEmitProb(model.emitProbB, 0x4F60, -3.14e100), -1.25);
  EXPECT_EQ(HMMModel::GetEmitProb(*model.emitProbVec[HMMModel::S], 'x', -3.14e100), -7.0);
  EXPECT_EQ(HMMModel::GetEmitProb(model.emitProbB, 'z', -3.14e100), -3.14e100);
  // 7.5 comes back unchanged, so the default is not limited to the model's negative range.
  EXPECT_EQ(HMMModel::GetEmitProb(model.emitProbE, 0x4F60, 7.5), 7.5);
}

// A model file whose numeric sections are valid, with the four emission lines given.
std::string ModelWithEmissions(const std::string& b, const std::string& e, const std::string& m,
                               const std::string& s) {
  // The start line and four transition rows are all valid, so only an emission line can fail a
  // load.
  return "0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n" + b + "\n" + e + "\n" + m + "\n" + s +
         "\n";
}

// Each case names the failed check; the FATAL line repeats the exception message and points into
// hmm_model.h. Emission failures log one ERROR line before it.
TEST(HMMModelTest, MalformedFilesStopWithTheirCheckAndLogLines) {
  const std::string ok_rows = "0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error;       // the ERROR message before the FATAL line, or empty for none
    std::string expression;  // the failed check
  };
  // Blank and comment lines are skipped, so a comments-only file runs out of lines like an empty
  // one. Two spaces make an extra field, which fails the count check.
  const std::vector<Case> cases = {
      {"empty file", "", "", "GetLine(ifile, line)"},
      {"comments only", "# a\n\n  # b\n", "", "GetLine(ifile, line)"},
      {"two spaces in the start line", "0  0 0 0\n" + ok_rows + "a:1\nb:1\nc:1\nd:1\n", "",
       "tmp.size() == STATUS_SUM"},
      {"three numbers in a row", "0 0 0 0\n0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\na:1\nb:1\nc:1\nd:1\n",
       "", "tmp.size() == STATUS_SUM"},
      {"five numbers in the last row", "0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0 0\n", "",
       "tmp.size() == STATUS_SUM"},
      {"stops after the M emissions", "0 0 0 0\n" + ok_rows + "a:1\nb:1\nc:1\n# no S\n", "",
       "GetLine(ifile, line)"},
      {"two characters in a pair", ModelWithEmissions("a:1", "ab:1", "c:1", "d:1"),
       "TransCode failed.", "LoadEmitProb(line, emitProbE)"},
      {"empty character", ModelWithEmissions("a:1", "b:1", ":1", "d:1"), "TransCode failed.",
       "LoadEmitProb(line, emitProbM)"},
      {"space after a comma", ModelWithEmissions("a:1", "b:1", "c:1", "d:1, e:2"),
       "TransCode failed.", "LoadEmitProb(line, emitProbS)"},
      {"pair without colon", ModelWithEmissions("x", "b:1", "c:1", "d:1"), "emitProb illegal.",
       "LoadEmitProb(line, emitProbB)"},
      {"pair with two colons", ModelWithEmissions("a:1", "b:1:2", "c:1", "d:1"),
       "emitProb illegal.", "LoadEmitProb(line, emitProbE)"},
      {"two commas in a row", ModelWithEmissions("a:1,,b:2", "b:1", "c:1", "d:1"),
       "emitProb illegal.", "LoadEmitProb(line, emitProbB)"},
      {"a lone comma", ModelWithEmissions("a:1", "b:1", "c:1", ","), "emitProb illegal.",
       "LoadEmitProb(line, emitProbS)"},
      {"nothing after the colon", ModelWithEmissions("a:1", "b:", "c:1", "d:1"),
       "emitProb illegal.", "LoadEmitProb(line, emitProbE)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("hmm.utf8", c.text);
    // Capture starts after the file is written, so only the loader's output is counted.
    StderrCapture capture;
    try {
      HMMModel model(path);
      ADD_FAILURE() << "loaded";
    } catch (const util::CheckFailure& failure) {
      // The message has nothing after the fixed text here; the missing-file case below shows a
      // detail following it.
      const std::string message = "exp: [" + c.expression + "] false. ";
      EXPECT_EQ(failure.Expression(), c.expression);
      EXPECT_EQ(failure.what(), message);
      const std::vector<std::string> lines = LogLines(capture.Text());
      // The count is one FATAL line, plus an ERROR line when c.error is set.
      ASSERT_EQ(lines.size(), c.error.empty() ? 1u : 2u) << capture.Text();
      if (!c.error.empty()) {
        EXPECT_TRUE(IsLogLine(lines[0], "ERROR", c.error)) << lines[0];
      }
      EXPECT_TRUE(IsLogLine(lines.back(), "FATAL", message)) << lines.back();
      EXPECT_NE(lines.back().find("hmm_model.h:"), std::string::npos);
    }
  }
}

TEST(HMMModelTest, MissingFileNamesThePath) {
  TempDir dir;
  const std::string path = dir.Path("absent.utf8");
  StderrCapture capture;
  try {
    HMMModel model(path);
    ADD_FAILURE() << "loaded";
  } catch (const util::CheckFailure& failure) {
    // For a missing file, the check adds a detail naming the path after the fixed text.
    const std::string message = "exp: [ifile.is_open()] false. open " + path + " failed";
    EXPECT_EQ(failure.Expression(), "ifile.is_open()");
    EXPECT_EQ(failure.what(), message);
    const std::vector<std::string> lines = LogLines(capture.Text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLogLine(lines[0], "FATAL", message)) << lines[0];
  }
}

// Calls LoadEmitProb directly. Pairs parsed before a failing pair stay in the table, and parsing
// stops there.
TEST(HMMModelTest, LoadEmitProbKeepsPairsBeforeAFailingOne) {
  EmitProbMap table;
  StderrCapture capture;
  // An empty line returns false without logging.
  EXPECT_FALSE(HMMModel::LoadEmitProb("", table));
  EXPECT_EQ(capture.Text(), "");
  EXPECT_FALSE(HMMModel::LoadEmitProb("a:1,b:2,cd:3,e:4", table));
  // "cd" fails as two characters, so e is never reached, while a and b stay. A false return does
  // not leave the table unchanged.
  EXPECT_EQ(table, (EmitProbMap{{'a', 1}, {'b', 2}}));
}

}  // namespace
}  // namespace vevu::segment
