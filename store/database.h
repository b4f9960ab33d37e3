// A database: one open file, its pager and its tree, and the rules of the
// three open modes. The C entry points in api.cpp are a thin layer over it.
#ifndef VARNEL_STORE_DATABASE_H_
#define VARNEL_STORE_DATABASE_H_

#include <memory>
#include <string>

#include "btree.h"
#include "file.h"
#include "pager.h"
#include "readers.h"
#include "settings.h"
#include "verify.h"
#include "varnel.h"

namespace varnel {

class Database {
 public:
  // Opens `path` in `mode` ('T', 'R' or 'W'), with a page cache of about
  // `cacheBytes`; T and W wait up to `wait` for another writer to close.
  // Returns VRN_OK with the database in `out`, or the status of the failure.
  static int Open(FileSystem& fs, const char* path, int mode,
                  const int32_t layout[kLayoutCount],
                  std::unique_ptr<Database>* out,
                  size_t cacheBytes = kDefaultCacheBytes,
                  const LockWait& wait = {});

  int Get(const int32_t key[2], int64_t data[2]);
  int Add(const int32_t key[2], const int64_t data[2]);
  int Change(const int32_t key[2], const int64_t data[2]);
  int Delete(const int32_t key[2]);
  int Traverse(bool ascending, bool first, int32_t key[2], int64_t data[2]);
  int Verify(TreeStats* stats);
  // Commits a T or W open's changes. Returns VRN_OK, VRN_IO_ERROR, or
  // VRN_CORRUPT when the commit meets a damaged page.
  int Close();

  // The commit this open began from: its id, layout, root and page count.
  const Meta& committed() const { return pager_->committed(); }

  // The live readers besides this open. Returns VRN_OK or VRN_IO_ERROR.
  int Readers(ReaderCensus* census) { return readers_->Census(census); }

  // Where the last fault that Verify or a read found lies, for people.
  const std::string& problem() const { return problem_; }

 private:
  Database(FileSystem& fs, const char* path,
           std::unique_ptr<ReaderTable> readers, std::unique_ptr<Pager> pager,
           const int32_t layout[kLayoutCount]);
  template <typename Step>
  int Make(Step change);
  int CheckWritable() const;
  // At every call: the cache gives back what exceeds its budget.
  int Trim();

  FileSystem& fs_;
  std::string path_;
  // Its locks lie on the file that the pager owns, and go with it, once the
  // pages are let go.
  std::unique_ptr<ReaderTable> readers_;
  std::unique_ptr<Pager> pager_;
  Btree tree_;
  int32_t layout_[kLayoutCount];
  // The first failure of a change that may have left the tree half done;
  // once set, no change and no commit happens.
  int failed_ = VRN_OK;
  // Whether the file's name is known to be durable already.
  bool nameDurable_ = false;
  std::string problem_;
};

}  // namespace varnel

#endif  // VARNEL_STORE_DATABASE_H_
