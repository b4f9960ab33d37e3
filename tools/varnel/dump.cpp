// varnel dump FILE: every record, in key order, in the dump format. A dump
// that fails part way writes no end line.

#include <cstdio>
#include <memory>

#include "checksum.h"
#include "commands.h"
#include "dump_format.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

// Writes the lines through a buffer of its own: a million records make
// a million lines, and one fwrite each would cost more than the walk. It
// sums every byte it writes for the end line.
class Output {
 public:
  Output() : buffer_(new char[kSize]) {}
  void AddHeader(const std::string& header) {
    Flush();
    Write(header.data(), header.size());
  }
  void Add(const DumpRecord& record) {
    if (used_ + kRecordLineRoom > kSize) Flush();
    used_ = size_t(FormatRecord(record, buffer_.get() + used_) - buffer_.get());
    ++records_;
  }
  // Writes the end line, which only a dump that read every record has.
  // Returns false when any write to standard output failed.
  bool Finish() {
    Flush();
    std::fputs(FormatEnd({records_, checksum_}).c_str(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  }

 private:
  void Flush() {
    Write(buffer_.get(), used_);
    used_ = 0;
  }
  void Write(const char* bytes, size_t count) {
    checksum_ = Crc32cExtend(checksum_, bytes, count);
    std::fwrite(bytes, 1, count, stdout);
  }

  static constexpr size_t kSize = 1 << 16;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  uint64_t records_ = 0;
  uint32_t checksum_ = 0;
};

}  // namespace

int Dump(int argc, char** argv) {
  std::string file = FileArgument("dump", argc, argv);
  const char* path = file.c_str();
  Source source;
  int rc = OpenSource(path, &source);
  if (rc != VRN_OK) return ReportOpenFailure("dump", path, source, rc);
  Output output;
  output.AddHeader(FormatHeader(source.database->committed().layout));
  rc = ForEachRecord(
      *source.database, [&](const int32_t key[2], const int64_t data[2]) {
        output.Add(DumpRecord{{key[0], key[1]}, {data[0], data[1]}});
        return int(VRN_OK);
      });
  if (rc != VRN_OK)
    return ReportFailure("dump", path, rc, source.database->problem());
  if (!output.Finish())
    return ReportFailure("dump", path, VRN_IO_ERROR,
                         "cannot write standard output");
  return kExitOk;
}

}  // namespace varnel::cli
