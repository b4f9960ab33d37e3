// varnel-check FILE: opens a database read-only, verifies the whole file and
// prints what it holds, or the first problem found.

#include <cstdio>
#include <memory>

#include "database.h"
#include "page.h"
#include "pager.h"
#include "varnel.h"

namespace {

// Reads the layout integers of the file's newest commit, so that the check
// opens any database, whatever layout its creator chose.
int ReadLayout(const char* path, int32_t layout[varnel::kLayoutCount]) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return VRN_NO_FILE;
  auto pages = std::make_unique<varnel::Page[]>(varnel::kMetaPages);
  size_t got = std::fread(pages.get(), varnel::kPageSize, varnel::kMetaPages, file);
  std::fclose(file);
  varnel::Meta newest;
  bool any = false;
  for (varnel::PageNo slot = 0; slot < got; ++slot) {
    varnel::Meta meta;
    if (varnel::DecodeMeta(pages[slot], slot, &meta) != VRN_OK) continue;
    if (!any || meta.commit > newest.commit) newest = meta;
    any = true;
  }
  if (!any) return VRN_CORRUPT;
  for (int i = 0; i < varnel::kLayoutCount; ++i) layout[i] = newest.layout[i];
  return VRN_OK;
}

int Fail(const char* path, int rc, const std::string& problem) {
  std::printf("%s: %s%s%s\n", path, VrnStatusText(rc),
              problem.empty() ? "" : ": ", problem.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnel-check FILE\n");
    return 2;
  }
  const char* path = argv[1];
  int32_t layout[varnel::kLayoutCount];
  int rc = ReadLayout(path, layout);
  if (rc != VRN_OK) return Fail(path, rc, "no valid meta page");
  std::unique_ptr<varnel::Database> database;
  rc = varnel::Database::Open(varnel::PosixFileSystem(), path, VRN_MODE_READ,
                              layout, &database);
  if (rc != VRN_OK) return Fail(path, rc, "");
  varnel::TreeStats stats;
  rc = database->Verify(&stats);
  if (rc != VRN_OK) return Fail(path, rc, database->problem());
  std::printf(
      "%s: ok\nrecords: %llu\ndepth: %u\npages: %u (%u leaves, %u branches, "
      "%u free)\nleaf fill: %.1f%%\n",
      path, static_cast<unsigned long long>(stats.records), stats.depth,
      stats.pages, stats.leaves, stats.branches, stats.freePages,
      100.0 * stats.leafFill);
  return 0;
}
