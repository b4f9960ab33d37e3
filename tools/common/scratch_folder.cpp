// scratch_folder.cpp: the folder is made before the run, so that a run
// that cannot have one stops before it does anything.

#include "common/scratch_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/interruption.h"

namespace fs = std::filesystem;

namespace varnel_tools {

namespace {

fs::path TemporaryFolder() {
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temporary;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& tool, fs::path keep)
    : kept_(!keep.empty()) {
  CleanUpOnInterrupt();
  if (kept_) {
    std::error_code error;
    fs::create_directories(keep, error);
    if (!error && fs::is_directory(keep, error)) {
      path_ = std::move(keep);
    } else {
      error_ = "cannot make the folder " + keep.string() + ": " +
               (error ? error.message() : "a file has that name");
    }
    return;
  }
  std::string pattern = (TemporaryFolder() / (tool + "-XXXXXX")).string();
  if (mkdtemp(pattern.data())) {
    path_ = pattern;
    RemoveOnInterrupt(path_);
  } else {
    error_ =
        "cannot make a folder like " + pattern + ": " + std::strerror(errno);
  }
}

ScratchFolder::~ScratchFolder() {
  if (kept_ || path_.empty()) return;
  KeepOnInterrupt(path_);
  std::error_code ignored;  // a folder that cannot go is no failure of the run
  fs::remove_all(path_, ignored);
}

std::string KeptNote(const fs::path& keep, const std::string& what) {
  if (keep.empty()) return "rerun with --keep DIR to keep " + what;
  return what + " are kept in " + keep.string();
}

}  // namespace varnel_tools
