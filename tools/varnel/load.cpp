// varnel load FILE: reads a dump from standard input into FILE, a new
// database or an existing one that it empties, in one transaction. A line
// that is refused leaves FILE as it was, byte for byte.

#include <cstdio>
#include <memory>

#include "commands.h"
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
  return ReportFailure("load", path, rc,
                       rc == VRN_CORRUPT ? "load writes only into a database "
                                           "or a new file"
                                         : "");
}

int AddRecords(LineReader& lines, Database& database, const char* path) {
  DumpRecord record{}, previous{};
  bool first = true;
  std::string_view line;
  LineReader::Result got;
  while ((got = lines.Next(&line)) == LineReader::Result::kLine) {
    std::string why = ParseRecord(line, &record);
    if (!why.empty()) return Refuse(lines.lineNumber(), why);
    KeyCode key = EncodeKey(record.key);
    KeyCode before = EncodeKey(previous.key);
    if (!first && key == before)
      return Refuse(lines.lineNumber(), "key " + KeyText(record.key) +
                                            " repeats the key before it");
    if (!first && key < before)
      return Refuse(lines.lineNumber(), "key " + KeyText(record.key) +
                                            " lies below the key before it, " +
                                            KeyText(previous.key));
    int rc = database.Add(record.key, record.data);
    if (rc != VRN_OK) return ReportFailure("load", path, rc);
    previous = record;
    first = false;
  }
  if (got == LineReader::Result::kTooLong)
    return Refuse(lines.lineNumber(), "the line is too long");
  if (got == LineReader::Result::kReadError)
    return ReportFailure("load", "standard input", VRN_IO_ERROR);
  return kExitOk;
}

}  // namespace

int Load(const Arguments& arguments) {
  int rc = ExpectArguments("load", arguments, 1);
  if (rc != kExitOk) return rc;
  const char* path = arguments[0].data();
  LineReader lines(stdin);
  std::string_view line;
  if (lines.Next(&line) != LineReader::Result::kLine)
    return Refuse(1, "no header line");
  int32_t layout[kLayoutCount];
  std::string why = ParseHeader(line, layout);
  if (!why.empty()) return Refuse(1, why);
  bool exists;
  rc = CheckTarget(path, &exists);
  if (rc != kExitOk) return rc;
  std::unique_ptr<Database> database;
  rc = Database::Open(PosixFileSystem(), path, VRN_MODE_TRUNCATE, layout,
                      &database);
  if (rc != VRN_OK) return ReportFailure("load", path, rc);
  rc = AddRecords(lines, *database, path);
  if (rc != kExitOk) {
    // Dropping the database unclosed commits nothing; a file that this load
    // created goes, while the lock is still held.
    if (!exists) std::remove(path);
    return rc;
  }
  rc = database->Close();
  if (rc != VRN_OK) return ReportFailure("load", path, rc);
  return kExitOk;
}

}  // namespace varnel::cli
