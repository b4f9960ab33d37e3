// Records what a workload does to the files and folders of its folder, at the
// level of system calls, as the list of changes and syncs that the state
// builder plays back.
#ifndef VARNEL_TOOLS_POWERCUT_RECORDER_H
#define VARNEL_TOOLS_POWERCUT_RECORDER_H

#include <filesystem>
#include <functional>

#include "recording.h"

namespace powercut {

// Runs `body` in a child process whose working folder is `folder` (an empty
// folder that already exists), with standard input and output on /dev/null,
// and records every call by which it changes or syncs a file or folder in
// `folder`: data written, sizes set, names created, renamed, linked and
// removed, files and folders synced. Writes through a shared writable
// mapping, which are no system calls, are found by comparing the file with
// the recording at each msync, fsync and at the end. Sets `error` when the
// child cannot be traced ("cannot trace the workload: ...") or does something
// the recording cannot model ("cannot record the workload: ...").
Recording RecordWorkload(const std::filesystem::path& folder,
                         const std::function<int()>& body);

// Called by a workload in the recorded child around each VrnClose: the
// recording then shows when each close began and what it returned.
void MarkCloseBegin(int close);
void MarkCloseEnd(int close, int status);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_RECORDER_H
