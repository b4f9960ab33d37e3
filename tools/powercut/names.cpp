// How the recorder finds what a path or a descriptor names: folders and
// files by their identity (device and inode), as the calling thread sees them.
#include <sys/stat.h>

#include <cstring>

#include "recorder_calls.h"

namespace fs = std::filesystem;

namespace powercut {

// The folder node that `path` names, found by the file it is (device and
// inode), so that any spelling reaches it.
std::optional<NodeId> Recorder::FolderAt(const std::string& path) const {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::nullopt;
  auto found = folderIds_.find({status.st_dev, status.st_ino});
  if (found == folderIds_.end()) return std::nullopt;
  return found->second;
}

std::optional<Recorder::Identity> Recorder::IdentityOf(
    const std::string& path) const {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

// The recorded file, still named in the folder, that descriptor `fd` of the
// thread's process has open, found by identity: a symlink to it, or a path
// from outside, reaches it.
std::optional<NodeId> Recorder::FileOpenedAs(pid_t thread, int fd) {
  std::optional<Identity> identity = IdentityOf(DescriptorLink(thread, fd));
  if (!identity) return std::nullopt;
  auto found = fileIds_.find(*identity);
  if (found == fileIds_.end()) return std::nullopt;
  // A file whose every name is gone may have passed its inode number on.
  for (const auto& entries : entries_) {
    for (const auto& [name, node] : entries) {
      if (node == found->second) return node;
    }
  }
  return std::nullopt;
}

void Recorder::NoteFile(pid_t thread, int fd, NodeId node) {
  std::optional<Identity> identity = IdentityOf(DescriptorLink(thread, fd));
  if (identity) fileIds_[*identity] = node;
}

void Recorder::NoteFolder(NodeId node) {
  struct stat status;
  std::string path = (folder_ / Name(node)).lexically_normal().string();
  if (stat(path.c_str(), &status) == 0)
    folderIds_[{status.st_dev, status.st_ino}] = node;
}

// Where a path names, if inside the recorded folder: its parent folder found
// by identity, through .., symlinks, a folder's descriptor or /proc/self, as
// the thread that made the call sees them; a path whose parent is outside
// may still name a recorded folder itself ("../run").
std::optional<Recorder::Place> Recorder::Resolve(pid_t thread, uint64_t dirfd,
                                                 uint64_t pathAddress) {
  std::string text;
  if (!tracee_.ReadString(thread, pathAddress, &text)) return std::nullopt;
  std::string own = "/proc/" + std::to_string(thread) + "/";
  for (const char* self : {"/proc/self/", "/proc/thread-self/"}) {
    if (text.starts_with(self)) text = own + text.substr(std::strlen(self));
  }
  if (text.empty()) return std::nullopt;
  if (text[0] != '/') {
    std::string from = static_cast<int>(dirfd) == AT_FDCWD
                           ? own + "cwd"
                           : own + "fd/" + std::to_string(int(dirfd));
    text = from + "/" + text;
  }
  fs::path path(text);
  std::string name = path.filename().string();
  if (name != "." && name != ".." && !name.empty()) {
    if (std::optional<NodeId> parent = FolderAt(path.parent_path().string()))
      return Place{*parent, name};
  }
  if (std::optional<NodeId> folder = FolderAt(text)) return Place{*folder, ""};
  return std::nullopt;
}

std::optional<NodeId> Recorder::Lookup(const Place& place) const {
  if (place.name.empty()) return place.folder;
  auto found = entries_[place.folder].find(place.name);
  if (found == entries_[place.folder].end()) return std::nullopt;
  return found->second;
}

std::string Recorder::PathOf(const Place& place) const {
  if (place.folder == kRootFolder) return place.name;
  return Name(place.folder) + "/" + place.name;
}

const Recorder::Descriptor* Recorder::DescriptorOf(uint64_t fd) const {
  auto found = current_->descriptors.find(static_cast<int>(fd));
  return found == current_->descriptors.end() ? nullptr : &found->second;
}

}  // namespace powercut
