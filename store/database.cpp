#include "database.h"

#include <cstring>
#include <new>

#include "varnel.h"

namespace varnel {
namespace {

bool HoldsPagesOf(const Meta& meta, uint64_t fileSize) {
  return uint64_t(meta.pageCount) * kPageSize <= fileSize;
}

// The metas, then the file's size: a writer extends the file before it
// writes a meta that counts more pages. A file too short for the metas
// fails the read as damaged. The writer's own open has the size already:
// no other writer changes it.
int ReadMetas(File& file, bool writer, Page* pages, uint64_t* size) {
  int rc = file.ReadAt(0, pages, kMetaPages * kPageSize);
  if (rc != VRN_OK) return rc;
  if (!writer) return file.Size(size);
  *size = file.sizeAtOpen();
  return VRN_OK;
}

// The newest valid meta page, whose pages the file must hold; the other
// slot is the fallback when it is valid and its pages lie in the file too.
// A torn or damaged newest meta, which a power cut during its write leaves,
// gives way to the other one. But a commit makes its pages and the file's
// size durable before it writes its meta, and no commit cuts the file below
// what a meta on disk counts: a file that ends before the newest valid
// meta's pages was cut after that commit's close returned, and opening the
// older commit would lose it in silence, so it is damaged.
// A reader beside a writer may find the metas it read no longer fit the
// file, which commits since have cut: it reads them again until they do,
// or until it reads the same ones twice, when no meta was written around
// the size it read between.
int ReadNewestMeta(File& file, bool writer, Meta* meta, FileFacts* facts) {
  uint64_t size;
  auto pages = std::make_unique<Page[]>(kMetaPages);
  auto again = std::make_unique<Page[]>(kMetaPages);
  int rc = ReadMetas(file, writer, pages.get(), &size);
  Meta metas[kMetaPages];
  bool valid[kMetaPages] = {};
  PageNo newest = 0;
  while (rc == VRN_OK) {
    for (PageNo slot = 0; slot < kMetaPages; ++slot) {
      valid[slot] = DecodeMeta(pages[slot], slot, &metas[slot]) == VRN_OK;
      // A meta that a newer build wrote is no torn one: the file is of a
      // format this build does not know, and falling back past it would
      // lose its commit. Only a meta that did not decode can be one.
      if (!valid[slot] && NewerVersion(pages[slot], slot) != 0)
        return VRN_CORRUPT;
    }
    newest =
        valid[1] && (!valid[0] || metas[1].commit > metas[0].commit) ? 1 : 0;
    if (valid[newest] && HoldsPagesOf(metas[newest], size)) break;
    rc = ReadMetas(file, writer, again.get(), &size);
    if (rc == VRN_OK &&
        std::memcmp(pages.get(), again.get(), kMetaPages * kPageSize) == 0)
      rc = VRN_CORRUPT;
    std::swap(pages, again);
  }
  if (rc != VRN_OK) return rc;
  PageNo other = kMetaPages - 1 - newest;
  bool fallback = valid[other] && HoldsPagesOf(metas[other], size);
  *meta = metas[newest];
  *facts = FileFacts{fallback ? metas[other].pageCount : 0, size, newest,
                     pages[newest].meta.version < kVersion};
  return VRN_OK;
}

// Makes the file an empty database: what it held was not one, so there is
// nothing to keep. Both meta slots get the same empty commit 0.
int InitializeFile(File& file, const int32_t layout[kLayoutCount],
                   Meta* meta, FileFacts* facts) {
  *meta = Meta{};
  *facts = FileFacts{kMetaPages, kMetaPages * kPageSize, 0};
  std::memcpy(meta->layout, layout, sizeof(meta->layout));
  auto pages = std::make_unique<Page[]>(kMetaPages);
  iovec parts[kMetaPages];
  for (PageNo slot = 0; slot < kMetaPages; ++slot) {
    EncodeMeta(*meta, slot, &pages[slot]);
    parts[slot] = iovec{&pages[slot], kPageSize};
  }
  int rc = file.Truncate(0);
  if (rc == VRN_OK) rc = file.WriteAt(0, parts, int(kMetaPages));
  if (rc == VRN_OK) rc = file.Sync(true);
  return rc;
}

// The reader takes the commit that the newest meta names, and keeps it only
// if that is still the newest once the table holds it.
int RegisterReader(File& file, ReaderTable& readers, Meta* meta,
                   FileFacts* facts) {
  CommitId commit = meta->commit;
  return readers.Register(
      [&](CommitId* newest) {
        int rc = ReadNewestMeta(file, false, meta, facts);
        *newest = meta->commit;
        return rc;
      },
      &commit);
}

OpenKind KindOf(int mode) {
  switch (mode) {
    case VRN_MODE_TRUNCATE: return OpenKind::kCreate;
    case VRN_MODE_WRITE: return OpenKind::kWrite;
    default: return OpenKind::kRead;
  }
}

}  // namespace

Database::Database(FileSystem& fs, const char* path,
                   std::unique_ptr<ReaderTable> readers,
                   std::unique_ptr<Pager> pager,
                   const int32_t layout[kLayoutCount])
    : fs_(fs),
      path_(path),
      readers_(std::move(readers)),
      pager_(std::move(pager)),
      tree_(pager_.get(), pager_->committed().root, pager_->committed().depth,
            pager_->committed().recordCount) {
  std::memcpy(layout_, layout, sizeof(layout_));
}

int Database::Open(FileSystem& fs, const char* path, int mode,
                   const int32_t layout[kLayoutCount],
                   std::unique_ptr<Database>* out, size_t cacheBytes,
                   const LockWait& wait) {
  if (mode != VRN_MODE_TRUNCATE && mode != VRN_MODE_READ &&
      mode != VRN_MODE_WRITE)
    return VRN_BAD_ARGUMENT;
  std::unique_ptr<File> file;
  bool created;
  // The writer's lock comes first: nothing is read or emptied without it.
  int rc = fs.Open(path, KindOf(mode), wait, &file, &created);
  if (rc != VRN_OK) return rc;
  auto readers = std::make_unique<ReaderTable>(*file);
  Meta meta;
  FileFacts facts;
  rc = created ? VRN_CORRUPT
               : ReadNewestMeta(*file, mode != VRN_MODE_READ, &meta, &facts);
  // A file whose next commit would need an id past the limit cannot take
  // one; T makes it an empty database.
  if (rc == VRN_OK && mode != VRN_MODE_READ && meta.commit + 1 >= kCommitLimit)
    rc = VRN_CORRUPT;
  size_t budgetPages = cacheBytes / kPageSize;
  if (mode == VRN_MODE_TRUNCATE) {
    if (rc == VRN_CORRUPT) {
      rc = InitializeFile(*file, layout, &meta, &facts);
      if (rc == VRN_OK && created) rc = fs.SyncDirectoryOf(path);
    }
    if (rc != VRN_OK) return rc;
    auto pager = std::make_unique<Pager>(std::move(file), meta, facts, true,
                                         budgetPages, readers.get());
    rc = pager->DropCommittedTree();
    if (rc != VRN_OK) return rc;
    out->reset(new Database(fs, path, std::move(readers), std::move(pager),
                            layout));
    (*out)->tree_.Clear();
    (*out)->nameDurable_ = created;
    return VRN_OK;
  }
  if (rc == VRN_OK && mode == VRN_MODE_READ)
    rc = RegisterReader(*file, *readers, &meta, &facts);
  if (rc != VRN_OK) return rc;
  if (std::memcmp(meta.layout, layout, sizeof(meta.layout)) != 0)
    return VRN_WRONG_LAYOUT;
  if (meta.depth > kMaxDepth) return VRN_CORRUPT;
  bool writable = mode == VRN_MODE_WRITE;
  auto pager = std::make_unique<Pager>(std::move(file), meta, facts, writable,
                                       budgetPages, readers.get());
  if (writable) {
    rc = pager->LoadFreeList();
    if (rc != VRN_OK) return rc;
  }
  out->reset(
      new Database(fs, path, std::move(readers), std::move(pager), layout));
  return VRN_OK;
}

int Database::CheckWritable() const {
  if (!pager_->writable()) return VRN_READ_ONLY;
  if (failed_ != VRN_OK) return failed_;
  return pager_->poisoned();
}

// A change that failed for any reason but its own (a key stored or missing)
// may have stopped half way, so it must never be committed. Running out of
// memory counts too: the allocation may fail between two steps of a change.
template <typename Step>
int Database::Make(Step change) {
  int rc = CheckWritable();
  if (rc != VRN_OK) return rc;
  try {
    rc = change();
    // A change that did its part still fails when its pages cannot be
    // written out of the cache.
    bool whole = rc == VRN_OK || rc == VRN_EXISTS || rc == VRN_NOT_FOUND;
    int trimmed = whole ? Trim() : VRN_OK;
    if (trimmed != VRN_OK) rc = trimmed;
  } catch (const std::bad_alloc&) {
    rc = VRN_NO_MEMORY;
  }
  if (rc != VRN_OK && rc != VRN_EXISTS && rc != VRN_NOT_FOUND) failed_ = rc;
  return rc;
}

int Database::Trim() {
  return pager_->overBudget() ? tree_.TrimCache() : VRN_OK;
}

// A read first lets go of what the calls before it left above the budget.
// It reports its record even when those pages cannot be written; the
// poisoned pager reports that at the next change.
int Database::Get(const int32_t key[2], int64_t data[2]) {
  Trim();
  return tree_.Find(EncodeKey(key), data);
}

int Database::Add(const int32_t key[2], const int64_t data[2]) {
  return Make([&] { return tree_.Insert(EncodeKey(key), data); });
}

int Database::Change(const int32_t key[2], const int64_t data[2]) {
  return Make([&] { return tree_.Update(EncodeKey(key), data); });
}

int Database::Delete(const int32_t key[2]) {
  return Make([&] { return tree_.Remove(EncodeKey(key)); });
}

int Database::Traverse(bool ascending, bool first, int32_t key[2],
                       int64_t data[2]) {
  KeyCode found;
  int64_t values[2];
  int rc = first ? tree_.First(ascending, &found, values)
                 : tree_.Step(ascending, EncodeKey(key), &found, values);
  Trim();
  if (rc != VRN_OK) return rc;
  DecodeKey(found, key);
  data[0] = values[0];
  data[1] = values[1];
  return VRN_OK;
}

int Database::Verify(TreeStats* stats) {
  return VerifyDatabase(*pager_, tree_, stats, &problem_);
}

int Database::Close() {
  if (!pager_->writable()) return VRN_OK;
  if (failed_ != VRN_OK) return failed_;
  Meta tree = pager_->committed();
  std::memcpy(tree.layout, layout_, sizeof(tree.layout));
  tree.root = tree_.root();
  tree.depth = tree_.depth();
  tree.recordCount = tree_.recordCount();
  if (!pager_->changed()) return VRN_OK;
  // The file's name must be durable before a commit in it can be: an open
  // that created the file may have failed before syncing its folder, and
  // then the file holds only the empty commit 0 that creation writes. Any
  // later commit was preceded by this sync. After the commit, a failed
  // folder sync would misreport a durable commit.
  if (pager_->committed().commit == 0 && !nameDurable_) {
    int rc = fs_.SyncDirectoryOf(path_.c_str());
    if (rc != VRN_OK) return rc;
  }
  return pager_->Commit(tree);
}

}  // namespace varnel
