// The conformance kit's shared vocabulary: records, the verdict a case
// returns, the case itself, and the groups of cases the runner knows.
#ifndef VARNEL_TOOLS_CONFORMANCE_KIT_H
#define VARNEL_TOOLS_CONFORMANCE_KIT_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "varnel.h"

namespace conformance {

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;
// The records a database must hold. The map's order is only a container's:
// the store's own order is learned from VrnCompareKeys wherever it matters.
using Records = std::map<Key, Data>;

// The driver's layout integers, passed to every open.
inline constexpr std::array<int, 7> kLayout = {6, 2, 0, 7, 4, 0, 0};

// A value no store writes by chance: buffers a call must leave alone are
// filled with it first.
inline constexpr Data kUntouchedData = {0x5a5a5a5a5a5a5a5a,
                                        -0x3c3c3c3c3c3c3c3c};

// What a case found: nothing, or its first discrepancy in words. Where the
// case can tell the store's fault from what it saw, the words name the
// fault first, then the call and what came back.
class Verdict {
 public:
  static Verdict Pass() { return Verdict("", "", ""); }
  static Verdict Fail(std::string discrepancy) {
    return Verdict("", "", std::move(discrepancy));
  }
  // `shown`, a failure, with `fault` (what the store did) named first.
  static Verdict Fault(std::string fault, const Verdict& shown) {
    return Verdict(std::move(fault), "", shown.discrepancy());
  }
  bool passed() const { return fault_.empty() && details_.empty(); }
  // The store's fault that the failure names, or "".
  const std::string& fault() const { return fault_; }
  std::string discrepancy() const {
    if (fault_.empty()) return details_;
    return fault_ + (where_.empty() ? "" : " (" + where_ + ")") + ": " +
           details_;
  }
  // The failure with where it happened: "where: ...", or behind a named
  // fault, "fault (where, where before): ...". A pass stays a pass.
  Verdict In(const std::string& where) const {
    if (passed()) return *this;
    if (fault_.empty()) return Fail(where + ": " + details_);
    return Verdict(fault_, where_.empty() ? where : where + ", " + where_,
                   details_);
  }

 private:
  Verdict(std::string fault, std::string where, std::string details)
      : fault_(std::move(fault)),
        where_(std::move(where)),
        details_(std::move(details)) {}
  std::string fault_;
  std::string where_;
  std::string details_;
};

// What a case is given: its own fresh folder, whether the header's
// stronger promises are checked too, and its name for a progress line.
struct CaseContext {
  std::string folder;
  bool strict = false;
  uint64_t seed = 1;
  std::string caseName;

  std::string Path(const std::string& name) const {
    return folder + "/" + name;
  }
  std::string DatabasePath() const { return Path("test.dbf"); }
  // The progress line of a case that may run for seconds, over `total`
  // steps that `unit` names: on a terminal only, and gone when it goes, so
  // that the case's own line starts clean.
  varnel_tools::Progress ProgressOf(uint64_t total,
                                    const std::string& unit) const {
    return varnel_tools::Progress(caseName, total, unit);
  }
};

struct Case {
  const char* name;
  bool strictOnly;     // run only under --strict
  const char* checks;  // one line for --list
  Verdict (*run)(const CaseContext& context);
};

// The groups, one per file.
std::vector<Case> ModeCases();
std::vector<Case> ValueCases();
std::vector<Case> OrderCases();
std::vector<Case> TraversalCases();
std::vector<Case> FileCases();
std::vector<Case> OracleCases();
std::vector<Case> CallCases();
std::vector<Case> ProcessCases();
std::vector<Case> ReaderCases();

// Every case, in the order the runner runs them.
std::vector<Case> AllCases();

// Text for reports: "{1,-2}", "{5,6}", "1 (not found)".
std::string Text(const Key& key);
std::string Text(const Data& data);
std::string StatusText(int status);
std::string ModeText(int mode);

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_KIT_H
