// The BM25 model file: dump layout, escaped token keys, load and its partial updates, write errors,
// the documents-mode member, and a write that fails part-way.
#include <dirent.h>  // listing the folder after a failed write
#include <gtest/gtest.h>
#include <sys/resource.h>  // setrlimit: a file-size limit that makes a write fail
#include <unistd.h>        // access

#include <algorithm>  // std::sort of folder names
#include <cerrno>     // EFBIG
#include <csignal>    // SIGXFSZ, ignored while the limit holds
#include <fstream>    // reading dumped files
#include <limits>     // int64 bounds
#include <sstream>    // file contents
#include <stdexcept>  // expected exceptions
#include <string>
#include <vector>

#include "native/bm25/atomic_file.h"
#include "native/bm25/bm25.h"
#include "native/json/json.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::bm25 {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<int64_t>;

// A fresh directory per test, removed with the files the test wrote into it.
class ModelFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // Reads in binary so the comparison with the expected text is byte for byte.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Dumps to a new numbered file each call (model0.json, model1.json, …), so a test can dump
  // several models without overwriting an earlier file, and returns the bytes written.
  std::string DumpText(const BM25& bm25) {
    const std::string path = Path("model" + std::to_string(dumps_++) + ".json");
    bm25.dump(path);
    return Read(path);
  }

  testing::TempDir dir_;
  // Counter that gives each DumpText call its own file name.
  int dumps_ = 0;
};

// Two documents of lengths 3 and 2: counts a 2, b 2, c 1, total 5, average 2.5, the statistics
// that kSmallModelText spells out.
BM25 SmallModel() {
  BM25 bm25(0.75, 1.2);
  bm25.train(Strings{"a", "b", "a"});
  bm25.train(Strings{"b", "c"});
  return bm25;
}

// The exact dump of SmallModel: members in key order, two-space indentation, " : " between key and
// value, doubles with six decimals. Other tests use it as load input and as the content that a
// failed write must leave in place.
const char kSmallModelText[] =
    "{\n"
    "  \"_b\" : 0.750000,\n"
    "  \"_doc_count\" : 2,\n"
    "  \"_doc_length_average\" : 2.500000,\n"
    "  \"_doc_token_frequency\" : {\n"
    "    \"a\" : 2,\n"
    "    \"b\" : 2,\n"
    "    \"c\" : 1\n"
    "  },\n"
    "  \"_k1\" : 1.200000\n"
    "}";

TEST_F(ModelFileTest, DumpWritesTheFixedLayoutAndLoadRestoresIt) {
  EXPECT_EQ(DumpText(SmallModel()), kSmallModelText);
  // An empty token table still dumps as an opening brace, a blank line and a closing brace.
  EXPECT_EQ(DumpText(BM25(0.5, 2.0)),
            "{\n  \"_b\" : 0.500000,\n  \"_doc_count\" : 0,\n  \"_doc_length_average\" : "
            "0.000000,\n  \"_doc_token_frequency\" : {\n\n  },\n  \"_k1\" : 2.000000\n}");

  // Starts from other b and k1 values, so the checks below show load replaced them.
  BM25 loaded(0.1, 3.0);
  loaded.load(kSmallModelText);
  const BM25 original = SmallModel();
  EXPECT_EQ(loaded.b(), 0.75);
  EXPECT_EQ(loaded.k1(), 1.2);
  EXPECT_EQ(loaded.doc_count(), 2);
  EXPECT_EQ(loaded.doc_length_average(), 2.5);
  // The total is not in the file; load derives it as 2.5 × 2 = 5.
  EXPECT_EQ(loaded.doc_length_total(), 5);
  EXPECT_EQ(loaded.doc_token_frequency(), original.doc_token_frequency());
  const Strings doc{"a", "a", "c", "d"};
  EXPECT_EQ(loaded.encode_document(doc), original.encode_document(doc));
  EXPECT_EQ(loaded.encode_query(doc), original.encode_query(doc));
}

TEST_F(ModelFileTest, EveryTokenSurvivesDumpAndLoad) {
  Strings tokens = {
      "\"",      "\\", "\\\\", "a\\tb", "\\u00e9", "\\n\n", "\xe4\xb8\xad\xe6\x96\x87",
      "x\"y\\z", " ",  "",     "\\",    "q\\"};
  // Every single byte as its own token, control bytes and bytes above 0x7F included.
  for (int c = 0; c < 256; ++c) tokens.push_back(std::string(1, static_cast<char>(c)));
  std::string all_bytes;
  for (int c = 255; c >= 0; --c) all_bytes += static_cast<char>(c);
  tokens.push_back(all_bytes);
  BM25 original(0.75, 1.2);
  original.train(tokens);
  // Integer ids are stored under their decimal text, so 42 twice becomes key "42" with count 2.
  original.train(Ids{42, -7, 42});

  const std::string text = DumpText(original);
  {
    // The file parses with no message, and holds no raw control byte: standard JSON.
    testing::StderrCapture capture;
    json::JSON::Load(text);
    EXPECT_EQ(capture.Text(), "");
    for (const char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
    EXPECT_NE(text.find("    \"\\u0001\" : 1,\n"), std::string::npos);
  }
  BM25 loaded(0.0, 0.0);
  loaded.load(text);
  EXPECT_EQ(loaded.doc_token_frequency(), original.doc_token_frequency());
  EXPECT_EQ(loaded.doc_token_frequency().at("42"), 2);
  EXPECT_EQ(loaded.doc_token_frequency().at("-7"), 1);
  // Dumping the loaded model gives the same bytes, so escaping and unescaping are exact inverses
  // for all these tokens.
  EXPECT_EQ(DumpText(loaded), text);
}

TEST_F(ModelFileTest, RawKeysOfOlderFilesStillLoad) {
  BM25 bm25(0.75, 1.2);
  // A raw tab byte in a key means the token with a tab; keys without backslashes are unchanged.
  bm25.load(
      "{\"_b\": 0.5, \"_doc_count\": 1, \"_doc_length_average\": 3.0, \"_k1\": 1.0,"
      " \"_doc_token_frequency\": {\"plain\": 1, \"\xc3\xa9\": 1, \"a\tb\": 1, \"a\\tb\": 1}}");
  EXPECT_EQ(bm25.doc_token_frequency(),
            (BM25::TokenFrequency{{"plain", 1}, {"\xc3\xa9", 1}, {"a\tb", 1}}));
}

TEST_F(ModelFileTest, TrainingAfterLoadContinuesTheLoadedStatistics) {
  BM25 bm25(0.75, 1.2);
  bm25.load(kSmallModelText);
  bm25.train(Strings{"x"});
  EXPECT_EQ(bm25.doc_count(), 3);
  // Loaded total 5 plus the new length 1 gives 6 over 3 documents, average 2.0.
  EXPECT_EQ(bm25.doc_length_total(), 6);
  EXPECT_DOUBLE_EQ(bm25.doc_length_average(), 2.0);

  // Six decimals of 10/3 times three documents is rounded back to the whole total.
  BM25 thirds(0.75, 1.2);
  thirds.train(Strings{"a", "b", "c", "d"});
  thirds.train(Strings{"a", "b", "c"});
  thirds.train(Strings{"a", "b", "c"});
  BM25 reloaded(0.75, 1.2);
  // Lengths 4 + 3 + 3 = 10 dump as average 3.333333; load rounds 3.333333 × 3 = 9.999999 back to
  // 10.
  reloaded.load(DumpText(thirds));
  EXPECT_EQ(reloaded.doc_length_average(), 3.333333);
  EXPECT_EQ(reloaded.doc_length_total(), 10);

  // A hostile average is refused, and cannot push later training into overflow.
  BM25 hostile(0.75, 1.2);
  // An average of 1 followed by 300 zeros is refused.
  EXPECT_THROW(
      hostile.load("{\"_b\": 0.5, \"_doc_count\": 2147483000, \"_doc_length_average\": 1" +
                   std::string(300, '0') + ".0, \"_k1\": 1.0, \"_doc_token_frequency\": {}}"),
      std::runtime_error);
  EXPECT_LE(hostile.doc_length_total(), std::numeric_limits<int64_t>::max() / 2);
  hostile.train(Ids{1, 2, 3});
  // The count 2147483000 was stored before the average was refused, so training continues from it
  // to 2147483001.
  EXPECT_EQ(hostile.doc_count(), 2147483001);
  // The largest average and count that training can leave load, and training goes on.
  BM25 largest(0.75, 1.2);
  largest.load(
      "{\"_b\": 0.5, \"_doc_count\": 2147483000, \"_doc_length_average\": 2147483647.0, "
      "\"_k1\": 1.0, \"_doc_token_frequency\": {\"a\": 2147483647}}");
  // 2147483647 × 2147483000 is about 4.6e18, under the int64 maximum of about 9.2e18, so the
  // derived total fits.
  EXPECT_EQ(largest.doc_length_total(), std::llround(2147483647.0 * 2147483000.0));
  largest.train(Ids{1, 2, 3});
  EXPECT_EQ(largest.doc_count(), 2147483001);
}

TEST_F(ModelFileTest, FailingLoadKeepsWhatWasStoredBeforeTheFailure) {
  const std::string tail = "\"_doc_count\": 7, \"_doc_length_average\": 4.0, \"_b\": 0.5";
  // Each row gives the loaded text, the expected exception message and the state afterwards.
  // Members are read in the order token table, count, average, b, k1, whatever their order in the
  // text. Those read before the failure stay and the failing one is left at zero. For example,
  // "m": 1.5 merges a 9 into the table, leaves m at 0 and never reaches z. Count 7 with average
  // 4.0 gives total 28.
  const struct {
    std::string text;
    std::string message;
    int32_t doc_count;
    double average;
    int64_t total;
    double b;
    double k1;
    BM25::TokenFrequency table;
  } cases[] = {
      {"{}", "load doc_count failed", 0, 2.5, 0, 0.75, 1.2, {{"a", 2}, {"b", 2}, {"c", 1}}},
      {"[1, 2]", "load doc_count failed", 0, 2.5, 0, 0.75, 1.2, {{"a", 2}, {"b", 2}, {"c", 1}}},
      {"{\"_doc_token_frequency\": {\"a\": 9, \"m\": 1.5, \"z\": 4}, " + tail + "}",
       "load doc_token_frequency failed",
       2,
       2.5,
       5,
       0.75,
       1.2,
       {{"a", 9}, {"b", 2}, {"c", 1}, {"m", 0}}},
      {"{\"_doc_token_frequency\": [1], \"_doc_count\": 7}",
       "load doc_length_average failed",
       7,
       0.0,
       0,
       0.75,
       1.2,
       {{"a", 2}, {"b", 2}, {"c", 1}}},
      {"{\"_doc_token_frequency\": {\"d\": 1}, \"_doc_count\": 7.0}",
       "load doc_count failed",
       0,
       2.5,
       0,
       0.75,
       1.2,
       {{"a", 2}, {"b", 2}, {"c", 1}, {"d", 1}}},
      {"{\"_doc_count\": 7, \"_doc_length_average\": 4.0, \"_b\": 1}",
       "load b failed",
       7,
       4.0,
       28,
       0.0,
       1.2,
       {{"a", 2}, {"b", 2}, {"c", 1}}},
      {"{" + tail + "}", "load k1 failed", 7, 4.0, 28, 0.5, 0.0, {{"a", 2}, {"b", 2}, {"c", 1}}},
      // A count past 32 bits is refused, not wrapped to 2.
      {"{" + tail + ", \"_k1\": 2.0, \"_doc_count\": 4294967298, \"extra\": 1}",
       "load doc_count failed",
       0,
       2.5,
       0,
       0.75,
       1.2,
       {{"a", 2}, {"b", 2}, {"c", 1}}},
  };
  for (const auto& c : cases) {
    BM25 bm25 = SmallModel();
    try {
      bm25.load(c.text);
      // Every row expects an exception, so reaching this line fails the check.
      EXPECT_EQ(c.message, "") << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
    EXPECT_EQ(bm25.doc_count(), c.doc_count) << c.text;
    EXPECT_EQ(bm25.doc_length_average(), c.average) << c.text;
    EXPECT_EQ(bm25.doc_length_total(), c.total) << c.text;
    EXPECT_EQ(bm25.b(), c.b) << c.text;
    EXPECT_EQ(bm25.k1(), c.k1) << c.text;
    EXPECT_EQ(bm25.doc_token_frequency(), c.table) << c.text;
  }
}

TEST_F(ModelFileTest, RefusedTextChangesNothing) {
  BM25 bm25 = SmallModel();
  const BM25::TokenFrequency before = bm25.doc_token_frequency();
  EXPECT_THROW(
      {
        try {
          bm25.load("");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "json data should not be empty");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(bm25.load("{\"_doc_token_frequency\": {\"a\": 99999999999999999999}}"),
               std::out_of_range);
  EXPECT_THROW(bm25.load("{\"_doc_count\": -}"), std::invalid_argument);
  // The empty text, the count past int64 and the lone minus sign are all refused before anything
  // is stored.
  EXPECT_EQ(bm25.doc_token_frequency(), before);
  EXPECT_EQ(bm25.doc_count(), 2);
  EXPECT_EQ(bm25.doc_length_total(), 5);

  // Malformed text is reported by the parser; load then fails on the first missing member.
  testing::StderrCapture capture;
  EXPECT_THROW(bm25.load("{"), std::runtime_error);
  const std::string zero(1, '\0');
  EXPECT_EQ(capture.Text(), "ERROR: Parse: Unknown starting character '" + zero +
                                "'\nError: Object: Expected colon, found '" + zero + "'\n");
}

TEST_F(ModelFileTest, DumpReportsEveryFailure) {
  const BM25 bm25 = SmallModel();
  const auto message_of = [&](const std::string& path) -> std::string {
    try {
      bm25.dump(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string missing = Path("no/such/dir/model.json");
  EXPECT_EQ(message_of(missing), "Failed to dump: Unable to open file");
  // The failed open creates nothing at the missing path.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  EXPECT_EQ(message_of(dir_.Root()), "Failed to dump: Unable to open file");
  // /dev/full opens but refuses every write, so the failure comes from the write step; skipped
  // where it cannot be opened for writing.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(message_of("/dev/full"), "Failed to dump: Unable to write file");
  }

  // A path with a NUL byte would name a different file once handed to the system.
  const std::string good = Path("good.json");
  bm25.dump(good);
  // The refused path leaves good.json with its earlier content.
  EXPECT_THROW(bm25.dump(good + std::string(1, '\0') + ".bak"), std::invalid_argument);
  EXPECT_EQ(Read(good), kSmallModelText);
}

// Lowers the file-size limit of the process to `bytes` for its lifetime, so that writing past it
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Ignores SIGXFSZ before lowering the limit, because that signal's default action ends the
  // process; with it ignored, writing past the limit fails with EFBIG. Only the soft limit is
  // lowered, so the hard limit still allows raising it back.
  explicit FileSizeLimit(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit before the signal action, so SIGXFSZ never returns to its default while the
  // lowered limit still holds.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;  // would restore twice
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

// Returns the sorted entry names without "." and "..", or none when the folder cannot be opened;
// the write tests use it to prove no temporary file is left.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ModelFileTest, WriteThatFailsPartWayLeavesTheEarlierFile) {
  const std::string target = dir_.Write("model.json", kSmallModelText);
  // 64 KiB against a 4096-byte limit, so the write fails part-way through.
  const std::string big(64 * 1024, 'x');
  FileWriteStatus status;
  {
    const FileSizeLimit limit(4096);
    status = WriteFileAtomically(target, big);
  }
  EXPECT_EQ(status.error, FileWriteError::kWrite);
  EXPECT_EQ(status.errno_value, EFBIG);
  EXPECT_EQ(Read(target), kSmallModelText);
  EXPECT_EQ(FolderNames(dir_.Root()), std::vector<std::string>{"model.json"});  // no temporary

  // Through dump: the specified message, the earlier file untouched.
  BM25 bm25 = SmallModel();
  // A thousand more keys of about 20 bytes each make the dump far longer than 4096 bytes.
  for (int i = 0; i < 1000; ++i) bm25.train(Strings{"token" + std::to_string(i)});
  {
    const FileSizeLimit limit(4096);
    try {
      bm25.dump(target);
      ADD_FAILURE() << "dump past the file-size limit succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to dump: Unable to write file");
    }
  }
  EXPECT_EQ(Read(target), kSmallModelText);
  EXPECT_EQ(FolderNames(dir_.Root()), std::vector<std::string>{"model.json"});
  bm25.dump(target);  // without the limit it goes through
  // The file holds exactly the text that dumps() returns.
  EXPECT_EQ(Read(target), bm25.dumps());
}

TEST_F(ModelFileTest, DocumentsModeAddsOneMemberAndLoadTakesTheMode) {
  BM25 documents(0.75, 1.2, BM25::Frequency::kDocuments);
  documents.train(Strings{"a", "b", "a"});
  documents.train(Strings{"b", "c"});
  std::string expected = kSmallModelText;
  // In documents mode "a" counts once per document, so its count is 1 instead of 2.
  expected.replace(expected.find("\"a\" : 2"), 7, "\"a\" : 1");
  // The mode member sorts between "_doc_token_frequency" and "_k1"; occurrences mode writes no
  // such member, as the next check shows.
  expected.insert(expected.find("  \"_k1\""), "  \"_frequency\" : \"documents\",\n");
  EXPECT_EQ(DumpText(documents), expected);
  EXPECT_EQ(DumpText(SmallModel()), kSmallModelText);

  BM25 loaded(0.75, 1.2, BM25::Frequency::kOccurrences);
  loaded.load(expected);
  EXPECT_EQ(loaded.frequency(), BM25::Frequency::kDocuments);
  // Text without the member sets occurrences mode, even over a loaded documents mode.
  loaded.load(kSmallModelText);  // no member: occurrences
  EXPECT_EQ(loaded.frequency(), BM25::Frequency::kOccurrences);
  const std::string table = DumpText(loaded);
  std::string unknown = expected;
  // Case matters: "Documents" is not a known mode.
  unknown.replace(unknown.find("\"documents\""), 11, "\"Documents\"");
  EXPECT_THROW(loaded.load(unknown), std::runtime_error);
  EXPECT_EQ(loaded.frequency(), BM25::Frequency::kOccurrences);
  // The refused text has a at 1, yet the dump is unchanged, so load stored nothing from it.
  EXPECT_EQ(DumpText(loaded), table);
}

}  // namespace
}  // namespace vevu::bm25
