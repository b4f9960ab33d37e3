#include "fuzz_session.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "page.h"
#include "varnel.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

// Caps a traversal: on a damaged file a store may lead a walk in a circle
// without any call failing, and the walk is not what is under test then.
constexpr int kMaxWalkSteps = 1 << 16;

using Key = std::array<int32_t, 2>;

// What a get of a key answered: its status and, when found, its data.
struct Answer {
  int status;
  std::array<int64_t, 2> data;
  bool operator==(const Answer&) const = default;
};

struct Session {
  VrnDatabase db{};
  int32_t key[2] = {0, 0};
  int64_t data[2] = {0, 0};
  bool changes = false;
  std::map<Key, int> changed;  // the keys a change was accepted for
};

// One directory per process, emptied before every file, so that a file a
// store keeps beside its database cannot carry one input's state into the
// next. It lies under $VARNEL_FUZZ_SCRATCH (fuzz/run makes one and removes it
// afterwards, as libFuzzer may end the process without running exit
// handlers), or /dev/shm: a tmpfs keeps the file writes cheap.
const fs::path& WorkDirectory() {
  static const fs::path directory = [] {
    const char* scratch = std::getenv("VARNEL_FUZZ_SCRATCH");
    fs::path made = fs::path(scratch ? scratch : "/dev/shm") /
                    ("varnel-fuzz-" + std::to_string(getpid()));
    fs::create_directories(made);
    return made;
  }();
  return directory;
}

// Gives every whole page the checksum the store computes for it; a partial
// last page keeps its bytes.
void SealPages(std::vector<uint8_t>& file) {
  varnel::Page page;
  for (size_t offset = 0; offset + varnel::kPageSize <= file.size();
       offset += varnel::kPageSize) {
    std::memcpy(&page, file.data() + offset, varnel::kPageSize);
    varnel::SealPage(page);
    std::memcpy(file.data() + offset, &page.header.checksum,
                sizeof page.header.checksum);
  }
}

int Open(Session& session, const fs::path& file, int mode) {
  return VrnOpen(&session.db, file.c_str(), mode, kLayout[0], kLayout[1],
                 kLayout[2], kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
}

using TraversalCall = int (*)(VrnDatabase*, int32_t*, int64_t*, int);

void Walk(Session& session, TraversalCall step, int steps) {
  for (int n = 0; n < steps; ++n) {
    if (step(&session.db, session.key, session.data, 0) != VRN_OK) return;
  }
}

int WalkSteps(uint8_t argument) { return 1 << (argument % 11); }

void NoteChange(Session& session, int status) {
  if (status == VRN_OK) session.changed[{session.key[0], session.key[1]}] = 0;
}

void AddOrChange(Session& session, uint8_t argument) {
  session.data[0] = argument;
  session.data[1] = -argument;
  bool change = (argument & 1) != 0;
  NoteChange(session, change ? VrnChangeData(&session.db, session.key,
                                             session.data)
                             : VrnAddRecord(&session.db, session.key,
                                            session.data));
}

void DeleteOrVerify(Session& session, uint8_t argument) {
  if ((argument & 1) != 0) {
    VrnVerifyContents(&session.db, 1);
    return;
  }
  NoteChange(session, VrnDeleteRecord(&session.db, session.key));
}

void Compare(Session& session, uint8_t argument) {
  int order = 0;
  const int32_t other[2] = {argument - 16, 16 - argument};
  VrnCompareKeys(&session.db, &order, session.key, other);
}

// In mode R the change bytes read instead, so a mutation of the mode alone
// keeps the sequence meaningful.
void RunOperation(Session& session, uint8_t byte) {
  uint8_t argument = static_cast<uint8_t>(byte >> 3);
  switch (static_cast<Operation>(byte & 7)) {
    case kFirstAscending:
      VrnGetNextMinRecord(&session.db, session.key, session.data, 1);
      break;
    case kWalkAscending:
      Walk(session, VrnGetNextMinRecord, WalkSteps(argument));
      break;
    case kFirstDescending:
      VrnGetPrevMaxRecord(&session.db, session.key, session.data, 1);
      break;
    case kWalkDescending:
      Walk(session, VrnGetPrevMaxRecord, WalkSteps(argument));
      break;
    case kGet:
      VrnGetData(&session.db, session.key, session.data);
      break;
    case kShiftAndGet:
      session.key[1] =
          static_cast<int32_t>(int64_t{session.key[1]} + argument - 16);
      VrnGetData(&session.db, session.key, session.data);
      break;
    case kAddOrChange:
      if (session.changes) AddOrChange(session, argument);
      else Compare(session, argument);
      break;
    case kDeleteOrVerify:
      if (session.changes) DeleteOrVerify(session, argument);
      else VrnVerifyContents(&session.db, 1);
      break;
  }
}

Answer Ask(VrnDatabase* db, const Key& key) {
  Answer answer{VRN_OK, {0, 0}};
  answer.status = VrnGetData(db, key.data(), answer.data.data());
  if (answer.status != VRN_OK) answer.data = {0, 0};
  return answer;
}

std::map<Key, Answer> AnswersFor(Session& session) {
  std::map<Key, Answer> answers;
  for (const auto& [key, unused] : session.changed)
    answers[key] = Ask(&session.db, key);
  return answers;
}

// The commit an open session began from, which the interface does not tell.
varnel::CommitId CommitOf(const Session& session) {
  return static_cast<const varnel::Database*>(session.db.state)
      ->committed()
      .commit;
}

[[noreturn]] void Lost(const char* what, char mode) {
  std::fprintf(stderr, "varnel-fuzz: a committed %c session was lost: %s\n",
               mode, what);
  std::abort();
}

[[noreturn]] void Lost(char mode, const Key& key, const Answer& before,
                       const Answer& after) {
  std::fprintf(stderr,
               "varnel-fuzz: key %d %d answered %d (%lld %lld) before the "
               "close and %d (%lld %lld) after it\n",
               key[0], key[1], before.status,
               static_cast<long long>(before.data[0]),
               static_cast<long long>(before.data[1]), after.status,
               static_cast<long long>(after.data[0]),
               static_cast<long long>(after.data[1]));
  Lost("a changed key", mode);
}

// What a session began from and what it saw before its close.
struct Before {
  varnel::CommitId commit;
  bool changed;     // the session must have committed
  bool sound;       // the verifier passed the session's tree
  std::map<Key, Answer> answers;
};

// What a failed reopen met, to tell a state left by the inputs before from
// a fault of this one: the open's status and errno, a second open's status,
// the file's size, what each meta slot holds, the files beside it and the
// descriptors the process holds. With $VARNEL_FUZZ_KEEP set, the file is
// copied into that folder.
void DescribeFailedOpen(const fs::path& file, int status, int error,
                        const Before& before) {
  Session again;
  int second = Open(again, file, VRN_MODE_READ);
  if (second == VRN_OK) VrnClose(&again.db);
  std::fprintf(stderr,
               "varnel-fuzz: the reopen returned %d (errno %d: %s), a second "
               "one %d; the session began from commit %llu\n",
               status, error, std::strerror(error), second,
               static_cast<unsigned long long>(before.commit));
  std::error_code failed;
  uintmax_t size = fs::file_size(file, failed);
  std::fprintf(stderr, "varnel-fuzz: the file holds %llu bytes\n",
               static_cast<unsigned long long>(failed ? 0 : size));
  std::ifstream in(file, std::ios::binary);
  for (varnel::PageNo slot = 0; slot < varnel::kMetaPages; ++slot) {
    varnel::Page page{};
    in.read(reinterpret_cast<char*>(&page), varnel::kPageSize);
    varnel::Meta meta;
    int decoded = varnel::DecodeMeta(page, slot, &meta);
    std::fprintf(stderr,
                 "varnel-fuzz: meta %u: decodes %d, commit %llu, version %u, "
                 "%u pages, root %u, depth %u\n",
                 slot, decoded,
                 static_cast<unsigned long long>(page.header.commit),
                 page.meta.version, page.meta.pageCount, page.meta.root,
                 page.meta.depth);
  }
  for (const fs::directory_entry& entry :
       fs::directory_iterator(file.parent_path())) {
    std::fprintf(stderr, "varnel-fuzz: beside it: %s\n",
                 entry.path().filename().c_str());
  }
  size_t descriptors = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++descriptors;
  }
  std::fprintf(stderr, "varnel-fuzz: the process holds %zu descriptors\n",
               descriptors);
  if (const char* keep = std::getenv("VARNEL_FUZZ_KEEP")) {
    fs::path copy = fs::path(keep) / ("lost-" + std::to_string(getpid()) +
                                      ".dbf");
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, failed);
    std::fprintf(stderr, "varnel-fuzz: the file is kept as %s\n",
                 copy.c_str());
  }
}

// After a committing close: the file opens at a newer commit than the
// session began from, gives the same answers for the changed keys as the
// session did when its tree verified sound (on a damaged tree a get may meet
// damage after the close that the session's cached path stepped around),
// and reads back whole.
void ReadBack(const fs::path& file, char mode, const Before& before) {
  Session session;
  errno = 0;
  int opened = Open(session, file, VRN_MODE_READ);
  if (opened != VRN_OK) {
    DescribeFailedOpen(file, opened, errno, before);
    Lost("the file does not open", mode);
  }
  if (before.changed && CommitOf(session) <= before.commit)
    Lost("the file opens at an older commit", mode);
  for (const auto& [key, answer] : before.answers) {
    Answer after = Ask(&session.db, key);
    if (before.sound && after != answer) Lost(mode, key, answer, after);
  }
  VrnVerifyContents(&session.db, 1);
  if (VrnGetNextMinRecord(&session.db, session.key, session.data, 1) ==
      VRN_OK) {
    Walk(session, VrnGetNextMinRecord, kMaxWalkSteps);
  }
  if (VrnGetPrevMaxRecord(&session.db, session.key, session.data, 1) ==
      VRN_OK) {
    Walk(session, VrnGetPrevMaxRecord, kMaxWalkSteps);
  }
  VrnClose(&session.db);
}

}  // namespace

std::vector<uint8_t> FileBytes(const Input& input) {
  std::vector<uint8_t> bytes(input.file, input.file + input.fileSize);
  if (input.seal) SealPages(bytes);
  return bytes;
}

fs::path WriteDatabaseFile(const std::vector<uint8_t>& bytes) {
  for (const fs::directory_entry& entry :
       fs::directory_iterator(WorkDirectory())) {
    fs::remove_all(entry.path());
  }
  fs::path file = WorkDirectory() / "fuzz.dbf";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return file;
}

void RunSession(const fs::path& file, int mode, const Input& input) {
  Session session;
  session.changes = mode != VRN_MODE_READ;
  if (Open(session, file, mode) != VRN_OK) return;
  Before before;
  before.commit = CommitOf(session);
  for (size_t n = 0; n < input.operationCount; ++n)
    RunOperation(session, input.operations[n]);
  before.sound = VrnVerifyContents(&session.db, 1) == VRN_OK;
  before.changed = mode == VRN_MODE_TRUNCATE || !session.changed.empty();
  before.answers = AnswersFor(session);
  int closed = VrnClose(&session.db);
  if (session.changes && closed == VRN_OK)
    ReadBack(file, static_cast<char>(mode), before);
}

}  // namespace fuzz
