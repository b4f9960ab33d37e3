// One descriptor and the calls a case makes on it. The last call remembers
// how it was made, so that a verdict on its result can name the call and
// its arguments, what came back and what the contract asked for; the words
// are only written for a failure, as whole databases are walked call by
// call.
#ifndef VARNEL_TOOLS_CONFORMANCE_SESSION_H
#define VARNEL_TOOLS_CONFORMANCE_SESSION_H

#include <string>

#include "kit.h"

namespace conformance {

enum class Direction { kAscending, kDescending };

class Session {
 public:
  explicit Session(bool strict) : strict_(strict) {}
  // Calls on a descriptor that the caller owns, opens and closes.
  Session(bool strict, VrnDatabase* borrowed)
      : strict_(strict), db_(borrowed) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes a database that a failed case left open, so that its locks and
  // memory do not reach the next case.
  ~Session();

  bool strict() const { return strict_; }
  VrnDatabase* descriptor() { return db_; }

  int Open(const std::string& path, int mode);
  int Add(const Key& key, const Data& data);
  int Get(const Key& key, Data* data);
  int Change(const Key& key, const Data& data);
  int Delete(const Key& key);
  int Step(Direction direction, Key* key, Data* data, int first);
  // The slot holds 0 on entry, as the driver's does; under --strict a
  // positive value, since the header promises to write every result, so
  // that a comparison that leaves the slot alone shows as a wrong sign.
  int Compare(int* result, const Key& a, const Key& b);
  int Verify();
  int Close();

  // Verdicts on the last call made.
  Verdict Failure(const std::string& cameBack, const std::string& asked) const;
  Verdict ExpectOk(int status) const;
  // Any nonzero status passes; under --strict only `named` does.
  Verdict ExpectFailure(int status, int named) const;

 private:
  // The last call, as it was made.
  struct Call {
    const char* name = "no call";
    Key key{};
    Key other{};
    Data data{};
    int number = 0;  // mode, `first` or the comparison's slot
    std::string path;
    enum Arguments {
      kNone,
      kOpen,
      kKey,
      kKeyData,
      kStep,
      kCompare
    } arguments = kNone;
  };
  std::string Describe() const;

  bool strict_;
  VrnDatabase own_{};
  VrnDatabase* db_ = &own_;
  bool open_ = false;
  Call last_;
};

// The sign of the store's comparison of `a` with `b`, in *sign.
Verdict SignOf(Session& session, const Key& a, const Key& b, int* sign);

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_SESSION_H
