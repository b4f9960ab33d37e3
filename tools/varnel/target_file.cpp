#include "target_file.h"

#include <unistd.h>

#include <filesystem>

#include "varnel.h"

namespace varnel::cli {

namespace fs = std::filesystem;

// The process id tells which run left a temporary file behind, and keeps
// two runs that write the same target apart.
TargetFile::TargetFile(std::string target)
    : target_(std::move(target)),
      temporary_(target_ + ".tmp." + std::to_string(getpid())) {}

TargetFile::~TargetFile() {
  file_.reset();
  std::error_code ignored;
  if (!named_) fs::remove(temporary_, ignored);
}

int TargetFile::Create() {
  std::error_code error;
  if (fs::exists(fs::symlink_status(target_, error))) return VRN_EXISTS;
  bool created;
  int rc = PosixFileSystem().Open(temporary_.c_str(), OpenKind::kCreate, {},
                                  &file_, &created);
  if (rc != VRN_OK) return rc;
  // A file of this name is a leftover of a killed run with the same id.
  return file_->Truncate(0);
}

// The file's contents must be durable before the name points at them, and
// the name must be durable before the copy is reported done. A hard link
// names the file without replacing a target that appeared meanwhile, which
// a rename would.
int TargetFile::Commit() {
  int rc = file_->Sync(true);
  if (rc != VRN_OK) return rc;
  file_.reset();
  std::error_code error;
  fs::create_hard_link(temporary_, target_, error);
  if (error == std::errc::file_exists) return VRN_EXISTS;
  if (error) return VRN_IO_ERROR;
  named_ = true;
  fs::remove(temporary_, error);
  if (error) return VRN_IO_ERROR;
  return PosixFileSystem().SyncDirectoryOf(target_.c_str());
}

}  // namespace varnel::cli
