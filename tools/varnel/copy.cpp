// varnel copy [--compact] SOURCE TARGET: a consistent copy of a database,
// made through a read-only open beside its readers, into a new file.

#include <cstdio>
#include <memory>

#include "commands.h"
#include "compact.h"
#include "source.h"
#include "target_file.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

constexpr PageNo kCopyRun = 256;  // pages read and written at a time

// Page for page: the tree, the free list and the free pages at their page
// numbers, under the source's newest meta in both slots.
int CopyPages(Source& source, File& target) {
  const Meta& meta = source.database->committed();
  auto pages = std::make_unique<Page[]>(kCopyRun);
  for (PageNo at = kMetaPages; at < meta.pageCount; at += kCopyRun) {
    PageNo run = std::min(kCopyRun, meta.pageCount - at);
    uint64_t offset = uint64_t(at) * kPageSize;
    int rc = source.file->ReadAt(offset, pages.get(), run * kPageSize);
    if (rc != VRN_OK) return rc;
    iovec part{pages.get(), run * kPageSize};
    rc = target.WriteAt(offset, &part, 1);
    if (rc != VRN_OK) return rc;
  }
  return WriteBothMetas(target, meta);
}

// The tree written anew from its records, as the same commit.
int CompactPages(Source& source, File& target) {
  const Meta& meta = source.database->committed();
  CompactWriter writer(target, meta.commit, meta.layout);
  int rc = ForEachRecord(*source.database,
                         [&](const int32_t key[2], const int64_t data[2]) {
                           return writer.Add(EncodeKey(key), data);
                         });
  if (rc != VRN_OK) return rc;
  return writer.Finish();
}

}  // namespace

int Copy(int argc, char** argv) {
  bool compact = false;
  std::string sourceFile, targetFile;
  varnel_tools::CommandLine line = SubcommandLine("copy");
  line.Flag("--compact", &compact);
  line.Text("SOURCE", &sourceFile);
  line.Text("TARGET", &targetFile);
  line.Parse(argc, argv);
  const char* sourcePath = sourceFile.c_str();
  const char* targetPath = targetFile.c_str();
  Source source;
  TreeStats stats;
  int rc = OpenVerified("copy", sourcePath, &source, &stats);
  if (rc != kExitOk) return rc;
  TargetFile target(targetPath);
  rc = target.Create();
  if (rc == VRN_OK)
    rc = compact ? CompactPages(source, target.file())
                 : CopyPages(source, target.file());
  if (rc == VRN_OK) rc = target.Commit();
  if (rc == VRN_EXISTS) {
    std::fprintf(stderr,
                 "varnel copy: %s: exists already; copy makes only "
                 "a new file\n",
                 targetPath);
    return kExitFailure;
  }
  if (rc != VRN_OK) return ReportFailure("copy", targetPath, rc);
  return kExitOk;
}

}  // namespace varnel::cli
