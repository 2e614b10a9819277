// repman/rep_man.h: the report manager of the template reports and its name table.
#pragma once

#include <platform/strmap.h>

#include <cstdint>
#include <string>

namespace folioprint {

class CFolioprintRep;
class CRepContext;

/// The one pointer a report gets besides its context.
class CRepParamHolder {
public:
  explicit CRepParamHolder(CRepContext* ctx) : context(ctx) {}
  CRepContext* context;
};

using ReportFactory = CFolioprintRep* (*)(CRepContext*, CRepParamHolder*);

/// One row of the manager's table: a report name and, once the report is built, its
/// factory. A row without a factory answers like an unknown name.
struct ReportRow {
  const char* name;
  ReportFactory create;
};

/// The 24 names in their order of comparison.
const ReportRow* reportTable(size_t* count);

class CRepMan {
public:
  /// The process-wide manager, made on first use and never freed.
  static CRepMan& getInstance();

  /// 0 after a template report ran, -1 when it failed (one main-log line), -2 for a
  /// name that is none of the manager's reports. No exception leaves it.
  int32_t dispatchCall(CMapStringToPtr* objects, CMapStringToString* params, CMapStringToString* settings);

  /// One main-log line, written as it stands.
  static void log(const std::string& text);

  /// Tests: a factory tried before the table for this name (null clears it).
  static void setTestReport(const char* name, ReportFactory create);

private:
  CRepMan() = default;
};

}  // namespace folioprint
