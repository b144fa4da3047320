// Shared by the fuzz targets: a reader that takes choices and strings from
// the fuzzer's bytes, and a check that stops the run with a message when a
// property of the code under test does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class input {
 public:
  input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ == size_; }

  // One byte, or 0 when the input is used up.
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // A choice among n (n > 0).
  unsigned choice(unsigned n) { return byte() % n; }

  // Bytes up to the next `separator` (dropped) or the end of the input.
  std::string until(char separator) {
    std::string text;
    while (at_ < size_) {
      char c = static_cast<char>(data_[at_++]);
      if (c == separator) break;
      text.push_back(c);
    }
    return text;
  }

  // Everything left.
  std::string rest() {
    std::string text(reinterpret_cast<const char *>(data_ + at_), size_ - at_);
    at_ = size_;
    return text;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Sends the diagnostics of the code under test to /dev/null.  Only the
// stdio stream is replaced: the sanitizers and the fuzzer write their
// reports to descriptor 2 directly, and those must still be seen.
inline void silence_diagnostics() {
  static std::FILE *sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) stderr = sink;
}

}  // namespace fuzz

// The real standard error, unbuffered, whatever silence_diagnostics() did.
inline std::FILE *fuzz_report_stream() {
  static std::FILE *report = [] {
    std::FILE *stream = fdopen(2, "w");
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream != nullptr ? stream : stdout;
  }();
  return report;
}

// A property of the code under test failed: report it and abort, which the
// fuzzer records as a crash with the input that caused it.
#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(::fuzz_report_stream(), "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                                                \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
