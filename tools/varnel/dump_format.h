// The dump format that dump writes and load reads: plain text, one line per
// record in key order after one header line.
//
//   varnel-dump 1 layout 6 2 0 7 4 0 0
//   -1000 -1000 1000 1000
//
// The header gives the dump format's version and the seven layout integers;
// each record line its key halves KEY0 KEY1 (32-bit) and data halves DATA0
// DATA1 (64-bit), in decimal, separated by one space.
#ifndef VARNEL_TOOLS_VARNEL_DUMP_FORMAT_H_
#define VARNEL_TOOLS_VARNEL_DUMP_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "page.h"

namespace varnel::cli {

constexpr int kDumpVersion = 1;
// Room for the longest record line: four numbers, their signs, three
// spaces and the newline.
constexpr size_t kRecordLineRoom = 2 * 11 + 2 * 20 + 4;

struct DumpRecord {
  int32_t key[2];
  int64_t data[2];
};

std::string FormatHeader(const int32_t layout[kLayoutCount]);
// Writes the record's line, newline included, at `out`, which has room for
// kRecordLineRoom characters. Returns the end of what it wrote.
char* FormatRecord(const DumpRecord& record, char* out);

// Each takes a line without its newline and returns "" when it is well
// formed, else why it is not.
std::string ParseHeader(std::string_view line, int32_t layout[kLayoutCount]);
std::string ParseRecord(std::string_view line, DumpRecord* record);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_DUMP_FORMAT_H_
