// The pages of a database file as the reader-schedule mode sees them: read
// from the file's bytes on their own, not through the store, so that what
// the store says of its pages (its verifier, `varnel check`) has something
// to be checked against.
#ifndef VARNEL_FUZZ_FILE_PAGES_H
#define VARNEL_FUZZ_FILE_PAGES_H

#include <filesystem>
#include <set>
#include <string>

#include "page.h"

namespace fuzz {

using PageSet = std::set<varnel::PageNo>;

struct FilePages {
  varnel::CommitId commit = 0;
  // What the commit uses: its tree and the pages of all its lists. A reader
  // of the commit reaches these, and the store holds them back for it.
  PageSet used;
  // The entries of the held lists and those held in the meta, and those of
  // the free and recent lists, which the next writer may take.
  PageSet held;
  PageSet free;
  varnel::PageNo fileSize = 0;  // in pages
  size_t freeEntries = 0;       // every list's entries, the held ones included
  size_t listPages = 0;
};

// Reads the newest meta that the file holds the pages of, as an open takes
// it, and walks its tree and lists. Returns false, with `problem` set, when
// the file is not a sound database; the fuzz runs give it only sound ones.
bool ReadFilePages(const std::filesystem::path& file, FilePages* pages,
                   std::string* problem);

}  // namespace fuzz

#endif  // VARNEL_FUZZ_FILE_PAGES_H
