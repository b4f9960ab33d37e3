// Reads a stream line by line through one fixed buffer, so that an input of
// any length takes the same memory.
#ifndef VARNEL_TOOLS_VARNEL_LINE_READER_H_
#define VARNEL_TOOLS_VARNEL_LINE_READER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace varnel::cli {

class LineReader {
 public:
  enum class Result {
    kLine,       // `line` holds the next line, without its newline
    kEnd,        // no more input
    kTooLong,    // the line does not fit the buffer
    kReadError,  // the stream failed
  };

  explicit LineReader(std::FILE* stream);

  // The line stays valid until the next call. The last line of the input
  // need not end in a newline.
  Result Next(std::string_view* line);
  // The number of the line that Next returned last, from 1.
  uint64_t lineNumber() const { return lineNumber_; }

 private:
  void Refill();

  static constexpr size_t kBufferSize = 1 << 20;
  std::FILE* stream_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  uint64_t lineNumber_ = 0;
};

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_LINE_READER_H_
