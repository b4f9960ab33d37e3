// Checks of whole databases that many cases share: what both traversals and
// the lookups return, against the records that must be there.
#ifndef VARNEL_TOOLS_CONFORMANCE_RECORDS_H
#define VARNEL_TOOLS_CONFORMANCE_RECORDS_H

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kit.h"
#include "session.h"

namespace conformance {

using Walked = std::vector<std::pair<Key, Data>>;

// Walks the whole database in one direction from `first` 1, each step from
// the key the step before returned, and checks with VrnCompareKeys that each
// key sorts after (ascending) or before (descending) the one before it. It
// stops at the first failing step, which under --strict must be VRN_NO_MORE
// with both buffers left alone, or after more than `limit` records.
Verdict Walk(Session& session, Direction direction, size_t limit,
             Walked* walked);

// Both traversals return exactly `expected`, the descending one in the
// reverse order of the ascending one, and VrnGetData finds each record.
// VrnVerifyContents runs too; under --strict it must return 0.
Verdict Holds(Session& session, const Records& expected);

// VrnGetData finds each record of `expected`, with its data.
Verdict Lookups(Session& session, const Records& expected);

// The last call, a VrnGetData that returned 0, gave `found` where the
// contract asks for `asked`; named as data kept in 32 bits when each half
// is that of `asked` cut to its low 32 bits.
Verdict DataFailure(const Session& session, const Data& found,
                    const Data& asked);

// Opens `path` in mode R in a session of its own, checks Holds, and closes.
Verdict FileHolds(const CaseContext& context, const std::string& path,
                  const Records& expected);
// FileHolds(expected) after `session` (its words: "a W session of a child
// process") turned the file's records `before` into `expected` and its
// close returned 0. A failure names first what the commit lost, where the
// file shows it: the records from before kept, a deleted key found again,
// an added key missing, a change lost, or no file at all.
Verdict FileHoldsCommit(const CaseContext& context, const std::string& path,
                        const Records& before, const Records& expected,
                        const std::string& session);

// Holds(expected); when it fails and the session holds exactly `instead`,
// the failure names `fault` first, as the store's fault that it shows.
Verdict HoldsOr(Session& session, const Records& expected,
                const Records& instead, const std::string& fault);

// Creates `path` in mode T holding `records`, committed by the close.
Verdict WriteDatabase(const CaseContext& context, const std::string& path,
                      const Records& records);

// Opens `path` in mode T and closes it with no change: an empty database.
Verdict TruncateAlone(const CaseContext& context, const std::string& path);

// A few records on both sides of zero, one key among them and one between
// them that is not stored: the fixture of the cases about single calls.
extern const Records kFewRecords;
extern const Key kFewStored;
extern const Key kFewMissing;

// The changes of one T or W session, drawn before they are made, so that a
// process forked before the session knows what it leaves.
struct Changes {
  int mode = VRN_MODE_WRITE;  // T starts from no records
  std::vector<Key> deleted;
  Records changed;  // stored keys with new data
  Records added;    // keys not stored

  // The records that the changes leave of `before`.
  Records Apply(const Records& before) const;
};

// In `mode`: every `deleteEvery`-th record of `before` deleted and the next
// one's data changed (0: none; T keeps no record to delete or change), then
// `adds` new records.
Changes DrawChanges(int mode, const Records& before, size_t adds,
                    size_t deleteEvery, std::mt19937_64& rng);

// Makes `changes` in a session opened in their mode.
Verdict MakeChanges(Session& session, const Changes& changes);

// `count` distinct records with keys drawn from the whole key range, half of
// them on a few key[0] values so that key[1] decides, and random data.
Records RandomRecords(size_t count, std::mt19937_64& rng);
Data RandomData(std::mt19937_64& rng);

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_RECORDS_H
