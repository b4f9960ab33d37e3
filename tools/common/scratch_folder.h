// scratch_folder.h: where a program of the toolkit keeps a run's files. A
// long run's files take tens of megabytes, so they go unless the user asked
// to keep them with --keep DIR.
#ifndef VARNEL_TOOLS_COMMON_SCRATCH_FOLDER_H
#define VARNEL_TOOLS_COMMON_SCRATCH_FOLDER_H

#include <filesystem>
#include <string>

namespace varnel_tools {

class ScratchFolder {
 public:
  // With `keep` empty, makes a new folder under the temporary one, named
  // after `tool`, which the destructor removes; else makes `keep` and its
  // parents as needed and leaves it. Check ok() before use. Either way, an
  // interrupt ends the children this process registered (interruption.h),
  // and removes the folder unless it is `keep`.
  ScratchFolder(const std::string& tool, std::filesystem::path keep);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }  // why not ok()
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool kept_;
  std::string error_;
};

// What a failed run says of `what` (such as "the run's files"): the folder
// where --keep kept them, or how to keep them next time.
std::string KeptNote(const std::filesystem::path& keep,
                     const std::string& what);

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_SCRATCH_FOLDER_H
