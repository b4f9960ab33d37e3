/*
 * Stores the bytes of recorded calls one after another in a nameless temporary file and gets them
 * back by position. An op holds the places and lengths of its bytes, from which the later
 * functions rebuild file contents or call text. Reads and writes pass their own offsets, so
 * processes sharing the descriptor do not move each other's position.
 */
#include "recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace powercut {

WrittenData::WrittenData() {
  std::string folder = std::filesystem::temp_directory_path().string();
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string pattern = folder + "/varnel-powercut-data.XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ >= 0) unlink(pattern.c_str());
}

WrittenData::~WrittenData() {
  if (fd_ >= 0) close(fd_);
}

// A failed call may leave part of `bytes` in the file, counted in size_, so the next one starts
// after it.
bool WrittenData::Append(std::string_view bytes, uint64_t* at) {
  *at = size_;
  while (!bytes.empty()) {
    ssize_t written = pwrite(fd_, bytes.data(), bytes.size(), off_t(size_));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(size_t(written));
    size_ += uint64_t(written);
  }
  return true;
}

bool WrittenData::Read(uint64_t at, uint64_t size, char* out) const {
  while (size > 0) {
    ssize_t got = pread(fd_, out, size, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    // Reaching the end of the file before `size` bytes are read is a failure too.
    if (got <= 0) return false;
    out += got;
    at += uint64_t(got);
    size -= uint64_t(got);
  }
  return true;
}

bool WrittenBytes(const WrittenData& data, const Op& op, uint64_t from,
                  uint64_t to, std::string* bytes) {
  bytes->assign(to - from, '\0');
  // With offset 100 and dataAt 5000, a `from` of 612 is read at 5512.
  return data.Read(op.dataAt + (from - op.offset), to - from, bytes->data());
}

std::string CallOf(const Recording& recording, const Op& op) {
  std::string text(op.callLength, '\0');
  if (!recording.data->Read(op.callAt, op.callLength, text.data()))
    return "(a call whose text cannot be read)";
  return text;
}

Range PlayWhole(const WrittenData& data, std::string& content, const Op& op,
                bool* ok) {
  // Shrinking from 1000 to 400 and growing from 400 to 1000 both return [400, 1000).
  if (op.kind == OpKind::kSetSize) {
    uint64_t old = content.size();
    content.resize(op.size);
    return {std::min(old, op.size), std::max(old, op.size)};
  }
  uint64_t to = op.offset + op.length;
  // A write past the end leaves a gap of zeros, as in a file.
  if (content.size() < to) content.resize(to);
  if (!data.Read(op.dataAt, op.length, content.data() + op.offset)) *ok = false;
  return {op.offset, to};
}

}  // namespace powercut
