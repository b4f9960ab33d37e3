/*
 * Makes the store's calls on one descriptor and judges what they return. Each call first notes its
 * name and arguments in `last_`, then hands the raw status back to the caller. The Expect methods
 * and Failure word their verdicts from that note, so they have to be used before the next call
 * replaces it. `open_` follows Open and Close and tells the destructor whether there is anything
 * left to close.
 */
#include "session.h"

#include <utility>

namespace conformance {

namespace {

// Positive, so a slot left alone reads as sign 1, which is wrong for equal keys and for a smaller
// first key.
constexpr int kUnwrittenSlot = 0x5a5a5a5a;

}  // namespace

Session::~Session() {
  if (open_) VrnClose(db_);
}

// Only the arguments that the call took are written: adding {3,4} with {5,6} gives
// VrnAddRecord(key {3,4}, data {5,6}).
std::string Session::Describe() const {
  std::string arguments;
  switch (last_.arguments) {
    case Call::kNone:
      break;
    case Call::kOpen:
      arguments = "\"" + last_.path + "\", " + ModeText(last_.number);
      break;
    case Call::kKey:
      arguments = "key " + Text(last_.key);
      break;
    case Call::kKeyData:
      arguments = "key " + Text(last_.key) + ", data " + Text(last_.data);
      break;
    case Call::kStep:
      arguments =
          "key " + Text(last_.key) + ", first " + std::to_string(last_.number);
      break;
    case Call::kCompare:
      arguments = "slot " + std::to_string(last_.number) + ", " +
                  Text(last_.key) + ", " + Text(last_.other);
      break;
  }
  return std::string(last_.name) + "(" + arguments + ")";
}

int Session::Open(const std::string& path, int mode) {
  last_ = {"VrnOpen", {}, {}, {}, mode, path, Call::kOpen};
  int rc = VrnOpen(db_, path.c_str(), mode, kLayout[0], kLayout[1], kLayout[2],
                   kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
  if (rc == VRN_OK) open_ = true;
  return rc;
}

int Session::Add(const Key& key, const Data& data) {
  last_ = {"VrnAddRecord", key, {}, data, 0, {}, Call::kKeyData};
  return VrnAddRecord(db_, key.data(), data.data());
}

int Session::Get(const Key& key, Data* data) {
  last_ = {"VrnGetData", key, {}, {}, 0, {}, Call::kKey};
  return VrnGetData(db_, key.data(), data->data());
}

int Session::Change(const Key& key, const Data& data) {
  last_ = {"VrnChangeData", key, {}, data, 0, {}, Call::kKeyData};
  return VrnChangeData(db_, key.data(), data.data());
}

int Session::Delete(const Key& key) {
  last_ = {"VrnDeleteRecord", key, {}, {}, 0, {}, Call::kKey};
  return VrnDeleteRecord(db_, key.data());
}

int Session::Step(Direction direction, Key* key, Data* data, int first) {
  bool ascending = direction == Direction::kAscending;
  // The key is copied before the call because the store returns the next key in the same buffer; a
  // report must show the key the step started from.
  last_ = {ascending ? "VrnGetNextMinRecord" : "VrnGetPrevMaxRecord",
           *key,
           {},
           {},
           first,
           {},
           Call::kStep};
  return ascending ? VrnGetNextMinRecord(db_, key->data(), data->data(), first)
                   : VrnGetPrevMaxRecord(db_, key->data(), data->data(), first);
}

int Session::Compare(int* result, const Key& a, const Key& b) {
  *result = strict_ ? kUnwrittenSlot : 0;
  last_ = {"VrnCompareKeys", a, b, {}, *result, {}, Call::kCompare};
  return VrnCompareKeys(db_, result, a.data(), b.data());
}

int Session::Verify() {
  last_ = {"VrnVerifyContents", {}, {}, {}, 0, {}, Call::kNone};
  return VrnVerifyContents(db_, 1);
}

int Session::Close() {
  // Cleared whatever VrnClose returns, so the destructor does not close the descriptor a second
  // time.
  open_ = false;
  last_ = {"VrnClose", {}, {}, {}, 0, {}, Call::kNone};
  return VrnClose(db_);
}

Verdict Session::Failure(const std::string& cameBack,
                         const std::string& asked) const {
  return Verdict::Fail(Describe() + " returned " + cameBack +
                       "; the contract asks for " + asked);
}

Verdict Session::ExpectOk(int status) const {
  if (status == VRN_OK) return Verdict::Pass();
  return Failure(StatusText(status), "0");
}

// Under --strict a status of 0 is also caught by the first test, so its report asks for the named
// status and not just for a failure.
Verdict Session::ExpectFailure(int status, int named) const {
  if (strict_ && status != named) {
    return Failure(StatusText(status), StatusText(named));
  }
  if (status == VRN_OK) return Failure("0", "a failure (nonzero)");
  return Verdict::Pass();
}

// Only the sign of the result counts: -7 gives 0 - 1 = -1. After a failed comparison *sign keeps
// its old value.
Verdict SignOf(Session& session, const Key& a, const Key& b, int* sign) {
  int result = 0;
  int rc = session.Compare(&result, a, b);
  Verdict verdict = session.ExpectOk(rc);
  if (!verdict.passed()) return verdict;
  *sign = (result > 0) - (result < 0);
  return Verdict::Pass();
}

}  // namespace conformance
