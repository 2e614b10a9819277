// Every call once in every report that joins calls to users by account code or
// extension: several users without a code, two users sharing one, a code whose owner a
// restricted login may not see. Read back by pdftotext and xlrd.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "template_env.h"

namespace fs = std::filesystem;

namespace folioprint_test {
namespace {

// Users 1, 2, 5 and 8 are the restricted login's (7101 to 7104); the others are not.
// Inga, Ivan, Otto and Olga have no account code; Sam (inside) and Sue (outside) share
// 55; Owen (outside) owns 66, Ida (inside) 77.
const char* const kOutside[] = {"Otto", "Olga", "Sue", "Owen", "6302", "6303", "6304", "6305"};

struct Call {
  int id;
  const char* ext;
  const char* user;
  const char* code;
};
const Call kCalls[] = {
    {1, "7101", "Inga Inside", ""}, {2, "7101", "Inga Inside", "55"}, {3, "7102", "Ivan Inside", "66"},
    {4, "7102", "Ivan Inside", "77"}, {5, "6302", "Otto Outside", ""}, {6, "6302", "Otto Outside", "55"},
};

void fillWorld(TemplateEnv& env) {
  env.addDepartment(1, "Inner");
  env.addDepartment(2, "Outer");
  // The shared code predates the rule against it.
  env.db.exec("drop trigger if exists TR_USERS_INSERT");
  env.db.exec(
      "insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values"
      "(1, 1, 'Inga Inside', '7101', '', ''), (2, 1, 'Ivan Inside', '7102', '', ''),"
      "(3, 2, 'Otto Outside', '6302', '', ''), (4, 2, 'Olga Outside', '6303', '', ''),"
      "(5, 1, 'Sam Shared', '7103', '55', ''), (6, 2, 'Sue Shared', '6304', '55', ''),"
      "(7, 2, 'Owen Owner', '6305', '66', ''), (8, 1, 'Ida Owner', '7104', '77', ''),"
      "(9, 2, 'Cody Codeonly', '', '88', ''), (10, 2, 'Cleo Codeonly', '', '99', '')");
  for (const Call& c : kCalls) {
    const std::string id = std::to_string(c.id);
    env.db.exec("insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, DuMin, "
                "DuSec, Code, UserID, UserName, UserDeptID, UserDeptName, Grand, OperTypeName) values(" +
                id + ", 5, 3, 2024, 9, " + id + ", 0, '', '" + c.ext + "', '01', '555900" + id + "', 0, 1, 0, '" +
                c.code + "', 0, '" + c.user + "', 0, '', 1.5, 'Local')");
    Call3 c3(9000 + c.id, c.ext, "O", 60, 9 * 3600 + 60 * c.id, 1.5, c.code);
    env.addCall3(c3);  // dials 555900<id>
  }
  // An empty extension matches no user, not every user without one.
  env.addCall3(Call3(9007, "", "O", 60, 10 * 3600, 1.5, ""));
  env.addSession("all", "1", "255");
  env.addSession("few", "20", "1");
  for (int user : {1, 2, 5, 8}) env.addAcl(20, 2, user);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Session {
  const char* id;
  bool restricted;
};
const Session kSessions[] = {{"all", false}, {"few", true}};

void expectOnce(const std::string& what, const std::string& text, int calls, bool restricted) {
  EXPECT_EQ(occurrences(text, "555900"), calls) << what << "\n" << text;
  if (!restricted) return;
  for (const char* other : kOutside) EXPECT_FALSE(hasWord(text, other)) << what << ": " << other << "\n" << text;
}

}  // namespace

TEST(CallsOnce, FixedReports) {
  TemplateEnv env;
  fillWorld(env);
  struct Case {
    const char* report;
    std::map<std::string, std::string> params;
    int all, few;  // calls listed unrestricted and restricted
  };
  const Case cases[] = {
      {"AccountDetail", {{"lst_ids", "-1"}}, 2, 1},
      {"AccountDetail", {{"lst_ids", "55%2C66%2C77%2C-1"}}, 6, 4},
      {"AccountDetailWClass", {{"lst_ids", "-1"}}, 2, 1},
      {"AccountDetailWClass", {}, 4, 3},
      {"ExtensionDetail", {}, 6, 4},
  };
  for (const Case& c : cases)
    for (const Session& s : kSessions) {
      const RunResult r = env.RunReport(c.report, c.params, s.id);
      ASSERT_EQ(r.result, 0) << c.report;
      expectOnce(std::string(c.report) + " " + s.id, pdftotext(r.path), s.restricted ? c.few : c.all, s.restricted);
    }
  // A restricted login reads a code's owner among its own users only: 77 is Ida's, 66
  // (Owen's) names nobody.
  const std::string text = pdftotext(env.RunReport("AccountDetail", {}, "few").path);
  EXPECT_NE(text.find("User Name- Ida Owner"), std::string::npos) << text;
  // The totals count a shared code's calls once.
  const std::string totals = pdftotext(env.RunReport("AccountTotal", {}, "all").path, false);
  EXPECT_NE(totals.find("55\n"), std::string::npos) << totals;
  EXPECT_EQ(totals.find("Sam"), std::string::npos) << totals;
  EXPECT_EQ(totals.find("Sue"), std::string::npos) << totals;
}

TEST(CallsOnce, TemplateReports) {
  TemplateEnv env;
  fillWorld(env);
  fs::create_directories(env.webPath("templates"));
  struct Case {
    const char* report;
    int all, few;
    bool xls;
  };
  const Case cases[] = {
      {"DetailedExtentions", 7, 4, true}, {"DetailedUsers", 7, 4, true}, {"DetailedAcc", 4, 3, true},
      {"DetailedAccClass", 4, 3, true},   {"DetailedDeptAcc", 7, 4, false},
  };
  for (const Case& c : cases)
    for (const Session& s : kSessions) {
      const std::string what = std::string(c.report) + " " + s.id;
      std::map<std::string, std::string> params = {
          {"ReportName", c.report}, {"ReportDestFile", "Reports/o.pdf"}, {"ReportCaption", "Once"}};
      fs::remove(env.webPath("Reports/o.pdf"));
      ASSERT_EQ(env.run(params, {{"SessionID", s.id}}), 0) << what;
      expectOnce(what, pdftotext(env.webPath("Reports/o.pdf")), s.restricted ? c.few : c.all, s.restricted);
      if (!c.xls) continue;
      const std::string tpl = std::string("templates/") + c.report + ".xls";
      fs::copy_file(std::string(REPMAN_TEMPLATES) + "/" + c.report + ".xls", env.webPath(tpl),
                    fs::copy_options::overwrite_existing);
      params["ReportFormat"] = "GRIDCORE";
      params["TemplateFile"] = tpl;
      // The spreadsheet goes beside the named file, as .xls.
      fs::remove(env.webPath("Reports/o.xls"));
      ASSERT_EQ(env.run(params, {{"SessionID", s.id}}), 0) << what << " xls " << ::testing::PrintToString(env.newLogLines());
      expectOnce(what + " xls", xlsCells(env.webPath("Reports/o.xls")), s.restricted ? c.few : c.all, s.restricted);
    }
}

}  // namespace folioprint_test
