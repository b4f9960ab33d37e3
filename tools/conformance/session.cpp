#include "session.h"

#include <utility>

namespace conformance {

namespace {

constexpr int kUnwrittenSlot = 0x5a5a5a5a;

std::string Args(const Key& key) { return "key " + Text(key); }

std::string Args(const Key& key, const Data& data) {
  return Args(key) + ", data " + Text(data);
}

}  // namespace

Session::~Session() {
  if (open_) VrnClose(&db_);
}

int Session::Remember(std::string call, int status) {
  lastCall_ = std::move(call);
  return status;
}

int Session::Open(const std::string& path, int mode) {
  int rc = VrnOpen(&db_, path.c_str(), mode, kLayout[0], kLayout[1],
                   kLayout[2], kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
  if (rc == VRN_OK) open_ = true;
  return Remember("VrnOpen(\"" + path + "\", " + ModeText(mode) + ")", rc);
}

int Session::Add(const Key& key, const Data& data) {
  return Remember("VrnAddRecord(" + Args(key, data) + ")",
                  VrnAddRecord(&db_, key.data(), data.data()));
}

int Session::Get(const Key& key, Data* data) {
  return Remember("VrnGetData(" + Args(key) + ")",
                  VrnGetData(&db_, key.data(), data->data()));
}

int Session::Change(const Key& key, const Data& data) {
  return Remember("VrnChangeData(" + Args(key, data) + ")",
                  VrnChangeData(&db_, key.data(), data.data()));
}

int Session::Delete(const Key& key) {
  return Remember("VrnDeleteRecord(" + Args(key) + ")",
                  VrnDeleteRecord(&db_, key.data()));
}

int Session::Step(Direction direction, Key* key, Data* data, int first) {
  bool ascending = direction == Direction::kAscending;
  std::string call = std::string(ascending ? "VrnGetNextMinRecord("
                                           : "VrnGetPrevMaxRecord(") +
                     Args(*key) + ", first " + std::to_string(first) + ")";
  int rc = ascending
               ? VrnGetNextMinRecord(&db_, key->data(), data->data(), first)
               : VrnGetPrevMaxRecord(&db_, key->data(), data->data(), first);
  return Remember(std::move(call), rc);
}

int Session::Compare(int* result, const Key& a, const Key& b) {
  *result = strict_ ? kUnwrittenSlot : 0;
  std::string call = "VrnCompareKeys(slot " + std::to_string(*result) + ", " +
                     Text(a) + ", " + Text(b) + ")";
  return Remember(std::move(call),
                  VrnCompareKeys(&db_, result, a.data(), b.data()));
}

int Session::Verify() {
  return Remember("VrnVerifyContents(1)", VrnVerifyContents(&db_, 1));
}

int Session::Close() {
  open_ = false;
  return Remember("VrnClose()", VrnClose(&db_));
}

Verdict Session::Failure(const std::string& cameBack,
                         const std::string& asked) const {
  return Verdict::Fail(lastCall_ + " returned " + cameBack +
                       "; the contract asks for " + asked);
}

Verdict Session::ExpectOk(int status) const {
  if (status == VRN_OK) return Verdict::Pass();
  return Failure(StatusText(status), "0");
}

Verdict Session::ExpectFailure(int status, int named) const {
  if (strict_ && status != named) {
    return Failure(StatusText(status), StatusText(named));
  }
  if (status == VRN_OK) return Failure("0", "a failure (nonzero)");
  return Verdict::Pass();
}

Verdict SignOf(Session& session, const Key& a, const Key& b, int* sign) {
  int result = 0;
  int rc = session.Compare(&result, a, b);
  Verdict verdict = session.ExpectOk(rc);
  if (!verdict.passed()) return verdict;
  *sign = (result > 0) - (result < 0);
  return Verdict::Pass();
}

}  // namespace conformance
