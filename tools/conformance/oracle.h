// Random sequences of every operation, each result checked at once against
// a std::map of the records the store must hold, across closes and reopens
// in every mode. The map sorts by VrnCompareKeys, so that the traversals'
// expected records come from the store's own order.
//
// By default only what every store promises is asked: adds of keys not
// stored, changes and deletes of stored ones, any nonzero status for a
// failure, and traversal steps only from the key the step before returned.
// Under --strict also the named statuses, adds of stored keys and changes
// and deletes of missing ones, steps from any key, and changes between the
// steps of a traversal.
#ifndef VARNEL_TOOLS_CONFORMANCE_ORACLE_H
#define VARNEL_TOOLS_CONFORMANCE_ORACLE_H

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "session.h"

namespace conformance {

struct KeyRange {
  int32_t low0, high0, low1, high1;
};

class OracleRun;

// The store's order, asked of the run's open descriptor. A comparison that
// fails is remembered by the run and reported after the step.
class StoreOrder {
 public:
  explicit StoreOrder(OracleRun* run) : run_(run) {}
  bool operator()(const Key& a, const Key& b) const;

 private:
  OracleRun* run_;
};

class OracleRun {
 public:
  OracleRun(std::string path, bool strict, uint64_t seed, KeyRange range,
            double verifyWeight);

  std::mt19937_64& rng() { return rng_; }
  // The stored keys, in the store's order.
  std::vector<Key> StoredKeys() const;

  // Every open checks the whole database.
  Verdict Open(int mode);
  Verdict Close();
  Verdict Add(const Key& key);
  Verdict Change(const Key& key);
  Verdict Delete(const Key& key);
  Verdict Get(const Key& key);
  // A read where the last change was made: whatever that change moved
  // inside the store must already be in place for the very next call.
  Verdict StepBesideLast();
  Verdict RandomStep();

 private:
  friend class StoreOrder;
  using Oracle = std::map<Key, Data, StoreOrder>;

  bool ReadOnly() const { return mode_ == VRN_MODE_READ; }
  bool BeginChange(const Key& key, bool refusable);
  Verdict Traverse(Direction direction, bool first);
  Verdict Seek(Direction direction);
  Verdict Compare();
  Verdict Verify();
  // The records a step from `from` must return, or end() for a failure.
  Oracle::const_iterator Expected(const Key& from, Direction direction,
                                  bool first) const;
  // Adds to a failed verdict where the run stood: session, step, records.
  Verdict Located(Verdict verdict) const;
  Key RandomKey();
  Key StoredKey();
  Key PickKey();
  Key StoredBeside(const Key& key);

  std::string path_;
  Session session_;
  std::mt19937_64 rng_;
  KeyRange range_;
  std::discrete_distribution<int> steps_;
  int mode_ = 0;
  Oracle oracle_;
  std::vector<Key> pool_;
  // Where the last traversal step left the key buffer; without --strict a
  // step with `first` 0 is made only while no other call came between.
  std::optional<Key> cursor_;
  Key last_{};
  mutable std::string orderFailure_;
  int sessionCount_ = 0;
  int step_ = 0;
};

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_ORACLE_H
