/*
 * Hands out lines as views into the buffer: Next looks for a newline among the unread bytes and,
 * finding none, has Refill move them to the front and read more, which overwrites earlier views.
 */
#include "line_reader.h"

#include <cstring>

namespace varnel::cli {

LineReader::LineReader(std::FILE* stream)
    : stream_(stream), buffer_(new char[kBufferSize]) {}

// Moves the unread bytes to the front and reads after them.
void LineReader::Refill() {
  size_t unread = end_ - begin_;
  std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
  begin_ = 0;
  end_ = unread;
  size_t got = std::fread(buffer_.get() + end_, 1, kBufferSize - end_, stream_);
  end_ += got;
  if (got == 0) {
    ended_ = true;
    failed_ = std::ferror(stream_) != 0;
  }
}

LineReader::Result LineReader::Next(std::string_view* line) {
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const auto* newline =
        static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    size_t length = newline ? size_t(newline - start) : end_ - begin_;
    // Input "a\nb" gives "a", then "b" once the stream has ended; "a\n" gives no empty line after
    // "a".
    if (newline != nullptr || (ended_ && length > 0)) {
      *line = std::string_view(start, length);
      begin_ += newline ? length + 1 : length;
      ++lineNumber_;
      return Result::kLine;
    }
    if (ended_) return failed_ ? Result::kReadError : Result::kEnd;
    // Moving bytes can gain no room here, and a read of zero bytes would pass for the end of
    // input.
    if (begin_ == 0 && end_ == kBufferSize) {
      ++lineNumber_;
      return Result::kTooLong;
    }
    Refill();
  }
}

}  // namespace varnel::cli
