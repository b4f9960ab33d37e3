// What is wrong with a file that does not open as a database of the bundled
// store, said as precisely as its first bytes and meta pages allow: these
// tools read the bundled store's format alone, so a file in another format
// is named as such rather than called corrupt.
#ifndef VARNEL_TOOLS_VARNEL_FILE_DIAGNOSIS_H_
#define VARNEL_TOOLS_VARNEL_FILE_DIAGNOSIS_H_

#include <string>

#include "file.h"

namespace varnel::cli {

// For `path`, open as `file` (null when it could not be opened), whose open
// as a database failed with `status`: a folder, an empty file, a file of
// another format, one with no valid meta page, or one cut short before the
// pages that its newest meta page counts. Returns the words that follow
// "PATH: " in the message, or the status's own text when the file shows
// nothing more precise.
std::string DescribeOpenFailure(const char* path, File* file, int status);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_FILE_DIAGNOSIS_H_
