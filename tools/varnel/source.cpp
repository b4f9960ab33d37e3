/*
 * Opens a database for reading and words the failures for the subcommands. OpenSource opens the
 * file, takes the layout from its meta pages through ReadLayout and hands that to Database::Open;
 * OpenVerified adds a run of the verifier. The two report functions print one line to standard
 * error and return kExitFailure, so a caller can return their result directly.
 */
#include "source.h"

#include <algorithm>
#include <cstdio>

#include "file_diagnosis.h"
#include "page.h"
#include "pager.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

// The layout integers of the newest valid meta page, so that the open
// accepts the file whatever layout its creator chose.
int ReadLayout(File& file, int32_t layout[kLayoutCount]) {
  auto pages = std::make_unique<Page[]>(kMetaPages);
  int rc = file.ReadAt(0, pages.get(), kMetaPages * kPageSize);
  if (rc != VRN_OK) return rc;
  Meta newest;
  bool any = false;
  for (PageNo slot = 0; slot < kMetaPages; ++slot) {
    Meta meta;
    // A slot that does not decode is passed over, so one valid meta page is enough.
    if (DecodeMeta(pages[slot], slot, &meta) != VRN_OK) continue;
    // `newest` means nothing until `any` is set, so the first valid page is taken whatever its
    // commit. With commits 8 and 7, the 8 stays.
    if (!any || meta.commit > newest.commit) newest = meta;
    any = true;
  }
  if (!any) return VRN_CORRUPT;
  std::copy_n(newest.layout, kLayoutCount, layout);
  return VRN_OK;
}

}  // namespace

int OpenSource(const char* path, Source* source) {
  FileSystem& fs = PosixFileSystem();
  bool created;
  int rc = fs.Open(path, OpenKind::kRead, {}, &source->file, &created);
  if (rc != VRN_OK) return rc;
  int32_t layout[kLayoutCount];
  rc = ReadLayout(*source->file, layout);
  // `source->file` stays open on this return, and ReportOpenFailure passes it on for the
  // diagnosis.
  if (rc != VRN_OK) return rc;
  return Database::Open(fs, path, VRN_MODE_READ, layout, &source->database);
}

int ReportFailure(std::string_view command, const char* path, int status,
                  const std::string& problem) {
  // A string_view need not end in a null, hence the explicit length.
  std::fprintf(stderr, "varnel %.*s: %s: %s%s%s\n", int(command.size()),
               command.data(), path, VrnStatusText(status),
               problem.empty() ? "" : ": ", problem.c_str());
  return kExitFailure;
}

int ReportOpenFailure(std::string_view command, const char* path,
                      const Source& source, int status,
                      const std::string& note) {
  std::string what = DescribeOpenFailure(path, source.file.get(), status);
  std::fprintf(stderr, "varnel %.*s: %s: %s%s%s\n", int(command.size()),
               command.data(), path, what.c_str(), note.empty() ? "" : ": ",
               note.c_str());
  return kExitFailure;
}

int OpenVerified(std::string_view command, const char* path, Source* source,
                 TreeStats* stats) {
  int rc = OpenSource(path, source);
  if (rc != VRN_OK) return ReportOpenFailure(command, path, *source, rc);
  rc = source->database->Verify(stats);
  // `rc` is a VRN status up to here, while the function returns exit statuses: callers compare
  // with kExitOk.
  if (rc != VRN_OK)
    return ReportFailure(command, path, rc, source->database->problem());
  return kExitOk;
}

}  // namespace varnel::cli
