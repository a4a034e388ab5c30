// Test helper: redirects std::cerr into a string for the lifetime of one object.
//
//   StderrCapture capture;
//   LIMONP_LOG(LOG_ERROR) << "x";
//   EXPECT_NE(capture.Text().find("ERROR x"), std::string::npos);
#ifndef VEVUVUVIRIV_TESTS_CPP_STDERR_CAPTURE_H_
#define VEVUVUVIRIV_TESTS_CPP_STDERR_CAPTURE_H_

#include <iostream>  // std::cerr
#include <sstream>   // the capture buffer
#include <string>    // captured text

namespace vevu::testing {

// Not safe for concurrent use: it swaps the process-wide std::cerr buffer, restored on
// destruction. Copying would restore the buffer twice.
class StderrCapture {
 public:
  StderrCapture() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { std::cerr.rdbuf(saved_); }

  // Returns everything written to std::cerr since construction.
  std::string Text() const { return buffer_.str(); }

  // Returns the number of line feeds written so far.
  size_t LineCount() const {
    size_t n = 0;
    for (char c : buffer_.str()) n += c == '\n';
    return n;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

}  // namespace vevu::testing

#endif  // VEVUVUVIRIV_TESTS_CPP_STDERR_CAPTURE_H_
