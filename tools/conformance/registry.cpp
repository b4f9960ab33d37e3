// Every case of the kit, group by group.

#include "kit.h"

namespace conformance {

std::vector<Case> AllCases() {
  std::vector<Case> all;
  for (auto group :
       {ModeCases, ValueCases, OrderCases, TraversalCases, FileCases,
        OracleCases, CallCases, ProcessCases, ReaderCases}) {
    std::vector<Case> cases = group();
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

}  // namespace conformance
