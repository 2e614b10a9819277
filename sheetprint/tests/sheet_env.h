// sheet_env.h: what the sheetprint tests share: a main database with the real schema
// in a temporary folder, a profile of its own, the shipped templates, a report run
// through GenSheetprint, and the produced sheet read back by xlrd (xlsdump.py).
#pragma once

#include <platform/strmap.h>

#include <map>
#include <string>
#include <utility>

#include "main_db.h"

namespace sheetprint_test {

/// One cell as xlrd reads it.
struct Cell {
  int type = 0;  // xlrd: 1 text, 2 number, 6 blank
  std::string value;
  int xf = 0;
  std::string format;
};
using Sheet = std::map<std::pair<int, int>, Cell>;

/// The cells of an XLS file's first sheet (1-based rows and columns).
Sheet ReadSheet(const std::string& path);
/// The text of a cell, "" when absent.
std::string Text(const Sheet& sheet, int row, int col);
/// The last row holding a cell.
int LastRow(const Sheet& sheet);

struct RunResult {
  int result = 0;
  std::string path;
  CMapStringToString params;
  CMapStringToString progress;
  bool fileExists() const;
};

class SheetEnv {
public:
  explicit SheetEnv(const std::string& profileText = "");

  void setProfile(const std::string& profileText);
  /// The standard seed: departments, users, calls, contacts, sessions and acl rows.
  void seed();
  /// Gives every row of table sessions its login's name and password digest, as the
  /// main program writes them.
  void signSessions();
  void addCall(int id, const std::string& ext, const std::string& userId, const std::string& userName,
               const std::string& deptId, const std::string& deptName, const std::string& number,
               const std::string& grand, int day, int hour, int durationSeconds, const std::string& extra = "");

  /// GenSheetprint with "MainDBPath" added unless given; the template of the report by
  /// default. outName: a file in the output folder.
  RunResult run(const std::string& name, std::map<std::string, std::string> params = {}, const std::string& session = "",
          const std::string& outName = "out.xls", const std::string& templatePath = "");

  smdr_test::MainDB db;
  std::string outDir;
  std::string profilePath;
};

}  // namespace sheetprint_test
