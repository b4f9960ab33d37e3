// varnel stat FILE: the commit, the layout, the tree's shape, how well the
// file's pages are used, and the readers that hold free pages back.

#include <cstdio>

#include "commands.h"
#include "source.h"
#include "tree_report.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

// What a record weighs on its own: its key and its data.
constexpr uint64_t kRecordBytes = 2 * sizeof(int32_t) + 2 * sizeof(int64_t);

void PrintLayout(const int32_t layout[kLayoutCount]) {
  std::printf("layout:");
  for (int i = 0; i < kLayoutCount; ++i) std::printf(" %d", layout[i]);
  std::printf("\n");
}

void PrintSize(uint64_t fileBytes, uint64_t records) {
  uint64_t recordBytes = records * kRecordBytes;
  std::printf("file size: %llu bytes",
              static_cast<unsigned long long>(fileBytes));
  if (recordBytes > 0)
    std::printf(", %.2f times the records' %llu",
                double(fileBytes) / double(recordBytes),
                static_cast<unsigned long long>(recordBytes));
  std::printf("\n");
}

// The free pages that wait until no reader sees the commits before them,
// and the readers that open now.
int PrintReaders(Database& database, const TreeStats& stats) {
  ReaderCensus census;
  int rc = database.Readers(&census);
  if (rc != VRN_OK) return rc;
  std::printf("held pages: %u\n", stats.heldPages);
  if (census.readers == 0) {
    std::printf("readers: none besides this one\n");
    return VRN_OK;
  }
  std::printf("readers: %u besides this one, the oldest on commit %llu\n",
              census.readers, static_cast<unsigned long long>(census.oldest));
  return VRN_OK;
}

}  // namespace

int Stat(int argc, char** argv) {
  std::string path = FileArgument("stat", argc, argv);
  Source source;
  TreeStats stats;
  int rc = OpenVerified("stat", path.c_str(), &source, &stats);
  if (rc != kExitOk) return rc;
  uint64_t fileBytes;
  rc = source.file->Size(&fileBytes);
  if (rc != VRN_OK) return ReportFailure("stat", path.c_str(), rc);
  const Meta& meta = source.database->committed();
  std::printf("commit: %llu\n", static_cast<unsigned long long>(meta.commit));
  PrintLayout(meta.layout);
  PrintTree(stats);
  PrintSize(fileBytes, stats.records);
  rc = PrintReaders(*source.database, stats);
  if (rc != VRN_OK) return ReportFailure("stat", path.c_str(), rc);
  return kExitOk;
}

}  // namespace varnel::cli
