#include "oracle.h"

#include <iterator>
#include <limits>
#include <utility>

#include "records.h"

namespace conformance {

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

enum Op {
  kGet,
  kAdd,
  kChange,
  kDelete,
  kNext,
  kPrev,
  kFirstNext,
  kFirstPrev,
  kSeekNext,
  kSeekPrev,
  kCompare,
  kVerify,
  // Changes where a traversal stands, which a store that keeps its
  // position between steps must notice.
  kDeleteAtCursor,
  kChangeAtCursor,
  kAddBesideCursor,
  kBesideLast,
};

// How often RandomStep takes each kind, in the order of Op; the weight of
// the verifier, which reads the whole file, is the run's own. Seeks from any
// key are a promise of the header alone.
std::discrete_distribution<int> StepKinds(bool strict, double verifyWeight) {
  double seek = strict ? 6 : 0;
  return {20,   20,   10, 10,           14, 10, 2, 2,
          seek, seek, 5,  verifyWeight, 3,  3,  3, 12};
}

// The next key up, or one below when there is none.
Key Beside(Key key) {
  key[1] = key[1] == kMax ? key[1] - 1 : key[1] + 1;
  return key;
}

}  // namespace

bool StoreOrder::operator()(const Key& a, const Key& b) const {
  int result = 0;
  int rc =
      VrnCompareKeys(run_->session_.descriptor(), &result, a.data(), b.data());
  if (rc != VRN_OK && run_->orderFailure_.empty()) {
    run_->orderFailure_ = "VrnCompareKeys(slot 0, " + Text(a) + ", " + Text(b) +
                          ") returned " + StatusText(rc) +
                          "; the contract asks for 0";
  }
  return result < 0;
}

OracleRun::OracleRun(std::string path, bool strict, uint64_t seed,
                     KeyRange range, double verifyWeight)
    : path_(std::move(path)),
      session_(strict),
      rng_(seed),
      range_(range),
      steps_(StepKinds(strict, verifyWeight)),
      oracle_(StoreOrder(this)) {}

std::vector<Key> OracleRun::StoredKeys() const {
  std::vector<Key> keys;
  keys.reserve(oracle_.size());
  for (const auto& record : oracle_) keys.push_back(record.first);
  return keys;
}

Verdict OracleRun::Located(Verdict verdict) const {
  if (!orderFailure_.empty()) verdict = Verdict::Fail(orderFailure_);
  if (verdict.passed()) return verdict;
  const std::string where = "session " + std::to_string(sessionCount_) +
                            " in mode " + ModeText(mode_) + ", step " +
                            std::to_string(step_) + ", " +
                            std::to_string(oracle_.size()) + " records";
  // A named fault stays first, with where it was seen beside it.
  if (!verdict.fault().empty()) return verdict.In(where);
  return Verdict::Fail(verdict.discrepancy() + " (" + where + ")");
}

Verdict OracleRun::Open(int mode) {
  ++sessionCount_;
  step_ = 0;
  mode_ = mode;
  cursor_.reset();
  Verdict verdict = session_.ExpectOk(session_.Open(path_, mode));
  if (!verdict.passed()) return Located(verdict);
  if (mode == VRN_MODE_TRUNCATE) oracle_.clear();
  return Located(Holds(session_, Records(oracle_.begin(), oracle_.end())));
}

Verdict OracleRun::Close() {
  return Located(session_.ExpectOk(session_.Close()));
}

// Counts a change of `key` and tells whether to make it. Outside --strict,
// what a store does with a change its own rules could refuse (an add of a
// stored key, a change or delete of a missing one) is its choice, so such a
// change is not made; a change also ends the traversal the kit was checking.
bool OracleRun::BeginChange(const Key& key, bool refusable) {
  ++step_;
  last_ = key;
  if (refusable && !session_.strict() && !ReadOnly()) return false;
  if (!session_.strict()) cursor_.reset();
  return true;
}

Verdict OracleRun::Add(const Key& key) {
  const bool stored = oracle_.contains(key);
  if (!BeginChange(key, stored)) return Verdict::Pass();
  const Data data = RandomData(rng_);
  int rc = session_.Add(key, data);
  if (ReadOnly()) return Located(session_.ExpectFailure(rc, VRN_READ_ONLY));
  if (stored) return Located(session_.ExpectFailure(rc, VRN_EXISTS));
  oracle_.emplace(key, data);
  pool_.push_back(key);
  return Located(session_.ExpectOk(rc));
}

Verdict OracleRun::Change(const Key& key) {
  auto it = oracle_.find(key);
  const bool stored = it != oracle_.end();
  if (!BeginChange(key, !stored)) return Verdict::Pass();
  const Data data = RandomData(rng_);
  int rc = session_.Change(key, data);
  if (ReadOnly()) return Located(session_.ExpectFailure(rc, VRN_READ_ONLY));
  if (!stored) return Located(session_.ExpectFailure(rc, VRN_NOT_FOUND));
  it->second = data;
  return Located(session_.ExpectOk(rc));
}

Verdict OracleRun::Delete(const Key& key) {
  auto it = oracle_.find(key);
  const bool stored = it != oracle_.end();
  if (!BeginChange(key, !stored)) return Verdict::Pass();
  int rc = session_.Delete(key);
  if (ReadOnly()) return Located(session_.ExpectFailure(rc, VRN_READ_ONLY));
  if (!stored) return Located(session_.ExpectFailure(rc, VRN_NOT_FOUND));
  oracle_.erase(it);
  return Located(session_.ExpectOk(rc));
}

Verdict OracleRun::Get(const Key& key) {
  ++step_;
  last_ = key;
  if (!session_.strict()) cursor_.reset();
  Data data = kUntouchedData;
  int rc = session_.Get(key, &data);
  auto it = oracle_.find(key);
  if (it == oracle_.end()) {
    Verdict verdict = session_.ExpectFailure(rc, VRN_NOT_FOUND);
    if (verdict.passed() && session_.strict() && data != kUntouchedData) {
      verdict = session_.Failure(StatusText(rc) + ", data " + Text(data),
                                 "the data buffer left alone");
    }
    return Located(verdict);
  }
  Verdict verdict = session_.ExpectOk(rc);
  if (verdict.passed() && data != it->second) {
    verdict = DataFailure(session_, data, it->second);
  }
  return Located(verdict);
}

OracleRun::Oracle::const_iterator OracleRun::Expected(const Key& from,
                                                      Direction direction,
                                                      bool first) const {
  if (direction == Direction::kAscending) {
    return first ? oracle_.begin() : oracle_.upper_bound(from);
  }
  auto it = first ? oracle_.end() : oracle_.lower_bound(from);
  return it == oracle_.begin() ? oracle_.end() : std::prev(it);
}

// One step from the buffer the previous step left, so that directions mix
// and, under --strict, changes in between move the ground under it.
Verdict OracleRun::Traverse(Direction direction, bool first) {
  ++step_;
  first = first || !cursor_;
  Key key = first ? RandomKey() : *cursor_;
  const Key sent = key;
  Data data = kUntouchedData;
  int rc = session_.Step(direction, &key, &data, first ? 1 : 0);
  auto expected = Expected(sent, direction, first);
  if (expected == oracle_.end()) {
    // Only under --strict may a step follow a failed one without `first`.
    cursor_.reset();
    if (session_.strict()) cursor_ = sent;
    Verdict verdict = session_.ExpectFailure(rc, VRN_NO_MORE);
    if (verdict.passed() && session_.strict() &&
        (key != sent || data != kUntouchedData)) {
      verdict = session_.Failure(
          StatusText(rc) + ", key " + Text(key) + ", data " + Text(data),
          "both buffers left alone");
    }
    return Located(verdict);
  }
  cursor_ = key;
  Verdict verdict = session_.ExpectOk(rc);
  if (verdict.passed() &&
      (key != expected->first || data != expected->second)) {
    verdict = session_.Failure(
        "0, key " + Text(key) + ", data " + Text(data),
        "key " + Text(expected->first) + ", data " + Text(expected->second));
  }
  return Located(verdict);
}

// A step from a key the store did not just return, stored or not.
Verdict OracleRun::Seek(Direction direction) {
  cursor_ = PickKey();
  return Traverse(direction, false);
}

// Any two keys: the same key gives 0, two others opposite signs each way.
Verdict OracleRun::Compare() {
  ++step_;
  const Key a = PickKey();
  const Key b = rng_() % 4 == 0 ? a : PickKey();
  int forth = 0;
  int back = 0;
  Verdict verdict = SignOf(session_, a, b, &forth);
  if (!verdict.passed()) return Located(verdict);
  bool right = a == b ? forth == 0 : forth != 0;
  if (!right) {
    return Located(session_.Failure(
        "the sign " + std::to_string(forth),
        a == b ? "0 for a key against itself" : "a nonzero sign"));
  }
  verdict = SignOf(session_, b, a, &back);
  if (verdict.passed() && back != -forth) {
    verdict = session_.Failure("the sign " + std::to_string(back),
                               "the sign " + std::to_string(-forth) +
                                   ", the opposite of the other way round");
  }
  return Located(verdict);
}

Verdict OracleRun::Verify() {
  ++step_;
  if (!session_.strict()) cursor_.reset();
  int rc = session_.Verify();
  return Located(session_.strict() ? session_.ExpectOk(rc) : Verdict::Pass());
}

Verdict OracleRun::StepBesideLast() {
  switch (rng_() % (session_.strict() ? 3 : 2)) {
    case 0:
      return Get(last_);
    case 1:
      return Get(StoredBeside(last_));
    default:
      cursor_ = last_;
      return Traverse(
          rng_() % 2 ? Direction::kAscending : Direction::kDescending, false);
  }
}

Verdict OracleRun::RandomStep() {
  switch (steps_(rng_)) {
    case kGet:
      return Get(PickKey());
    // New keys mostly, so that the narrow range stays about half full.
    case kAdd:
      return Add(rng_() % 4 ? RandomKey() : StoredKey());
    case kChange:
      return Change(PickKey());
    case kDelete:
      return Delete(PickKey());
    case kNext:
      return Traverse(Direction::kAscending, false);
    case kPrev:
      return Traverse(Direction::kDescending, false);
    case kFirstNext:
      return Traverse(Direction::kAscending, true);
    case kFirstPrev:
      return Traverse(Direction::kDescending, true);
    case kSeekNext:
      return Seek(Direction::kAscending);
    case kSeekPrev:
      return Seek(Direction::kDescending);
    case kCompare:
      return Compare();
    case kVerify:
      return Verify();
    case kDeleteAtCursor:
      return Delete(cursor_.value_or(PickKey()));
    case kChangeAtCursor:
      return Change(cursor_.value_or(PickKey()));
    case kAddBesideCursor:
      return Add(Beside(cursor_.value_or(PickKey())));
    default:
      return StepBesideLast();
  }
}

Key OracleRun::RandomKey() {
  std::uniform_int_distribution<int32_t> high(range_.low0, range_.high0);
  std::uniform_int_distribution<int32_t> low(range_.low1, range_.high1);
  return {high(rng_), low(rng_)};
}

// The stored key next above or below `key`, else a key beside it.
Key OracleRun::StoredBeside(const Key& key) {
  auto above = oracle_.upper_bound(key);
  if (rng_() % 2 && above != oracle_.end()) return above->first;
  auto atOrAbove = oracle_.lower_bound(key);
  return atOrAbove == oracle_.begin() ? Beside(key)
                                      : std::prev(atOrAbove)->first;
}

// Mostly stored keys; the rest random ones and near misses of stored keys,
// which land between neighbours.
Key OracleRun::PickKey() {
  uint64_t kind = rng_() % 10;
  if (kind >= 6 && kind < 9) return RandomKey();
  return kind == 9 ? Beside(StoredKey()) : StoredKey();
}

// The pool holds every key ever added; keys deleted since are dropped when
// drawn.
Key OracleRun::StoredKey() {
  while (!pool_.empty()) {
    size_t index = size_t(rng_() % pool_.size());
    if (oracle_.contains(pool_[index])) return pool_[index];
    pool_[index] = pool_.back();
    pool_.pop_back();
  }
  return RandomKey();
}

}  // namespace conformance
