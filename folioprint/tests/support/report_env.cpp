// report_env.cpp: the folioprint test support.
#include "report_env.h"

#include "command_output.h"

#include <dlfcn.h>

#include <basekit/session_grant.h>
#include <platform/profile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace folioprint_test {

namespace fs = std::filesystem;

namespace {

// Makes an SQL text literal by doubling each quote inside, so O'Neil becomes 'O''Neil'. The shell
// needs a different escape, so shellQuote is separate.
std::string q(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Replaces the whole file. The stream closes on return, so setProfile can hand the path on right
// after.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

// RunReport deletes any older file at this path first, so true means the run itself left one
// there.
bool RunResult::fileExists() const { return fs::exists(path); }

// The order matters: the folders lie in the directory db has made, and webRoot must be set before
// setProfile, which writes it into the profile.
ReportEnv::ReportEnv(const std::string& profileText) : db("folioprint") {
  dir_ = db.dir;
  webRoot = dir_ + "/web";
  outDir = webRoot + "/Reports";
  fs::create_directories(outDir);
  profilePath = dir_ + "/rodi.ini";
  setProfile(profileText);
  // The library is loaded once per process, so its clock and failure settings outlive a test; they
  // go back to 0 here and in the destructor.
  Library::get().setClock(0);
  Library::get().failAtCall(0);
}

ReportEnv::~ReportEnv() {
  Library::get().setClock(0);
  Library::get().failAtCall(0);
}

// Each call replaces the earlier profile in full. profileText follows the [Web] section, so lines
// before its first section header count as part of [Web].
void ReportEnv::setProfile(const std::string& profileText) {
  writeText(profilePath, "[Web]\nRoot=" + webRoot + "\n" + profileText);
  platform::SetProfilePath(profilePath);
}

void ReportEnv::addDepartment(int id, const std::string& name) {
  db.exec("insert into departments(ID, Name) values(" + std::to_string(id) + ", " + q(name) + ")");
}

void ReportEnv::addUser(int id, int deptId, const std::string& name, const std::string& ext) {
  db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(" + std::to_string(id) + ", " +
          std::to_string(deptId) + ", " + q(name) + ", " + q(ext) + ", '', '')");
}

// The flag only picks the table; both take the same columns. Columns not named here, such as
// UserDeptID, are left for a test to update.
void ReportEnv::addCall(const CallRow& r, bool incoming) {
  // An empty field becomes SQL NULL; ext, co, number and userName go through q alone, so there
  // empty stays empty text.
  auto orNull = [](const std::string& v) { return v.empty() ? std::string("NULL") : q(v); };
  // The duration in seconds is split into hours, minutes and seconds: 3725 is stored as 1, 2 and
  // 5.
  db.exec(std::string("insert into ") + (incoming ? "incoming" : "calls") +
          "(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, DuMin, DuSec, UserID, "
          "OperID, Grand, UserName, OperType) values(" +
          std::to_string(r.id) + ", " + std::to_string(r.day) + ", " + std::to_string(r.month) + ", " +
          std::to_string(r.year) + ", " + std::to_string(r.hour) + ", " + std::to_string(r.minute) + ", " +
          std::to_string(r.second) + ", '', " + q(r.ext) + ", " + q(r.co) + ", " + q(r.number) + ", " +
          std::to_string(r.duration / 3600) + ", " + std::to_string(r.duration / 60 % 60) + ", " +
          std::to_string(r.duration % 60) + ", " + orNull(r.userId) + ", " + orNull(r.operId) + ", " +
          orNull(r.grand) + ", " + q(r.userName) + ", " + orNull(r.operType) + ")");
}

void ReportEnv::addWhiteList(int id, int ordId, const std::string& name, const std::string& phone) {
  db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(" + std::to_string(id) + ", " +
          std::to_string(ordId) + ", " + q(name) + ", " + q(phone) + ", " + q(phone) + ")");
}

void ReportEnv::addLine(int id, const std::string& co, const std::string& telNo) {
  db.exec("insert into Lines(ID, CO, TelNo) values(" + std::to_string(id) + ", " + q(co) + ", " + q(telNo) + ")");
}

// userId and privs go into the SQL unquoted, so they must be numbers. An empty userId adds no
// login and leaves the session's UserID NULL. A second session for one login replaces its logins
// row, so the last privs stand there. The digest must be taken of the same password text as the
// login row holds.
void ReportEnv::addSession(const std::string& id, const std::string& userId, const std::string& privs) {
  // A session's rights are its login's: the login stands in table logins with that privilege.
  if (!userId.empty())
    db.exec("insert or replace into logins(ID, name, passw, acc_code) values(" + userId + ", " + q("login" + userId) +
            ", '', " + privs + ")");
  // Its row names the login as the main program writes it: number, name and password digest.
  db.exec("insert into sessions(ID, UserID, privs, LastAccessTime, UserName, PassDigest) values(" + q(id) + ", " +
          (userId.empty() ? "NULL" : userId) + ", " + privs + ", 0, " + q("login" + userId) + ", " +
          std::to_string(sqlw::SessionPassDigest("")) + ")");
}

// The tests use objCode 1 for a department and 2 for a user, with objId as that row's ID.
void ReportEnv::addAcl(int loginId, int objCode, int objId) {
  db.exec("insert into acl(loginID, objCode, objID) values(" + std::to_string(loginId) + ", " +
          std::to_string(objCode) + ", " + std::to_string(objId) + ")");
}

// callId is pasted in as SQL, so the default gives a real NULL and not a text.
void ReportEnv::addRawCall(int id, const std::string& data, const std::string& callId) {
  db.exec("insert into raw_calls(ID, Data, CallID) values(" + std::to_string(id) + ", " + q(data) + ", " + callId +
          ")");
}

std::string ReportEnv::makeLanguageFolder(const std::string& lng, const std::string& legreps) {
  const std::string folder = webRoot + "/Lng/" + lng + "/";
  fs::create_directories(folder);
  const std::string urw = "/usr/share/fonts/type1/urw-base35/";
  const std::pair<const char*, const char*> fonts[] = {
      {"NimbusSans-Regular", "arial"},
      {"NimbusSans-Bold", "arialbd"},
      {"NimbusRoman-Regular", "times"},
      {"NimbusRoman-Bold", "timesbd"}};
  for (const auto& [from, to] : fonts) {
    // Overwriting lets a test call this again for the same language with other captions.
    fs::copy_file(urw + from + ".afm", folder + to + ".afm", fs::copy_options::overwrite_existing);
    fs::copy_file(urw + from + ".t1", folder + to + ".pfb", fs::copy_options::overwrite_existing);
  }
  writeText(folder + "legreps.ini", legreps);
  return folder;
}

RunResult ReportEnv::RunReport(const std::string& name, std::map<std::string, std::string> params,
                         const std::string& sessionId, const std::string& outName) {
  CMapStringToString map;
  if (!params.count("MainDBPath")) map.SetAt("MainDBPath", db.path);
  for (const auto& [k, v] : params) map.SetAt(k, v);
  RunResult r;
  r.path = outDir + "/" + outName;
  // Without this, a PDF left by an earlier run under the same name could pass for this run's
  // output.
  fs::remove(r.path);
  r.result = Library::get().genFolioprint(name.c_str(), r.path.c_str(), &map, nullptr, sessionId.c_str(), &r.progress);
  // For a look at a test's output: FOLIOPRINT_KEEP_DIR=<folder>.
  if (const char* keep = std::getenv("FOLIOPRINT_KEEP_DIR"); keep && fs::exists(r.path))
    fs::copy_file(r.path, std::string(keep) + "/" + name + "-" + outName, fs::copy_options::overwrite_existing);
  return r;
}

// The static is filled on first use. If loading throws, nothing is stored and the next call tries
// again. The handle is never closed, so the pointers stay valid.
const Library& Library::get() {
  static const Library lib = [] {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a report.
    void* h = dlopen(FOLIOPRINT_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(dlerror());
    Library l{};
    // A library built without the folioprint_test_ entries stops here, with the entry's name in
    // the error.
    auto need = [h](const char* name) {
      void* p = dlsym(h, name);
      if (!p) throw std::runtime_error(std::string("missing ") + name);
      return p;
    };
    // The casts take their types from the header's fields; nothing compares them with the
    // library's real signatures, so both must change together.
    l.genFolioprint = reinterpret_cast<decltype(l.genFolioprint)>(need("GenFolioprint"));
    l.generateReport3 = reinterpret_cast<decltype(l.generateReport3)>(need("generateReport3"));
    l.setClock = reinterpret_cast<decltype(l.setClock)>(need("folioprint_test_set_clock"));
    l.failAtCall = reinterpret_cast<decltype(l.failAtCall)>(need("folioprint_test_fail_at_call"));
    l.lastCallCount = reinterpret_cast<decltype(l.lastCallCount)>(need("folioprint_test_last_call_count"));
    return l;
  }();
  return lib;
}

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string runCommand(const std::string& command, int* exitCode) { return CommandOutput(command, exitCode); }

std::string pdftotext(const std::string& path, bool layout) {
  return runCommand(std::string("pdftotext ") + (layout ? "-layout " : "") + shellQuote(path) + " - 2>/dev/null");
}

std::string pdfinfo(const std::string& path) { return runCommand("pdfinfo -f 1 -l 9999 " + shellQuote(path) + " 2>/dev/null"); }

std::string pdffonts(const std::string& path) { return runCommand("pdffonts " + shellQuote(path) + " 2>/dev/null"); }

// Only exit code 0 passes; qpdf also returns non-zero for mere warnings, so these count as
// failure.
bool qpdfCheck(const std::string& path) {
  int code = -1;
  runCommand("qpdf --check " + shellQuote(path) + " >/dev/null 2>&1", &code);
  return code == 0;
}

// Throws when the script fails, so that missing output is not taken for an empty document.
std::vector<std::string> pdfops(const std::string& path) {
  int code = -1;
  const std::string out = runCommand("/usr/bin/python3 " + shellQuote(FOLIOPRINT_PDFOPS) + " " + shellQuote(path), &code);
  if (code != 0) throw std::runtime_error("pdfops failed on " + path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> opsStarting(const std::vector<std::string>& ops, const std::string& prefix) {
  std::vector<std::string> out;
  // A line shorter than the prefix compares unequal and is left out; the order is kept.
  for (const auto& l : ops)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

}  // namespace folioprint_test
