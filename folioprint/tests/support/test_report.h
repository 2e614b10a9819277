// test_report.h: a report whose generate step is the test's own, for in-process tests
// of the report base, the filter and the charts.
#pragma once

#include <functional>

#include "fixed/leg_rep.h"

namespace folioprint_test {

class TestReport : public folioprint::CLegRep {
public:
  explicit TestReport(int columns = 3) : CLegRep(columns, nullptr) {}
  std::function<void(TestReport&, folioprint::SQLAccess*)> body;
  void generate(folioprint::SQLAccess* db) override {
    if (body) body(*this, db);
  }
  /// The captions file as a language folder would set it.
  using CLegRep::setCaptionsFile;
};

}  // namespace folioprint_test
