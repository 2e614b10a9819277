// report_env.h: what the folioprint tests share: a main database with the real schema
// in a temporary folder, a temporary profile and web root, compact inserters, a
// report run through the built libfolioprint.so exactly as rodi calls it, and the
// outside readers (pdftotext, pdfinfo, pdffonts, qpdf, pdfops.py).
#pragma once

#include <platform/strmap.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main_db.h"

namespace folioprint_test {

/// The result of one GenFolioprint call.
struct RunResult {
  int result = 0;
  std::string path;
  CMapStringToString progress{};
  /// True when the output file exists.
  bool fileExists() const;
};

/// One call's columns of table calls (or incoming); the rest stay NULL.
struct CallRow {
  int id;
  int day = 1, month = 1, year = 2024;
  int hour = 10, minute = 0, second = 0;
  std::string ext = "101";
  std::string number = "5551234";
  int duration = 60;
  std::string grand = "1.5";  // "" stores NULL
  std::string operType = "1";
  std::string operId = "1";
  std::string co = "01";
  std::string userId = "1";
  std::string userName = "User";
};

class ReportEnv {
public:
  /// profileText: lines of rodi.ini besides [Web] Root (which points at the web root).
  explicit ReportEnv(const std::string& profileText = "");
  ~ReportEnv();

  void setProfile(const std::string& profileText);

  void addDepartment(int id, const std::string& name);
  void addUser(int id, int deptId, const std::string& name, const std::string& ext);
  void addCall(const CallRow& row, bool incoming = false);
  void addWhiteList(int id, int ordId, const std::string& name, const std::string& phone);
  void addLine(int id, const std::string& co, const std::string& telNo);
  void addSession(const std::string& id, const std::string& userId, const std::string& privs);
  void addAcl(int loginId, int objCode, int objId);
  void addRawCall(int id, const std::string& data, const std::string& callId = "NULL");

  /// A language folder Lng/<lng>/ under the web root: the eight font files made from
  /// fonts-urw-base35 and a legreps.ini with the given text.
  std::string makeLanguageFolder(const std::string& lng, const std::string& legreps);

  /// GenFolioprint through the loaded library; "MainDBPath" is added unless the
  /// parameters hold it already. outName: the file name in the output folder.
  RunResult RunReport(const std::string& name, std::map<std::string, std::string> params = {},
                const std::string& sessionId = "", const std::string& outName = "out.pdf");

  smdr_test::MainDB db;
  std::string webRoot;
  std::string profilePath;
  std::string outDir;

private:
  std::string dir_;
};

/// The library's C entries and seams, loaded once.
struct Library {
  static const Library& get();
  int (*genFolioprint)(const char*, const char*, CMapStringToString*, void*, const char*, CMapStringToString*);
  int (*generateReport3)(CMapStringToPtr*, CMapStringToString*, CMapStringToString*);
  void (*setClock)(long long);
  void (*failAtCall)(long);
  long (*lastCallCount)();
};

/// A command's standard output; throws when it cannot run. exitCode gets its status.
std::string runCommand(const std::string& command, int* exitCode = nullptr);
/// The file name quoted for the shell.
std::string shellQuote(const std::string& text);
std::string pdftotext(const std::string& path, bool layout = true);
std::string pdfinfo(const std::string& path);
std::string pdffonts(const std::string& path);
/// "qpdf --check" succeeded.
bool qpdfCheck(const std::string& path);
/// pdfops.py's lines.
std::vector<std::string> pdfops(const std::string& path);
/// The lines of pdfops that start with prefix.
std::vector<std::string> opsStarting(const std::vector<std::string>& ops, const std::string& prefix);

}  // namespace folioprint_test
