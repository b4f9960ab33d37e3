// Opening a database that a subcommand reads: read-only, beside other
// readers, whatever layout its creator chose.
#ifndef VARNEL_TOOLS_VARNEL_SOURCE_H_
#define VARNEL_TOOLS_VARNEL_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>

#include "database.h"
#include "exit_status.h"
#include "file.h"
#include "varnel.h"
#include "verify.h"

namespace varnel::cli {

struct Source {
  // Opened first, to read the layout, and kept for raw reads of the pages
  // of the commit that `database` reads, which no writer beside it changes.
  std::unique_ptr<File> file;
  std::unique_ptr<Database> database;
};

// Runs beside a writer and reads the last commit. Returns VRN_OK, or
// VRN_NO_FILE, VRN_CORRUPT (not a database), VRN_WRONG_LAYOUT (a T with
// other layout integers committed in between), VRN_IO_ERROR, VRN_NO_MEMORY.
int OpenSource(const char* path, Source* source);

// Says on standard error that `command` failed on `path`, with the status's
// text and `problem` when there is one. Returns kExitFailure.
int ReportFailure(std::string_view command, const char* path, int status,
                  const std::string& problem = "");

// Says on standard error that `command` could not open `path` as a database
// (OpenSource returned `status`), and what is wrong with the file as far as
// it shows. Returns kExitFailure.
int ReportOpenFailure(std::string_view command, const char* path,
                      const Source& source, int status,
                      const std::string& note = "");

// OpenSource, then the verifier over the whole file. Returns kExitOk, or
// kExitFailure after reporting what is wrong.
int OpenVerified(std::string_view command, const char* path, Source* source,
                 TreeStats* stats);

// Calls `visit(key, data)` for every record in key order until it returns
// other than VRN_OK. Returns VRN_OK after the last record, or the first
// failure of the walk or of `visit`.
template <typename Visit>
int ForEachRecord(Database& database, Visit visit) {
  int32_t key[2];
  int64_t data[2];
  int rc;
  for (bool first = true;
       (rc = database.Traverse(true, first, key, data)) == VRN_OK;
       first = false) {
    rc = visit(key, data);
    if (rc != VRN_OK) return rc;
  }
  return rc == VRN_NO_MORE ? VRN_OK : rc;
}

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_SOURCE_H_
