// template_env.h: what the template-report tests share: a main database with a call
// fixture of known totals, the settings rodi passes, a run of the report manager in
// this process, and the main log's lines.
#pragma once

#include <platform/strmap.h>

#include <map>
#include <string>
#include <vector>

#include "report_env.h"

namespace folioprint_test {

/// One row of calls3.
struct Call3 {
  Call3(int id, std::string ext, std::string type, int duration, int pbxTime, double grand = 0,
        std::string accode = "")
      : id(id), ext(std::move(ext)), type(std::move(type)), duration(duration), pbxTime(pbxTime), grand(grand),
        accode(std::move(accode)) {}
  int id;
  std::string ext;
  std::string type;  // "I", "O" or another
  int duration;
  int pbxTime;  // seconds of the day
  double grand;
  std::string accode;
};

/// Users, departments and calls with known totals, shared by the template reports'
/// tests: Ann/101 (dept Sales), O'Brien/102 (dept Support), Shkodër/103 (no department),
/// extension 201 without a user; calls of types "I", "O" and "T".
struct CallFixture {
  static std::vector<Call3> calls();
};

class TemplateEnv : public ReportEnv {
public:
  TemplateEnv();

  void addCall3(const Call3& c);
  /// The fixture's users, departments and calls.
  void fillFixture();

  /// The settings map rodi passes, pointing at this database and web root.
  CMapStringToString settings() const;
  /// dispatchCall in this process with the page's parameters; extra settings replace
  /// or add to the defaults.
  int run(const std::map<std::string, std::string>& params, const std::map<std::string, std::string>& extra = {},
          CMapStringToPtr* objects = nullptr);

  /// Lines the main log received since the last call.
  std::vector<std::string> newLogLines();
  std::string webPath(const std::string& relative) const { return webRoot + "/" + relative; }
  /// Turns the parameters of a report run into its spreadsheet run, over a copy of the
  /// web root's template of the report named by "ReportName".
  void toSpreadsheet(std::map<std::string, std::string>& params) const;

private:
  std::string logPath_;
  size_t logSeen_ = 0;
};

/// pdftotext -layout's line that starts with the text (blanks before it ignored), split
/// into its blank-separated words; empty when none.
std::vector<std::string> pdfRow(const std::string& text, const std::string& start);
/// Whether the text holds the word with no letter or digit touching it: a masked account
/// code's digest (16 hex digits, fresh in each process) may hold any short number.
bool hasWord(const std::string& text, const std::string& word);
/// The number of pages pdfinfo reports.
int pdfPages(const std::string& path);
/// python3 with xlrd: every cell of the first sheet, one row per line, cells joined by "|".
std::string xlsCells(const std::string& path);

}  // namespace folioprint_test
