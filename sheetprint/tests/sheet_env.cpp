// sheet_env.cpp: the sheetprint test support.
#include "sheet_env.h"

#include <som/report_libs.h>

#include <basekit/session_grant.h>
#include <platform/profile.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "command_output.h"

namespace sheetprint_test {

namespace fs = std::filesystem;

// Runs the dump script and parses one cell from each line of its output: row, column, type, value,
// xf and format, separated by tabs. Throws when the script fails, and std::stoi throws when a
// number field is not one.
Sheet ReadSheet(const std::string& path) {
  int code = 0;
  const std::string out = CommandOutput("/usr/bin/python3 " SHEETPRINT_XLSDUMP " '" + path + "'", &code);
  if (code != 0) throw std::runtime_error("xlrd cannot read " + path);
  Sheet sheet;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string row, col, type, value, xf, format;
    std::getline(f, row, '\t');
    std::getline(f, col, '\t');
    std::getline(f, type, '\t');
    std::getline(f, value, '\t');
    std::getline(f, xf, '\t');
    // The format is the last field and is read to the end of the line, so a tab in it would not
    // cut it short.
    std::getline(f, format);
    sheet[{std::stoi(row), std::stoi(col)}] = Cell{std::stoi(type), value, std::stoi(xf), format};
  }
  return sheet;
}

std::string Text(const Sheet& sheet, int row, int col) {
  auto it = sheet.find({row, col});
  return it == sheet.end() ? "" : it->second.value;
}

int LastRow(const Sheet& sheet) {
  // Stays 0 for an empty sheet, which no cell can give since rows count from 1.
  int last = 0;
  for (const auto& [rc, cell] : sheet) last = std::max(last, rc.first);
  return last;
}

bool RunResult::fileExists() const { return fs::exists(path); }

// db is built before the body runs, and the output folder and the profile both lie in its folder.
SheetEnv::SheetEnv(const std::string& profileText) : db("sheetprint") {
  outDir = db.dir + "/out";
  fs::create_directories(outDir);
  profilePath = db.dir + "/rodi.ini";
  setProfile(profileText);
}

void SheetEnv::setProfile(const std::string& profileText) {
  // The unnamed stream closes at the end of this statement, so the text is on file before the
  // platform is given the path.
  std::ofstream(profilePath) << profileText;
  platform::SetProfilePath(profilePath);
}

// Stores one call of March 2024. ext and number are quoted here, but userId, userName, deptId,
// deptName and grand go into the SQL as they are: a caller passes "'Anna'" with its quotes.
void SheetEnv::addCall(int id, const std::string& ext, const std::string& userId, const std::string& userName,
                       const std::string& deptId, const std::string& deptName, const std::string& number,
                       const std::string& grand, int day, int hour, int durationSeconds, const std::string& extra) {
  std::ostringstream sql;
  // The duration is split over three columns: 3600 seconds become 1, 0, 0 and 61 seconds become 0,
  // 1, 1.
  sql << "insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, DuMin, DuSec,"
         " UserID, UserName, UserDeptID, UserDeptName, Grand, OperType, OperTypeName, OperID, CityName, CountName)"
         " values("
      << id << ", " << day << ", 3, 2024, " << hour << ", 0, 0, '', '" << ext << "', '01', '" << number << "', "
      << durationSeconds / 3600 << ", " << durationSeconds % 3600 / 60 << ", " << durationSeconds % 60 << ", "
      << userId << ", " << userName << ", " << deptId << ", " << deptName << ", " << grand
      << ", 1, 'Local', 1, 'City', 'Country')";
  db.exec(sql.str());
  // extra is the text of a SET clause, applied after the insert, so it can also replace values
  // written above, such as CityName='Zürich' over 'City'.
  if (!extra.empty()) db.exec("update calls set " + extra + " where ID=" + std::to_string(id));
}

// Inserts departments, users, logins, sessions and one acl row. It adds no calls; a test does that
// with addCall.
void SheetEnv::seed() {
  db.exec("insert into departments values(1, 'Sales')");
  db.exec("insert into departments values(2, 'Support')");
  // No seeded user belongs to department 3.
  db.exec("insert into departments values(3, 'Empty')");
  // The codes 0042 and 42 of the first two users are equal as numbers and differ only as text.
  db.exec("insert into users values(1, 1, 'Anna', '201', '0042', '')");
  db.exec("insert into users values(2, 1, 'Müller', '0201', '42', '')");
  db.exec("insert into users values(3, 2, 'Bob', '301', 'A1', '')");
  db.exec("insert into users values(4, 2, 'Carl', '302', 'B7', '')");
  // "or replace" lets these rows take the place of logins already stored under the same IDs.
  db.exec("insert or replace into logins(ID, name, passw, acc_code) values(1, 'admin', '', 255), (2, 'boss', '', 254), "
          "(3, 'clerk', '', 253), (4, 'sales', '', 1), (5, 'nobody', '', 1)");
  db.exec("insert into sessions(ID, UserID, privs) values('admin', 1, 255)");
  db.exec("insert into sessions(ID, UserID, privs) values('boss', 2, 254)");
  db.exec("insert into sessions(ID, UserID, privs) values('clerk', 3, 253)");
  db.exec("insert into sessions(ID, UserID, privs) values('sales', 4, 1)");
  db.exec("insert into sessions(ID, UserID, privs) values('nobody', 5, 1)");
  // Must come after the inserts into logins and sessions, since it updates only rows that exist.
  signSessions();
  db.exec("insert into acl values(4, 1, 1)");  // login 4 sees department 1
}

void SheetEnv::signSessions() {
  // The digest is that of the empty password, so the subselect takes only logins with passw='';
  // for a login with a password it finds no row and PassDigest becomes NULL. A session added after
  // seed() needs another call.
  db.exec("update sessions set UserName=(select name from logins l where l.ID=sessions.UserID), PassDigest=(select " +
          std::to_string(sqlw::SessionPassDigest("")) + " from logins l where l.ID=sessions.UserID and passw='')");
}

RunResult SheetEnv::run(const std::string& name, std::map<std::string, std::string> params, const std::string& session,
                  const std::string& outName, const std::string& templatePath) {
  RunResult r;
  // A caller's own MainDBPath is kept, so a test can name another database.
  if (!params.count("MainDBPath")) params["MainDBPath"] = db.path;
  for (const auto& [k, v] : params) r.params.SetAt(k, v);
  r.path = outDir + "/" + outName;
  const std::string tpl = templatePath.empty() ? std::string(SHEETPRINT_TEMPLATES) + "/" + name + ".xls" : templatePath;
  // A failure is not thrown: the code goes into result, which the caller has to check before it
  // reads the file at path.
  r.result = GenSheetprint(name.c_str(), tpl.c_str(), r.path.c_str(), &r.params, nullptr, session.c_str(), &r.progress);
  return r;
}

}  // namespace sheetprint_test
