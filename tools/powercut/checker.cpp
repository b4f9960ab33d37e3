/*
 * Works out what a store may hold after a power cut and judges a built state against it.
 * ExpectationAt turns the close markers before the cut into candidate contents, and CheckState
 * opens the state in a forked child, so that a crash, a hang or the change of folder stays out of
 * the calling process. The child verifies, walks and looks up records, then sends its verdict
 * through a pipe as one digit followed by text. Contents must be sorted by key, since the searches
 * and the merge of two record lists depend on it.
 */
#include "checker.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/counted.h"
#include "common/interruption.h"
#include "varnel.h"

namespace powercut {
namespace {

constexpr size_t kLookups = 100;  // of each kind, per state
constexpr size_t kExamples = 3;   // records named in a difference

// Candidates point at it, so it has to outlive them, which its static lifetime ensures.
const Contents kNoRecords;

std::string StatusName(int status) {
  return std::string(VrnStatusText(status)) + " (" + std::to_string(status) +
         ")";
}

std::string PairText(long long first, long long second) {
  char text[48];
  std::snprintf(text, sizeof text, "(%lld, %lld)", first, second);
  return text;
}

std::string KeyText(const Key& key) { return PairText(key[0], key[1]); }
std::string DataText(const Data& data) { return PairText(data[0], data[1]); }

// Orders by Key's own comparison, which need not be the store's order; Walk checks that one
// through VrnCompareKeys.
bool KeyBefore(const Record& a, const Record& b) { return a.key < b.key; }

// Binary search, so `contents` must be sorted by KeyBefore; the data of the probe record plays no
// part. The pointer goes into `contents` and is good as long as that is unchanged.
const Record* Find(const Contents& contents, const Key& key) {
  auto it = std::lower_bound(contents.begin(), contents.end(), Record{key, {}},
                             KeyBefore);
  return it != contents.end() && it->key == key ? &*it : nullptr;
}

// Walks every record ascending, checking each step against the one before
// in the store's own order. Stops past `limit` records: a damaged store may
// walk in circles.
std::string Walk(VrnDatabase& db, size_t limit, Contents* walked) {
  // Returns an empty string when the walk ended normally, otherwise the fault in words. `walked`
  // must come in empty, because its emptiness is what marks the first step.
  Record record{};
  Key prevKey{};
  for (;;) {
    int rc = VrnGetNextMinRecord(&db, record.key.data(), record.data.data(),
                                 walked->empty() ? 1 : 0);
    if (rc == VRN_NO_MORE) return "";
    if (rc != VRN_OK) {
      return (walked->empty() ? "the first step"
                              : "the step after " + KeyText(prevKey)) +
             " returned " + StatusName(rc) + " after " +
             std::to_string(walked->size()) + " records";
    }
    if (!walked->empty()) {
      int order = 0;
      rc = VrnCompareKeys(&db, &order, record.key.data(), prevKey.data());
      if (rc != VRN_OK) return "VrnCompareKeys returned " + StatusName(rc);
      // Zero is a fault as well as a negative order, so a key given twice in a row is caught here.
      if (order <= 0) {
        return "the walk gave " + KeyText(record.key) + " after " +
               KeyText(prevKey);
      }
    }
    walked->push_back(record);
    if (walked->size() > limit) {
      return "the walk went on past " +
             varnel_tools::Counted(limit, "record", "records");
    }
    prevKey = record.key;
  }
}

// How `walked` differs from `contents`, in words.
std::string Difference(const Contents& walked, const Candidate& candidate) {
  // Merges two lists sorted by key. Walked keys 1, 2, 4 against contents 2, 3, 4 report 1 as not
  // in it and 3 as missing, and compare the data of 2 and 4.
  const Contents& contents = *candidate.contents;
  std::vector<std::string> missing, extra, changed;
  size_t a = 0, b = 0;
  while (a < walked.size() || b < contents.size()) {
    if (b == contents.size() ||
        (a < walked.size() && walked[a].key < contents[b].key)) {
      extra.push_back(KeyText(walked[a++].key));
    } else if (a == walked.size() || contents[b].key < walked[a].key) {
      missing.push_back(KeyText(contents[b++].key));
    } else {
      if (walked[a].data != contents[b].data) {
        changed.push_back(KeyText(walked[a].key) + " holds " +
                          DataText(walked[a].data) + ", not " +
                          DataText(contents[b].data));
      }
      ++a;
      ++b;
    }
  }
  // The count is the full one although the names stop at kExamples: five missing keys read "; 5
  // missing: ", three keys and ", ...". An empty list adds nothing.
  auto list = [](const char* what, const std::vector<std::string>& items) {
    if (items.empty()) return std::string();
    std::string text = "; " + std::to_string(items.size()) + " " + what + ": ";
    for (size_t n = 0; n < items.size() && n < kExamples; ++n)
      text += (n ? ", " : "") + items[n];
    if (items.size() > kExamples) text += ", ...";
    return text;
  };
  return "against " + candidate.label + list("missing", missing) +
         list("not in it", extra) + list("with other data", changed);
}

// A record that agrees takes one from both sides: 10 walked, 9 expected and 8 alike give 10 + 9 -
// 16 = 3. A key with other data counts twice, once per side.
size_t DifferenceCount(const Contents& walked, const Contents& contents) {
  size_t same = 0;
  for (const Record& record : walked) {
    const Record* found = Find(contents, record.key);
    if (found && found->data == record.data) ++same;
  }
  return walked.size() + contents.size() - 2 * same;
}

// Looks up records of `match` and keys that it does not hold.
std::string Lookups(VrnDatabase& db, const Candidate& match,
                    const Expectation& expectation) {
  const Contents& contents = *match.contents;
  // Spreads the lookups over the contents, with kLookups as a rough target: 250 records give a
  // step of 2 and 125 lookups, 199 give a step of 1 and 199. The max keeps the step from being 0
  // for fewer than 100 records.
  size_t step = std::max<size_t>(1, contents.size() / kLookups);
  for (size_t n = 0; n < contents.size(); n += step) {
    Data data{};
    int rc = VrnGetData(&db, contents[n].key.data(), data.data());
    if (rc != VRN_OK) {
      return "the lookup of " + KeyText(contents[n].key) + " returned " +
             StatusName(rc);
    }
    if (data != contents[n].data) {
      return "the lookup of " + KeyText(contents[n].key) + " gave " +
             DataText(data) + ", not " + DataText(contents[n].data);
    }
  }
  // Starts with zero and the extremes, then takes keys of the candidates in order until the list
  // has kLookups entries. Keys from another close are the likeliest to turn up wrongly.
  std::vector<Key> absent = {
      {0, 0}, {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
  for (const Candidate& other : expectation.candidates) {
    for (size_t n = 0; n < other.contents->size() && absent.size() < kLookups;
         ++n)
      absent.push_back((*other.contents)[n].key);
  }
  for (const Key& key : absent) {
    // The list draws on the match itself too, so the keys it does hold are passed over here.
    if (Find(contents, key)) continue;
    Data data{};
    int rc = VrnGetData(&db, key.data(), data.data());
    if (rc == VRN_OK) {
      return "the lookup of " + KeyText(key) + ", which is not stored, gave " +
             DataText(data);
    }
  }
  return "";
}

// Goes from the store's own verification to the walk and then to single lookups, and the first
// fault ends it.
Verdict ExamineOpen(VrnDatabase& db, const Expectation& expectation) {
  int rc = VrnVerifyContents(&db, 1);
  if (rc != VRN_OK)
    return {false, "VrnVerifyContents(1) returned " + StatusName(rc)};
  size_t limit = 0;
  for (const Candidate& candidate : expectation.candidates)
    limit = std::max(limit, candidate.contents->size());
  Contents walked;
  // One more than the largest candidate is let through. With 10 records at most expected, an
  // eleventh still reaches Difference, which can name it, and the twelfth stops the walk.
  std::string fault = Walk(db, limit + 1, &walked);
  if (!fault.empty()) return {false, fault};
  // The walk came in the store's order; the comparison with a candidate and the merge in
  // Difference need key order.
  std::sort(walked.begin(), walked.end(), KeyBefore);
  const Candidate* nearest = nullptr;
  size_t nearestCount = 0;
  for (const Candidate& candidate : expectation.candidates) {
    if (walked == *candidate.contents) {
      // Equal contents settle which candidate this is, so a failing lookup makes the state bad
      // without trying the others.
      std::string lookups = Lookups(db, candidate, expectation);
      if (!lookups.empty())
        return {false, "walked " + candidate.label + ", but " + lookups};
      return {true, std::to_string(walked.size()) + " records, as " +
                        candidate.label};
    }
    size_t count = DifferenceCount(walked, *candidate.contents);
    // On a tie the earlier candidate stays. `nearest` is set by the first one that does not match,
    // so the expectation must hold at least one candidate, as ExpectationAt sees to.
    if (!nearest || count < nearestCount) {
      nearest = &candidate;
      nearestCount = count;
    }
  }
  return {false, "verify ok, " + std::to_string(walked.size()) +
                     " records walked, " + Difference(walked, *nearest)};
}

Verdict Examine(const Expectation& expectation) {
  VrnDatabase db{};
  int rc = VrnOpen(&db, kDatabaseFile, VRN_MODE_READ, kLayout[0], kLayout[1],
                   kLayout[2], kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
  if (rc != VRN_OK) {
    // A failed open is a good outcome just where the expectation allows it, which is before the
    // first close has returned.
    return {expectation.refusalAllowed,
            "the open in mode R returned " + StatusName(rc)};
  }
  Verdict verdict = ExamineOpen(db, expectation);
  rc = VrnClose(&db);
  // A failing close spoils a good verdict but does not replace the fault already found in a bad
  // one.
  if (rc != VRN_OK && verdict.good) {
    verdict = {false,
               verdict.held + ", then its close returned " + StatusName(rc)};
  }
  return verdict;
}

// Runs in the child and does not return. The verdict travels in the message, so the exit status is
// 0 for a bad state too.
[[noreturn]] void RunCheck(const std::filesystem::path& folder,
                           const Expectation& expectation, unsigned timeout,
                           int output) {
  // SIGALRM's default action kills the child, and CheckState reads that signal as a timeout. A
  // timeout of 0 sets no alarm.
  alarm(timeout);
  Verdict verdict{false, "cannot enter " + folder.string()};
  if (chdir(folder.c_str()) == 0) verdict = Examine(expectation);
  std::string message = (verdict.good ? "1" : "0") + verdict.held;
  const char* at = message.data();
  size_t left = message.size();
  while (left > 0) {
    // A pipe may accept part of the text, so the rest is offered again until it is gone or a write
    // fails.
    ssize_t written = write(output, at, left);
    if (written <= 0) break;
    at += written;
    left -= size_t(written);
  }
  // Skips the exit handlers and stdio buffers copied from the parent, which are the parent's to
  // run and flush.
  _exit(0);
}

}  // namespace

std::string Expectation::Describe() const {
  std::string text;
  for (size_t n = 0; n < candidates.size(); ++n)
    text += (n ? ", or " : "") + candidates[n].label;
  if (refusalAllowed) text += ", or an open that fails";
  return text;
}

// With close 1 returned and close 2 begun before the cut, the records of either are acceptable;
// once close 2 has returned, those of close 1 no longer are. The candidates point into `workload`,
// which must outlive the result.
Expectation ExpectationAt(const Recording& recording, size_t cut,
                          const Workload& workload) {
  size_t returned = 0;
  size_t underway = 0;
  for (size_t n = 0; n < cut && n < recording.ops.size(); ++n) {
    const Op& op = recording.ops[n];
    if (op.kind == OpKind::kCloseBegin) underway = op.offset;
    if (op.kind == OpKind::kCloseEnd) {
      returned = op.offset;
      // 0 stands for no close under way, which works because closes are numbered from 1.
      underway = 0;
    }
  }
  // Close 1 is entry 0 of `afterClose`. A number past its end gives the empty contents instead of
  // reading outside the vector.
  auto contentsAfter = [&](size_t close) {
    return close - 1 < workload.afterClose.size()
               ? workload.afterClose[close - 1].get()
               : &kNoRecords;
  };
  auto label = [](const std::string& what, const Contents* contents) {
    return what + " (" + std::to_string(contents->size()) + " records)";
  };
  Expectation expectation;
  if (returned == 0) {
    expectation.candidates.push_back(
        {"no records, before the first close", &kNoRecords});
    expectation.refusalAllowed = true;
  } else {
    const Contents* contents = contentsAfter(returned);
    expectation.candidates.push_back(
        {label("the records of close " + std::to_string(returned), contents),
         contents});
  }
  if (underway != 0) {
    const Contents* contents = contentsAfter(underway);
    expectation.candidates.push_back(
        {label(
             "the records of close " + std::to_string(underway) + ", under way",
             contents),
         contents});
  }
  return expectation;
}

// An empty string means that the recorded run can be judged: it ended with status 0, its closes
// succeeded and their number is the expected one.
std::string WorkloadFault(const Recording& recording,
                          const Workload& workload) {
  int status = recording.exitStatus;
  if (WIFSIGNALED(status))
    return std::string("the workload died of ") + strsignal(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the workload failed (exit status " +
           std::to_string(WEXITSTATUS(status)) + ")";
  size_t closes = 0;
  for (const Op& op : recording.ops) {
    if (op.kind != OpKind::kCloseEnd) continue;
    ++closes;
    // For a kCloseEnd entry `size` carries the status that the close returned; the casts turn the
    // unsigned value back into a negative status.
    if (op.size != 0) {
      return "close " + std::to_string(op.offset) + " returned " +
             StatusName(int(int64_t(op.size)));
    }
  }
  // ExpectationAt finds contents by close number, so the two counts have to agree.
  if (closes != workload.afterClose.size()) {
    return "the workload made " +
           varnel_tools::Counted(closes, "close", "closes") + ", not " +
           std::to_string(workload.afterClose.size());
  }
  return "";
}

Verdict CheckState(const std::filesystem::path& folder,
                   const Expectation& expectation, unsigned timeoutSeconds) {
  int ends[2];
  if (pipe(ends) != 0)
    return {false, std::string("pipe: ") + std::strerror(errno)};
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    RunCheck(folder, expectation, timeoutSeconds, ends[1]);
  }
  if (child > 0) varnel_tools::EndOnInterrupt(child);
  // The parent's copy of the write end has to go, or the read below would wait forever for an end
  // of file.
  close(ends[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(ends[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    message.append(buffer, size_t(count));
  }
  // The pipe is drained before the wait: a child blocked on a full pipe would not end, and waiting
  // first would hang both. After a failed fork the loop ends at once, as nobody holds the write
  // end.
  close(ends[0]);
  int status = 0;
  if (child < 0) return {false, std::string("fork: ") + std::strerror(errno)};
  varnel_tools::WaitForChild(child, &status);
  // Looked at before the message, so that text sent by a child that was then killed is not taken
  // for a verdict.
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM)
      return {false, "the check did not end within " +
                         std::to_string(timeoutSeconds) + " s"};
    return {false,
            std::string("the check died of ") + strsignal(WTERMSIG(status))};
  }
  // Covers a child whose write failed, and makes message[0] below valid.
  if (message.empty()) return {false, "the check ended without a verdict"};
  return {message[0] == '1', message.substr(1)};
}

}  // namespace powercut
