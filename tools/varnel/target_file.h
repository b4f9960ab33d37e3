// A new file written under a temporary name beside its target, and given the
// target's name only once it is complete and durable, so that a crash never
// leaves a part-written file under that name.
#ifndef VARNEL_TOOLS_VARNEL_TARGET_FILE_H_
#define VARNEL_TOOLS_VARNEL_TARGET_FILE_H_

#include <memory>
#include <string>

#include "file.h"

namespace varnel::cli {

class TargetFile {
 public:
  explicit TargetFile(std::string target);
  // Removes the temporary file unless Commit named it.
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Creates the temporary file, empty. Returns VRN_OK, VRN_EXISTS when the
  // target exists already, VRN_IO_ERROR.
  int Create();
  File& file() { return *file_; }
  // Syncs the file, gives it the target's name and syncs the folder.
  // Returns VRN_OK, VRN_EXISTS when the target appeared meanwhile (it is
  // left alone), VRN_IO_ERROR.
  int Commit();

 private:
  std::string target_;
  std::string temporary_;
  std::unique_ptr<File> file_;
  bool named_ = false;
};

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_TARGET_FILE_H_
