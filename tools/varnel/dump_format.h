// The dump format that dump writes and load reads: plain text, one line per
// record in key order between a header line and an end line.
//
//   varnel-dump 2 layout 6 2 0 7 4 0 0
//   -1000 -1000 1000 1000
//   end records 1 crc32c 0c8f5b6e
//
// The header gives the dump format's version and the seven layout integers;
// each record line its key halves KEY0 KEY1 (32-bit) and data halves DATA0
// DATA1 (64-bit), in decimal, separated by one space; the end line the
// number of record lines and the CRC-32C of every byte before the end line,
// in eight lowercase hexadecimal digits. A dump cut short lacks its end
// line, so a load can tell it from a whole one. Version 1 had no end line.
#ifndef VARNEL_TOOLS_VARNEL_DUMP_FORMAT_H_
#define VARNEL_TOOLS_VARNEL_DUMP_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "page.h"

namespace varnel::cli {

constexpr int kDumpVersion = 2;
// The version before the end line, which load still reads.
constexpr int kDumpVersionWithoutEnd = 1;
// Room for the longest record line: four numbers, their signs, three
// spaces and the newline.
constexpr size_t kRecordLineRoom = 2 * 11 + 2 * 20 + 4;

struct DumpRecord {
  int32_t key[2];
  int64_t data[2];
};

// What the end line states about the lines before it.
struct DumpEnd {
  uint64_t records;
  uint32_t checksum;
};

std::string FormatHeader(const int32_t layout[kLayoutCount]);
std::string FormatEnd(const DumpEnd& end);
// Writes the record's line, newline included, at `out`, which has room for
// kRecordLineRoom characters. Returns the end of what it wrote.
char* FormatRecord(const DumpRecord& record, char* out);

// Each takes a line without its newline and returns "" when it is well
// formed, else why it is not.
std::string ParseHeader(std::string_view line, int* version,
                        int32_t layout[kLayoutCount]);
std::string ParseRecord(std::string_view line, DumpRecord* record);
// Whether a line of a dump with an end line is that line, well formed or
// not: a record line starts with a digit or a sign.
bool IsEndLine(std::string_view line);
std::string ParseEnd(std::string_view line, DumpEnd* end);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_DUMP_FORMAT_H_
