// report.cpp: the two output formats.

#include "report.h"

#include <cstdio>
#include <optional>

#include "common/json_string.h"

namespace varnel_stress {

namespace {

// A run of no length gives 0 instead of a division by zero, whose inf or nan would not be valid
// JSON. 150 commits in 10 seconds give 15.
double PerSecond(uint64_t count, double seconds) {
  return seconds > 0 ? double(count) / seconds : 0;
}

// printf does not convert its arguments, and uint64_t is unsigned long on some platforms, so each
// value printed with %llu passes through here.
unsigned long long Long(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

// "1 long reader", "2 long readers".
std::string Counted(uint64_t count, const char* one, const char* many) {
  // Only 1 takes the singular, so a count of 0 reads "0 long readers".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Tests whether there is a size, not whether it is above zero: an empty file gives "0", a missing
// size gives the caller's word, "none" in the text and a bare null in the JSON.
std::string BytesText(const std::optional<uint64_t>& bytes, const char* none) {
  return bytes ? std::to_string(*bytes) : none;
}

// Converts before it divides, so that the fraction survives: 1500 microseconds are 1.5 ms, where
// whole numbers would give 1.
double Milliseconds(uint64_t microseconds) {
  return double(microseconds) / 1000;
}

// Names the variable without its value when the option was not given, since Run then leaves it
// alone; with 250 given it reads VARNEL_LOCK_WAIT=250.
std::string LockWaitText(const Options& options) {
  if (options.lockWait.empty())
    return std::string("VARNEL_LOCK_WAIT as the environment has it");
  return "VARNEL_LOCK_WAIT=" + options.lockWait;
}

// The largest size alone decides whether there was a file to measure. With it present, the start
// or the end may still be missing, and then reads "none".
std::string FileBytesText(const FileBytes& bytes) {
  if (!bytes.max) return "n/a, the store keeps no file at its path";
  return BytesText(bytes.start, "none") + " at the start, " +
         BytesText(bytes.end, "none") + " at the end, " +
         BytesText(bytes.max, "none") + " at the most";
}

// Every label is padded to 15 columns, which a new line has to keep for the values to line up.
void Text(const Options& options, const std::string& store, const Tally& t,
          const Data& counter) {
  std::printf("Store:         %s\n", store.c_str());
  // The strings made for these arguments live until the printf call is over, so their c_str()
  // pointers hold; kept in a variable past the statement, such a pointer would dangle.
  std::printf(
      "Run:           %s, %s, %s, %.1f s, seed %llu\n",
      Counted(options.procs, "process", "processes").c_str(),
      Counted(options.longReaders, "long reader", "long readers").c_str(),
      Counted(options.shortReaders, "short reader", "short readers").c_str(),
      t.seconds, Long(options.seed));
  // The two numbers may rightly differ: the first is what the processes counted after their closes
  // returned, the second what the file holds.
  std::printf("commits:       %llu (%.1f/s); the file's counter: %lld\n",
              Long(t.commits), PerSecond(t.commits, t.seconds),
              static_cast<long long>(counter[0]));
  std::printf(
      "reads:         %llu (%.1f/s), %llu of them by long readers, %llu by "
      "short readers\n",
      Long(t.reads), PerSecond(t.reads, t.seconds), Long(t.longReaderReads),
      Long(t.shortReaderReads));
  // Left out without short readers, which also keeps the division below from having a zero
  // divisor. With 150 ms and 3 readers, one opens every 50.0 ms.
  if (options.shortReaders > 0) {
    std::printf("short readers: %llu R opens of %llu ms, one every %.1f ms\n",
                Long(t.shortSessions), Long(options.shortLifetimeMs),
                double(options.shortLifetimeMs) / double(options.shortReaders));
  }
  std::printf("lock retries:  %llu\n", Long(t.lockRetries));
  // The two maxima are kept apart from each other in OpenToWrite, so the longest open and the one
  // that the most commits passed may be different opens.
  std::printf(
      "lock wait:     %s; the longest W open took %.1f ms, and one "
      "waited while the others made %llu commits at the most\n",
      LockWaitText(options).c_str(), Milliseconds(t.longestOpenUs),
      Long(t.mostPassed));
  std::printf("per process:   %llu commits the fewest, %llu the most\n",
              Long(t.fewestCommits), Long(t.mostCommits));
  std::printf("kills:         %llu, %llu of them inside a transaction\n",
              Long(t.kills), Long(t.killedInside));
  // The total is the sum of both outcomes: 1 kept and 2 not print as 3 closes.
  std::printf("unknown:       %llu closes that never returned, %llu of them "
              "kept by the file, %llu not\n",
              Long(t.unknown.applied + t.unknown.notApplied),
              Long(t.unknown.applied), Long(t.unknown.notApplied));
  std::printf("file bytes:    %s\n", FileBytesText(t.fileBytes).c_str());
  std::printf("errors:        %llu\n", Long(t.errors));
  if (!CommitChecked(t, counter)) {
    std::printf("not checked:   %s\n", NothingChecked(options, t).c_str());
  }
}

// Prints one object. A string from JsonString brings its own quotes, so its %s has none around it,
// and a missing value can be a bare null. The lock wait is a string even when it is a number of
// milliseconds.
void Json(const Options& options, const std::string& store, const Tally& t,
          const Data& counter) {
  // Placeholders and arguments match by position alone, so a new field goes into both lists at the
  // same place. Dropped commits have no field of their own: 3 unknown outcomes with 1 kept leave
  // 2.
  std::printf(
      "{\"store\": %s, \"procs\": %llu, \"long_readers\": %llu, "
      "\"seconds\": %.3f, \"seed\": %llu,\n \"commits\": %llu, "
      "\"commits_per_s\": %.1f, \"counter\": %lld, \"reads\": %llu, "
      "\"reads_per_s\": %.1f, \"long_reader_reads\": %llu,\n "
      "\"short_readers\": %llu, \"short_lifetime_ms\": %llu, "
      "\"short_sessions\": %llu, \"short_reader_reads\": %llu,\n "
      "\"lock_retries\": %llu, \"lock_wait\": %s, "
      "\"longest_open_ms\": %.3f, \"most_commits_passed\": %llu,\n "
      "\"fewest_commits\": %llu, \"most_commits\": %llu, "
      "\"kills\": %llu, \"kills_inside\": %llu, "
      "\"unknown_outcomes\": %llu, \"unknown_kept\": %llu, "
      "\"errors\": %llu, \"checked\": %s,\n \"file_bytes_start\": %s, "
      "\"file_bytes_end\": %s, \"file_bytes_max\": %s}\n",
      varnel_tools::JsonString(store).c_str(), Long(options.procs),
      Long(options.longReaders), t.seconds, Long(options.seed), Long(t.commits),
      PerSecond(t.commits, t.seconds), static_cast<long long>(counter[0]),
      Long(t.reads), PerSecond(t.reads, t.seconds), Long(t.longReaderReads),
      Long(options.shortReaders), Long(options.shortLifetimeMs),
      Long(t.shortSessions), Long(t.shortReaderReads), Long(t.lockRetries),
      options.lockWait.empty()
          ? "null"
          : varnel_tools::JsonString(options.lockWait).c_str(),
      Milliseconds(t.longestOpenUs), Long(t.mostPassed), Long(t.fewestCommits),
      Long(t.mostCommits), Long(t.kills), Long(t.killedInside),
      Long(t.unknown.applied + t.unknown.notApplied), Long(t.unknown.applied),
      Long(t.errors),
      CommitChecked(t, counter) ? "true" : "false",
      BytesText(t.fileBytes.start, "null").c_str(),
      BytesText(t.fileBytes.end, "null").c_str(),
      BytesText(t.fileBytes.max, "null").c_str());
}

}  // namespace

// False only when both counts are zero. With none counted by the processes and 1 in the file,
// there was a commit for the checks to look at.
bool CommitChecked(const Tally& tally, const Data& counter) {
  // The file's counter also holds commits whose process was killed after its
  // close returned and before it counted them.
  return tally.commits > 0 || counter[0] > 0;
}

// Text prints this in the report and Run on stderr, so the sentence has to read well after either
// lead-in.
std::string NothingChecked(const Options& options, const Tally& tally) {
  std::string text =
      "no commit returned, so the ledger's invariant and the commit logs were "
      "not checked";
  std::string without;
  if (options.longReaders > 0) without += " --long-readers 0";
  if (options.shortReaders > 0) without += " --short-readers 0";
  // The advice needs both a reader to leave out and an open that was refused as locked: with no
  // retry, readers cannot be what kept the writers out. Each option brings its leading space, so
  // the text reads "try --long-readers 0".
  if (!without.empty() && tally.lockRetries > 0) {
    text += " (the readers may have kept every writer out: try" + without + ")";
  }
  return text;
}

void Report(const Options& options, const std::string& store,
            const Tally& tally, const Data& counter) {
  if (options.format == Format::kJson) {
    Json(options, store, tally, counter);
  } else {
    Text(options, store, tally, counter);
  }
  // Run may still write to stderr after this. Flushing puts the report out first when both streams
  // go to the same place and stdout is buffered.
  std::fflush(stdout);
}

}  // namespace varnel_stress
