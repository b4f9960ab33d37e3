// etcd_layout.cpp: keys, meta and the marker file.

#include "etcd/etcd_layout.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "varnel.h"

namespace varnel_bench::etcd {

namespace {

// Turns the database's bookkeeping into bytes and back: ordered keys, the meta record as JSON, the
// local marker file, and the pieces of etcd transactions. Writing a marker draws a fresh namespace
// id and ties it to the file's device and inode, which reading checks again. The request builders
// encode keys and values in base64, and the two reply helpers undo that: one picks a kv out of a
// reply, the other decodes it.
constexpr const char* kMarkerTitle = "varnel-etcd database";

int WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) return VRN_IO_ERROR;
    written += static_cast<size_t>(n);
  }
  return VRN_OK;
}

std::string MarkerText(const Namespace& space, const struct stat& file) {
  std::ostringstream text;
  text << kMarkerTitle << "\nnamespace " << space.id << "\ndevice "
       << file.st_dev << " inode " << file.st_ino << "\n";
  return text.str();
}

}  // namespace

// Drops trailing 0xff bytes, which cannot be raised, then adds one to the last byte left. For
// epoch 255 the prefix ends in 00 ff and the result in 01, still below epoch 256's 01 00. With no
// byte left it returns a single zero byte, which etcd takes as a range end meaning no upper bound.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) {
    end.pop_back();
  }
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

std::string BigEndian(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) {
    bytes[i] = static_cast<char>(value & 0xff);
  }
  return bytes;
}

// Needs eight bytes from `offset` on; it does not check. The unsigned cast keeps a byte such as
// 0xff from being sign-extended over the higher bits.
uint64_t FromBigEndian(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

std::string MetaText(const Meta& meta) {
  Json text = {{"epoch", meta.epoch},
               {"generation", meta.generation},
               {"token", meta.token},
               {"retired", meta.retired}};
  // The field's presence is the flag that ParseMeta reads, so staging into epoch 0 stays distinct
  // from no staging.
  if (meta.staging) text["staging"] = meta.stagingEpoch;
  return text.dump();
}

// Malformed JSON comes back as a non-object; a missing or mistyped field throws and is caught.
// Fields are assigned as they are read, so on false `*meta` may be partly overwritten.
bool ParseMeta(const std::string& text, Meta* meta) {
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return false;
  try {
    meta->epoch = parsed.at("epoch").get<uint64_t>();
    meta->generation = parsed.at("generation").get<uint64_t>();
    meta->token = parsed.at("token").get<std::string>();
    meta->retired = parsed.at("retired").get<std::vector<uint64_t>>();
    meta->staging = parsed.contains("staging");
    meta->stagingEpoch = meta->staging ? parsed["staging"].get<uint64_t>() : 0;
  } catch (const Json::exception&) {
    return false;
  }
  return true;
}

int ReadMarker(const std::string& path, Namespace* space) {
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) {
    return errno == ENOENT ? VRN_NO_FILE : VRN_IO_ERROR;
  }
  if (!S_ISREG(file.st_mode)) return VRN_CORRUPT;
  std::ifstream in(path);
  std::string title, word, id;
  unsigned long long device = 0, inode = 0;
  std::getline(in, title);
  if (title != kMarkerTitle) return VRN_CORRUPT;
  in >> word >> id;
  if (word != "namespace" || id.size() != 32) return VRN_CORRUPT;
  in >> word >> device;
  if (word != "device") return VRN_CORRUPT;
  in >> word >> inode;
  // The stream test also catches an inode that is missing or not a number.
  if (word != "inode" || !in) return VRN_CORRUPT;
  if (device != file.st_dev || inode != file.st_ino) {
    std::fprintf(stderr,
                 "varnel-etcd: %s is a copy of the marker of database %s, "
                 "not the database itself (its records are in etcd)\n",
                 path.c_str(), id.c_str());
    return VRN_CORRUPT;
  }
  space->id = id;
  return VRN_OK;
}

int WriteMarker(const std::string& path, Namespace* space) {
  space->id = RandomId();
  // Being in the same directory keeps the rename within one file system, where it is atomic.
  std::string temporary = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0644);
  if (fd < 0) return VRN_IO_ERROR;
  struct stat file;
  int rc = ::fstat(fd, &file) == 0 ? VRN_OK : VRN_IO_ERROR;
  // The rename keeps the inode, so the marker names the file it ends in.
  if (rc == VRN_OK) rc = WriteAll(fd, MarkerText(*space, file));
  // The contents must reach the disk before the rename gives them the final name.
  if (rc == VRN_OK && ::fsync(fd) != 0) rc = VRN_IO_ERROR;
  ::close(fd);
  if (rc == VRN_OK && ::rename(temporary.c_str(), path.c_str()) != 0) {
    rc = VRN_IO_ERROR;
  }
  if (rc != VRN_OK) ::unlink(temporary.c_str());
  return rc;
}

// 16 random bytes become 32 digits, the length ReadMarker demands; getrandom may deliver them in
// several pieces.
std::string RandomId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

// An empty `end` leaves out range_end, so the request covers exactly one key.
Json RangeOf(const std::string& key, const std::string& end) {
  Json range = {{"key", Base64Encode(key)}};
  if (!end.empty()) range["range_end"] = Base64Encode(end);
  return {{"request_range", range}};
}

Json PutOf(const std::string& key, const std::string& value, int64_t lease) {
  Json put = {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
  if (lease != 0) put["lease"] = lease;
  return {{"request_put", put}};
}

Json DeleteOf(const std::string& key, const std::string& end) {
  Json remove = {{"key", Base64Encode(key)}};
  if (!end.empty()) remove["range_end"] = Base64Encode(end);
  return {{"request_delete_range", remove}};
}

// A deleted and recreated key gets a new create_revision, so a lock that changed hands fails this;
// revision 0 matches only an absent key.
Json CompareCreate(const std::string& key, int64_t revision) {
  return {{"target", "CREATE"}, {"key", Base64Encode(key)},
          {"create_revision", revision}, {"result", "EQUAL"}};
}

Json CompareMod(const std::string& key, int64_t revision) {
  return {{"target", "MOD"}, {"key", Base64Encode(key)},
          {"mod_revision", revision}, {"result", "EQUAL"}};
}

// `index` counts the operations of the branch that ran, puts included. An empty range may come
// without "kvs", hence the null result, which DecodeKv refuses.
Json FirstKvOf(const Json& txnReply, size_t index) {
  auto responses = txnReply.find("responses");
  if (responses == txnReply.end() || index >= responses->size()) return Json();
  auto range = (*responses)[index].find("response_range");
  if (range == (*responses)[index].end()) return Json();
  auto kvs = range->find("kvs");
  if (kvs == range->end() || kvs->empty()) return Json();
  return (*kvs)[0];
}

bool DecodeKv(const Json& kv, std::string* key, std::string* value) {
  if (!kv.is_object()) return false;
  if (!Base64Decode(kv.value("key", std::string()), key)) return false;
  return Base64Decode(kv.value("value", std::string()), value);
}

}  // namespace varnel_bench::etcd
