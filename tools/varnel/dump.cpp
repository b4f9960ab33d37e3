// varnel dump FILE: every record, in key order, in the dump format.

#include <cstdio>
#include <memory>

#include "commands.h"
#include "dump_format.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

// Writes the lines through a buffer of its own: a million records make
// a million lines, and one fwrite each would cost more than the walk.
class Output {
 public:
  Output() : buffer_(new char[kSize]) {}
  void Add(const DumpRecord& record) {
    if (used_ + kRecordLineRoom > kSize) Flush();
    used_ = size_t(FormatRecord(record, buffer_.get() + used_) - buffer_.get());
  }
  // Returns false when any write to standard output failed.
  bool Finish() {
    Flush();
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  }

 private:
  void Flush() {
    std::fwrite(buffer_.get(), 1, used_, stdout);
    used_ = 0;
  }

  static constexpr size_t kSize = 1 << 16;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

}  // namespace

int Dump(const Arguments& arguments) {
  Source source;
  int rc = OpenFileArgument("dump", arguments, &source);
  if (rc != kExitOk) return rc;
  const char* path = arguments[0].data();
  std::fputs(FormatHeader(source.database->committed().layout).c_str(), stdout);
  Output output;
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
