// varnel load FILE: reads a dump from standard input into FILE, a new
// database or an existing one that it empties, in one transaction. A line
// that is refused, or a dump without its end line, leaves FILE as it was,
// byte for byte.

#include <cstdio>
#include <memory>

#include "checksum.h"
#include "commands.h"
#include "common/counted.h"
#include "dump_format.h"
#include "line_reader.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

int Refuse(uint64_t lineNumber, const std::string& why) {
  std::fprintf(stderr, "varnel load: line %llu: %s\n",
               static_cast<unsigned long long>(lineNumber), why.c_str());
  return kExitFailure;
}

std::string RecordsText(uint64_t count) {
  return varnel_tools::Counted(count, "record", "records");
}

std::string KeyText(const int32_t key[2]) {
  return std::to_string(key[0]) + " " + std::to_string(key[1]);
}

// A T open would turn a file that is not a database into an empty one at
// once, so the target must be missing or a database.
int CheckTarget(const char* path, bool* exists) {
  Source source;
  int rc = OpenSource(path, &source);
  *exists = rc != VRN_NO_FILE;
  if (rc == VRN_OK || rc == VRN_NO_FILE) return kExitOk;
  return ReportOpenFailure("load", path, source, rc,
                           rc == VRN_CORRUPT ? "load writes only into a "
                                               "database or a new file"
                                             : "");
}

// What load has read of the dump: the record lines and the checksum of
// every byte so far.
struct Tally {
  uint64_t records = 0;
  uint32_t checksum = 0;

  void Sum(std::string_view line) {
    checksum = Crc32cExtend(checksum, line.data(), line.size());
    checksum = Crc32cExtend(checksum, "\n", 1);
  }
};

// The end line must state what came before it and be the last line.
int CheckEnd(LineReader& lines, std::string_view line, const Tally& tally) {
  DumpEnd end;
  std::string why = ParseEnd(line, &end);
  if (!why.empty()) return Refuse(lines.lineNumber(), why);
  if (end.records != tally.records)
    return Refuse(lines.lineNumber(),
                  "the end line counts " + RecordsText(end.records) +
                      ", the dump holds " + std::to_string(tally.records));
  if (end.checksum != tally.checksum)
    return Refuse(lines.lineNumber(),
                  "the lines before the end line do not match its checksum");
  if (lines.Next(&line) != LineReader::Result::kEnd)
    return Refuse(lines.lineNumber(), "a line follows the end line");
  return kExitOk;
}

// Keys may come in any order: the btree fills its pages as well as it can
// for what comes in order, and takes the rest as any transaction's adds.
int AddRecord(const LineReader& lines, Database& database, const char* path,
              const DumpRecord& record, const DumpRecord* previous) {
  if (previous && EncodeKey(record.key) == EncodeKey(previous->key))
    return Refuse(lines.lineNumber(),
                  "key " + KeyText(record.key) + " repeats the key before it");
  int rc = database.Add(record.key, record.data);
  if (rc == VRN_EXISTS)
    return Refuse(lines.lineNumber(), "key " + KeyText(record.key) +
                                          " repeats the key of an earlier "
                                          "line");
  if (rc != VRN_OK) return ReportFailure("load", path, rc);
  return kExitOk;
}

int AddRecords(LineReader& lines, int version, Database& database,
               const char* path, Tally& tally) {
  DumpRecord record{}, previous{};
  std::string_view line;
  LineReader::Result got;
  while ((got = lines.Next(&line)) == LineReader::Result::kLine) {
    if (version != kDumpVersionWithoutEnd && IsEndLine(line))
      return CheckEnd(lines, line, tally);
    std::string why = ParseRecord(line, &record);
    if (!why.empty()) return Refuse(lines.lineNumber(), why);
    int rc = AddRecord(lines, database, path, record,
                       tally.records == 0 ? nullptr : &previous);
    if (rc != kExitOk) return rc;
    tally.Sum(line);
    ++tally.records;
    previous = record;
  }
  if (got == LineReader::Result::kTooLong)
    return Refuse(lines.lineNumber(), "the line is too long");
  if (got == LineReader::Result::kReadError)
    return ReportFailure("load", "standard input", VRN_IO_ERROR);
  if (version != kDumpVersionWithoutEnd)
    return Refuse(lines.lineNumber() + 1,
                  "no end line: the dump was cut short after " +
                      RecordsText(tally.records));
  return kExitOk;
}

}  // namespace

int Load(int argc, char** argv) {
  std::string file = FileArgument("load", argc, argv);
  const char* path = file.c_str();
  LineReader lines(stdin);
  std::string_view line;
  if (lines.Next(&line) != LineReader::Result::kLine)
    return Refuse(1, "no header line");
  int version;
  int32_t layout[kLayoutCount];
  std::string why = ParseHeader(line, &version, layout);
  if (!why.empty()) return Refuse(1, why);
  Tally tally;
  tally.Sum(line);
  bool exists;
  int rc = CheckTarget(path, &exists);
  if (rc != kExitOk) return rc;
  std::unique_ptr<Database> database;
  rc = Database::Open(PosixFileSystem(), path, VRN_MODE_TRUNCATE, layout,
                      &database);
  if (rc != VRN_OK) return ReportFailure("load", path, rc);
  rc = AddRecords(lines, version, *database, path, tally);
  if (rc != kExitOk) {
    // Dropping the database unclosed commits nothing; a file that this load
    // created goes, while the lock is still held.
    if (!exists) std::remove(path);
    return rc;
  }
  rc = database->Close();
  if (rc != VRN_OK) return ReportFailure("load", path, rc);
  if (version == kDumpVersionWithoutEnd)
    std::fprintf(stderr,
                 "varnel load: warning: %s: loaded %s from a version 1 "
                 "dump, which has no end line: whether the dump was "
                 "complete cannot be checked\n",
                 path, RecordsText(tally.records).c_str());
  return kExitOk;
}

}  // namespace varnel::cli
