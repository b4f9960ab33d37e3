/*
 * Finds out by experiment whether a copied database folder is an independent database, and seeds
 * or clears run folders accordingly. FindStatePlace changes the first record through a scratch
 * copy and rereads the original; its answer is the `place` that CopyStartState and ResetFolder
 * take, so it has to be known before either is called. Sessions are opened and closed within one
 * call, so no descriptor outlives it. Store failures come back as text, except in ResetFolder,
 * while the filesystem calls given no error_code throw.
 */
#include "start_state.h"

#include <chrono>

#include "common/locked_retry.h"
#include "varnel.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace crashtest {
namespace {

std::string StatusText(int status) {
  return std::string(VrnStatusText(status)) + " (" + std::to_string(status) +
         ")";
}

int OpenDatabase(VrnDatabase& db, const fs::path& folder, int mode) {
  return VrnOpen(&db, (folder / kDatabaseFile).c_str(), mode, kLayout[0],
                 kLayout[1], kLayout[2], kLayout[3], kLayout[4], kLayout[5],
                 kLayout[6]);
}

// A killed driver's writer may hold its lock a while after its death where
// the store lets the lock go by a timeout; ten seconds outlast such leases.
constexpr int kLockedAttempts = 100;
constexpr auto kLockedPause = std::chrono::milliseconds(100);

int OpenToWrite(VrnDatabase& db, const fs::path& folder, int mode) {
  return varnel_tools::RetryWhileLocked(
      [&] { return OpenDatabase(db, folder, mode); }, kLockedAttempts,
      kLockedPause);
}

struct Record {
  int32_t key[2];
  int64_t data[2];
};

// The first record of `folder`'s database through an open in `mode`, with
// the open left open; the status of what failed.
int FirstRecord(VrnDatabase& db, const fs::path& folder, int mode,
                Record& record) {
  // Only opens that write wait for a lock to go; a read open reports its first status at once.
  int rc = mode == VRN_MODE_READ ? OpenDatabase(db, folder, mode)
                                 : OpenToWrite(db, folder, mode);
  if (rc != VRN_OK) return rc;
  rc = VrnGetNextMinRecord(&db, record.key, record.data, 1);
  // Closed here on failure, so callers owe a close only after VRN_OK. An empty database ends here
  // too, with VRN_NO_MORE.
  if (rc != VRN_OK) VrnClose(&db);
  return rc;
}

// Sets the first record's data at `folder` to `data` in one W session.
int SetFirstData(const fs::path& folder, const int64_t data[2]) {
  VrnDatabase db{};
  Record record;
  int rc = FirstRecord(db, folder, VRN_MODE_WRITE, record);
  if (rc != VRN_OK) return rc;
  rc = VrnChangeData(&db, record.key, data);
  // The close commits, so its status counts as well; an earlier failure of the change takes
  // precedence.
  int closed = VrnClose(&db);
  return rc != VRN_OK ? rc : closed;
}

int ReadFirstRecord(const fs::path& folder, Record& record) {
  VrnDatabase db{};
  int rc = FirstRecord(db, folder, VRN_MODE_READ, record);
  if (rc != VRN_OK) return rc;
  return VrnClose(&db);
}

}  // namespace

StatePlace FindStatePlace(const fs::path& folder, const fs::path& probe,
                          std::string& error) {
  Record before;
  int rc = ReadFirstRecord(folder, before);
  if (rc != VRN_OK) {
    error = "the complete run's database: reading its first record: " +
            StatusText(rc);
    return StatePlace::kFolder;
  }
  // Leftovers of an earlier probe would otherwise mix with the copy.
  fs::remove_all(probe);
  fs::copy(folder, probe, fs::copy_options::recursive);
  // Only data[0] differs, so comparing it alone settles the matter: with (5, 7) stored, the copy
  // gets (6, 7), and an original that then reads 6 shares its state with the copy.
  const int64_t changed[2] = {before.data[0] + 1, before.data[1]};
  // A copy that the store refuses holds no state of its own either.
  StatePlace place = StatePlace::kStore;
  if (SetFirstData(probe, changed) == VRN_OK) {
    Record after;
    rc = ReadFirstRecord(folder, after);
    if (rc != VRN_OK) {
      error = "the complete run's database after a change to a copy of its "
              "folder: " + StatusText(rc);
    } else if (after.data[0] == before.data[0]) {
      place = StatePlace::kFolder;
    } else {
      // The probe reaches the same state as the original here, so writing the old data through it
      // restores the original.
      rc = SetFirstData(probe, before.data);
      if (rc != VRN_OK)
        error = "undoing a change made through a copy of the complete run's "
                "folder, which changed the complete run's database: " +
                StatusText(rc);
    }
  }
  fs::remove_all(probe);
  return place;
}

std::string CopyStartState(StatePlace place, const fs::path& from,
                           const fs::path& to) {
  if (place == StatePlace::kFolder) {
    fs::copy(from, to, fs::copy_options::recursive);
    return "";
  }
  VrnDatabase source{};
  int rc = OpenDatabase(source, from, VRN_MODE_READ);
  if (rc != VRN_OK) return "open of the complete run's database: " + StatusText(rc);
  VrnDatabase target{};
  rc = OpenToWrite(target, to, VRN_MODE_TRUNCATE);
  if (rc != VRN_OK) {
    VrnClose(&source);
    return "T open of the start state: " + StatusText(rc);
  }
  Record record;
  int added = VRN_OK;
  // `first` is 1 for the opening step alone; after that, 0 continues the walk from where the
  // source descriptor stands.
  for (int first = 1; added == VRN_OK; first = 0) {
    rc = VrnGetNextMinRecord(&source, record.key, record.data, first);
    if (rc != VRN_OK) break;
    added = VrnAddRecord(&target, record.key, record.data);
  }
  // Both descriptors are closed before any status is looked at, so no return below leaves one
  // open.
  VrnClose(&source);
  int closed = VrnClose(&target);
  if (rc != VRN_NO_MORE) return "a step through the complete run's database: " + StatusText(rc);
  if (added != VRN_OK) return "an add to the start state: " + StatusText(added);
  if (closed != VRN_OK) return "the close of the start state: " + StatusText(closed);
  return "";
}

void ResetFolder(StatePlace place, const fs::path& folder) {
  std::error_code error;
  // Without a database file there is nothing to empty, and a T open is not attempted. The
  // error_code keeps a failed lookup from throwing.
  if (place == StatePlace::kStore && fs::exists(folder / kDatabaseFile, error)) {
    VrnDatabase db{};
    // Emptying is best effort: if the open fails, the folder is still removed and made anew.
    if (OpenToWrite(db, folder, VRN_MODE_TRUNCATE) == VRN_OK) VrnClose(&db);
  }
  fs::remove_all(folder);
  fs::create_directories(folder);
}

}  // namespace crashtest
