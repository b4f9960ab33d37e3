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

// What a case found: nothing, or its first discrepancy in words.
class Verdict {
 public:
  static Verdict Pass() { return Verdict(""); }
  static Verdict Fail(std::string discrepancy) {
    return Verdict(std::move(discrepancy));
  }
  bool passed() const { return discrepancy_.empty(); }
  const std::string& discrepancy() const { return discrepancy_; }

 private:
  explicit Verdict(std::string discrepancy)
      : discrepancy_(std::move(discrepancy)) {}
  std::string discrepancy_;
};

// What a case is given: its own fresh folder, and whether the header's
// stronger promises are checked too.
struct CaseContext {
  std::string folder;
  bool strict = false;
  uint64_t seed = 1;

  std::string Path(const std::string& name) const {
    return folder + "/" + name;
  }
  std::string DatabasePath() const { return Path("test.dbf"); }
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
