// template_env.cpp: the template-report test environment.
#include "template_env.h"

#include <basekit/textlog.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "repman/rep_man.h"

namespace folioprint_test {

// The tests state their totals as numbers, so a changed row changes what they expect: the "O"
// calls 1, 3, 6 and 7 give 60 + 90 + 45 + 20 = 215 seconds and 1.25 + 2.5 + 0.75 + 0.5 = 5.00 in
// cost.
std::vector<Call3> CallFixture::calls() {
  return {
      {1, "101", "O", 60, 9 * 3600, 1.25, "77"},
      {2, "101", "I", 30, 10 * 3600, 0, ""},
      {3, "101", "O", 90, 11 * 3600, 2.5, ""},
      {4, "102", "I", 10, 9 * 3600, 0, ""},
      {5, "102", "T", 500, 9 * 3600 + 60, 0, ""},
      {6, "103", "O", 45, 14 * 3600, 0.75, ""},
      {7, "201", "O", 20, 15 * 3600, 0.5, ""},
  };
}

TemplateEnv::TemplateEnv() {
  logPath_ = outDir + "/main.log";
  // The main log is one object for the whole process, so it is closed and reopened on this
  // environment's own file, which newLogLines reads.
  auto& log = CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt();
  log.Close();
  log.Open(logPath_.c_str());
}

// Both time columns come from pbxTime and so agree: call 5 at 32460 gets PABX_DATETIME 1704099660.
// NUMBER is "555" followed by the id, 5553 for call 3.
void TemplateEnv::addCall3(const Call3& c) {
  std::ostringstream sql;
  sql << "insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME, GRAND, ACCODE, "
         "NUMBER) values("
      << c.id << ", '" << c.ext << "', '" << c.type << "', " << c.duration << ", " << c.pbxTime << ", "
      << 1704067200 + c.pbxTime << ", " << c.grand << ", '" << c.accode << "', '555" << c.id << "')";
  db.exec(sql.str());
}

void TemplateEnv::fillFixture() {
  addDepartment(1, "Sales");
  addDepartment(2, "Support");
  addUser(1, 1, "Ann", "101");
  addUser(2, 2, "O'Brien", "102");
  addUser(3, 0, "Shkodër", "103");
  for (const Call3& c : CallFixture::calls()) addCall3(c);
}

// Built anew on each call, so the extra settings of one run don't carry over to the next.
CMapStringToString TemplateEnv::settings() const {
  CMapStringToString s;
  s.SetAt("MainDBPath", db.path);
  s.SetAt("LocaleLng", "");
  s.SetAt("WebRoot", webRoot);
  s.SetAt("CompressReport", "1");
  s.SetAt("DateFormat", "American");
  s.SetAt("TimeFormat", "24hour");
  s.SetAt("DisplaySeconds", "0");
  s.SetAt("CurrencySymbol", "$");
  s.SetAt("CurrencyPosition", "0");
  return s;
}

int TemplateEnv::run(const std::map<std::string, std::string>& params, const std::map<std::string, std::string>& extra,
                     CMapStringToPtr* objects) {
  CMapStringToString p, s = settings();
  for (const auto& [k, v] : params) p.SetAt(k, v);
  // Set after the defaults, so an extra setting with the same key wins.
  for (const auto& [k, v] : extra) s.SetAt(k, v);
  CMapStringToPtr local;
  const int result = folioprint::CRepMan::getInstance().dispatchCall(objects ? objects : &local, &p, &s);
  // For a look at a test's output: FOLIOPRINT_KEEP_DIR=<folder>.
  if (const char* keep = std::getenv("FOLIOPRINT_KEEP_DIR")) {
    // Errors reported here are dropped: a failed copy must not change the result of the test.
    std::error_code ec;
    std::filesystem::create_directories(keep, ec);
    for (const auto& e : std::filesystem::directory_iterator(outDir, ec))
      if (e.path().extension() != ".log")
        std::filesystem::copy_file(e.path(), std::string(keep) + "/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
  }
  return result;
}

// Reads the file from its start each time and skips the lines already returned: with logSeen_ at 3
// and five lines in the file, the last two come back.
std::vector<std::string> TemplateEnv::newLogLines() {
  std::ifstream in(logPath_);
  std::vector<std::string> lines;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n++ < logSeen_) continue;
    // Whatever stands before the first tab is cut off, so tests can compare the message alone.
    const size_t tab = line.find('\t');
    lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  logSeen_ = n;
  return lines;
}

void TemplateEnv::toSpreadsheet(std::map<std::string, std::string>& params) const {
  namespace fs = std::filesystem;
  // "ReportName" must be present, as at() throws without it.
  const std::string name = params.at("ReportName"), tpl = "templates/" + name + ".xls";
  fs::create_directories(webPath("templates"));
  fs::copy_file(std::string(REPMAN_TEMPLATES) + "/" + name + ".xls", webPath(tpl), fs::copy_options::overwrite_existing);
  params["ReportFormat"] = "GRIDCORE";
  params["TemplateFile"] = tpl;
}

std::vector<std::string> pdfRow(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // pdftotext puts a form feed between pages, so the first line of a later page begins with one.
    const size_t b = line.find_first_not_of(" \f");
    if (b == std::string::npos || line.compare(b, start.size(), start) != 0) continue;
    std::istringstream words(line.substr(b + start.size()));
    // The start text stays one element even when it holds blanks; only the rest of the line is
    // split.
    std::vector<std::string> out{start};
    std::string w;
    while (words >> w) out.push_back(w);
    return out;
  }
  return {};
}

bool hasWord(const std::string& text, const std::string& word) {
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // The search resumes one character further, so a rejected match doesn't hide a later one: in
  // "a77 77" the first "77" touches a letter, the second counts.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    if ((at == 0 || !alnum(text[at - 1])) && (at + word.size() == text.size() || !alnum(text[at + word.size()])))
      return true;
  return false;
}

int pdfPages(const std::string& path) {
  const std::string info = pdfinfo(path);
  const size_t at = info.find("Pages:");
  // The 6 is the length of "Pages:"; stoi skips the blanks after it. Without that line the count
  // is 0.
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
}

std::string xlsCells(const std::string& path) {
  // Numbers in time formats as hh:mm:ss, whole numbers without a fraction.
  const std::string script =
      "import sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1], formatting_info=True)\n"
      "s = b.sheet_by_index(0)\n"
      "def text(c):\n"
      "  if c.ctype == xlrd.XL_CELL_NUMBER:\n"
      "    f = b.format_map[b.xf_list[c.xf_index].format_key]\n"
      "    if f.type == xlrd.FDT:\n"
      "      t = int(round(c.value * 86400))\n"
      "      return '%02d:%02d:%02d' % (t // 3600, t // 60 % 60, t % 60)\n"
      "    if c.value == int(c.value): return str(int(c.value))\n"
      "  return str(c.value)\n"
      "for r in range(s.nrows):\n"
      "  print('|'.join(text(c) for c in s.row(r)))\n";
  // After -c and the script, the path arrives as sys.argv[1]; quoting keeps the script's line
  // breaks and quotes intact in the shell.
  return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path));
}

}  // namespace folioprint_test
