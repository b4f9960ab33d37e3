// The complete run's state as the start of a killed run. A store that keeps
// its state in its folder gets a copy of the folder, exactly what the
// complete run left; a store that keeps it elsewhere (a server, say, with no
// more than a marker at the path) gets its records written anew through the
// store, since a copy of its folder would name the same state, or none.
#ifndef VARNEL_CRASHTEST_START_STATE_H
#define VARNEL_CRASHTEST_START_STATE_H

#include <filesystem>
#include <string>

namespace crashtest {

enum class StatePlace {
  kFolder,  // a copy of the folder is a copy of the database
  kStore,   // it is not: the state is reached through the store alone
};

// Whether a copy of `folder`, which holds the complete run's database, is a
// database of its own: a change made through the copy must leave the
// original as it was (it is undone where it did not). `probe` is a scratch
// folder, removed afterwards. Sets `error` and returns kFolder when the
// original cannot be read back.
StatePlace FindStatePlace(const std::filesystem::path& folder,
                          const std::filesystem::path& probe,
                          std::string& error);

// Makes `to`, an empty folder, start from the complete run's state in
// `from`: a copy of the folder, or every record walked in `from` and added
// in one T session at `to`'s database. "" or what went wrong.
std::string CopyStartState(StatePlace place, const std::filesystem::path& from,
                           const std::filesystem::path& to);

// Removes `folder` and makes it anew, empty. A state kept outside the folder
// is emptied through the store first, so that the runs do not pile up
// databases where the folder's removal cannot reach them.
void ResetFolder(StatePlace place, const std::filesystem::path& folder);

}  // namespace crashtest

#endif  // VARNEL_CRASHTEST_START_STATE_H
