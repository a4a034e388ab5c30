// Line logger of the segmentation engine: LIMONP_LOG writes one line, LIMONP_CHECK stops on a
// false condition.
//
//   LIMONP_LOG(LOG_ERROR) << "Decode " << word << " failed.";
//   LIMONP_CHECK(ifs.is_open()) << "open " << path << " failed.";
//
// Every line goes to standard error as
//   "2024-05-01 12:00:00 /path/file.h:42 ERROR Decode x failed.\n"
// unless a LogCapture is alive on the thread that logs: its lines are then collected, without
// their line feeds, for the caller to report as it sees fit.
//
//   std::vector<std::string> lines;
//   {
//     util::LogCapture capture(lines);  // this thread's lines go to `lines`
//     segment::Jieba segmenter(...);        // a skipped dictionary line, a FATAL line
//   }
// A failed check writes a FATAL line "exp: [ifs.is_open()] false. open ... failed." and then
// throws CheckFailure (OpenFailure, with the path and errno, for LIMONP_CHECK_OPEN), so the
// process is never ended; the message operands of a check are only evaluated when it fails.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_LOGGER_H_
#define VEVUVUVIRIV_NATIVE_UTIL_LOGGER_H_

#include <cstddef>    // size_t
#include <ctime>      // time, localtime_r, strftime
#include <iostream>   // std::cerr, the destination of every line
#include <sstream>    // collecting one line before it is written
#include <stdexcept>  // std::runtime_error, base of CheckFailure
#include <string>     // message texts
#include <utility>    // std::move
#include <vector>     // the lines a LogCapture collects

namespace vevu::util {

inline constexpr size_t LOG_DEBUG = 0;
inline constexpr size_t LOG_INFO = 1;
inline constexpr size_t LOG_WARN = 2;
inline constexpr size_t LOG_ERROR = 3;
inline constexpr size_t LOG_FATAL = 4;

// Printed level names, indexed by level.
inline constexpr const char* LOG_LEVEL_ARRAY[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

namespace detail {
// The lines of the LogCapture alive on this thread, or nullptr.
inline thread_local std::vector<std::string>* captured_lines = nullptr;
}  // namespace detail

// While alive, collects the lines that this thread logs into `lines` instead of writing them on
// standard error; captures nest (the innermost collects), and the previous destination comes
// back when it ends. `lines` must outlive the capture. Other threads are not affected.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string>& lines) : previous_(detail::captured_lines) {
    detail::captured_lines = &lines;
  }
  ~LogCapture() { detail::captured_lines = previous_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  std::vector<std::string>* previous_;
};

// One log line. Not shared between threads: each statement makes its own Logger, and lines from
// several threads only meet in std::cerr, each written with a single insertion.
class Logger {
 public:
  // Starts the line with the local time, "file:line" and the level name. A level above
  // LOG_FATAL is printed as FATAL.
  Logger(size_t level, const char* filename, int lineno) : level_(level) {
    if (level_ > LOG_FATAL) level_ = LOG_FATAL;
    char time_text[32];
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr ||
        strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
      time_text[0] = '\0';
    }
    stream_ << time_text << ' ' << filename << ':' << lineno << ' ' << LOG_LEVEL_ARRAY[level_]
            << ' ';
  }

  // Copying would write the line twice.
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the collected line and a line feed to standard error, then flushes; or hands the
  // line to this thread's LogCapture. Never throws: a line that cannot be stored is dropped.
  ~Logger() {
    if (detail::captured_lines != nullptr) {
      try {
        detail::captured_lines->push_back(stream_.str());
      } catch (...) {  // out of memory: the line is lost, not the program
      }
      return;
    }
    stream_ << '\n';
    std::cerr << stream_.str();
    std::cerr.flush();
  }

  // Returns the stream that collects the message; valid until the Logger is destroyed.
  std::ostream& Stream() { return stream_; }

 private:
  std::ostringstream stream_;
  size_t level_;
};

// Thrown by a failed LIMONP_CHECK after its FATAL line has been written. what() is the line's
// message ("exp: [" + expression + "] false. " + detail); Expression() is the checked source text.
class CheckFailure : public std::runtime_error {
 public:
  CheckFailure(const std::string& message, std::string expression)
      : std::runtime_error(message), expression_(std::move(expression)) {}

  const std::string& Expression() const noexcept { return expression_; }

 private:
  std::string expression_;
};

// Thrown by a failed LIMONP_CHECK_OPEN after its FATAL line has been written: a data file that
// could not be opened for reading. Carries what the caller needs to report it without parsing
// the message: the path as given and the errno of the failed open.
class OpenFailure : public CheckFailure {
 public:
  OpenFailure(const std::string& message, std::string expression, std::string path, int error)
      : CheckFailure(message, std::move(expression)), path_(std::move(path)), error_(error) {}

  const std::string& Path() const noexcept { return path_; }

  // The errno of the failed open (EISDIR for a folder); 0 when the system gave none.
  int Error() const noexcept { return error_; }

 private:
  std::string path_;
  int error_;
};

namespace detail {

// Writes the FATAL line of the failed check of `expression` at filename:lineno, its message
// "exp: [<expression>] false. <detail>", and returns that message. The line is written and
// flushed before this returns, so before anything unwinds.
inline std::string WriteFatalLine(const char* expression, const char* filename, int lineno,
                                  std::ostream& detail) {
  // The detail stream is always CheckMessage::Stream(), an std::ostringstream.
  std::string message = std::string("exp: [") + expression + "] false. " +
                        static_cast<std::ostringstream&>(detail).str();
  Logger(LOG_FATAL, filename, lineno).Stream() << message;
  return message;
}

// Collects the caller's detail text of a failed check; lives until the end of the statement.
class CheckMessage {
 public:
  std::ostream& Stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

// Left operand of the failed-check statement: `CheckFailer(...) & CheckMessage().Stream() << x`.
// `&` binds looser than `<<`, so the whole detail is collected before operator& runs.
class CheckFailer {
 public:
  CheckFailer(const char* expression, const char* filename, int lineno)
      : expression_(expression), filename_(filename), lineno_(lineno) {}

  // Writes the FATAL line, then throws CheckFailure carrying its message.
  [[noreturn]] void operator&(std::ostream& detail) const {
    throw CheckFailure(WriteFatalLine(expression_, filename_, lineno_, detail), expression_);
  }

 private:
  const char* expression_;
  const char* filename_;
  int lineno_;
};

// The same for LIMONP_CHECK_OPEN: throws OpenFailure with the path and errno.
class OpenFailer {
 public:
  OpenFailer(const char* expression, const std::string& path, int error, const char* filename,
             int lineno)
      : expression_(expression), path_(path), error_(error), filename_(filename), lineno_(lineno) {}

  // Writes the FATAL line, then throws OpenFailure carrying its message, the path and errno.
  [[noreturn]] void operator&(std::ostream& detail) const {
    throw OpenFailure(WriteFatalLine(expression_, filename_, lineno_, detail), expression_, path_,
                      error_);
  }

 private:
  const char* expression_;
  const std::string& path_;
  int error_;
  const char* filename_;
  int lineno_;
};

}  // namespace detail
}  // namespace vevu::util

// Yields the message stream of a log line at `level`, one of the bare names LOG_DEBUG ...
// LOG_FATAL. The line is written at the end of the statement.
#define LIMONP_LOG(level) ::vevu::util::Logger(::vevu::util::level, __FILE__, __LINE__).Stream()

// When `exp` is false: collects the message written after it, writes the FATAL line
// "exp: [<exp>] false. <message>" and throws util::CheckFailure. When `exp` holds, nothing is
// written and the message operands are not evaluated.
#define LIMONP_CHECK(exp)                                               \
  (exp) ? (void)0                                                       \
        : ::vevu::util::detail::CheckFailer(#exp, __FILE__, __LINE__) & \
              ::vevu::util::detail::CheckMessage().Stream()

// The check of a data file's opening: like LIMONP_CHECK, but a false `exp` throws
// util::OpenFailure carrying `path` and `error` (the errno of the failed open, see
// util::OpenForReading), for callers that report a file they cannot read as such.
#define LIMONP_CHECK_OPEN(exp, path, error)                                         \
  (exp) ? (void)0                                                                   \
        : ::vevu::util::detail::OpenFailer(#exp, path, error, __FILE__, __LINE__) & \
              ::vevu::util::detail::CheckMessage().Stream()

#endif  // VEVUVUVIRIV_NATIVE_UTIL_LOGGER_H_
