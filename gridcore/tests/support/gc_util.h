// Helpers shared by gridcore's tests: paths, external readers, temp folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storage/compound_file.h"
#include "workbook/workbook.h"

namespace gridcore {
// GoogleTest finds PrintTo through the namespace of its argument, so this must stay in gridcore,
// next to Variant.
inline void PrintTo(const Variant& v, std::ostream* os) { *os << "Variant(" << v.type() << ", " << v.ToText() << ")"; }
}  // namespace gridcore

namespace gctest {

inline std::string DataDir() { return GRIDCORE_TEST_DATA; }
inline std::string Data(const std::string& name) { return DataDir() + "/" + name; }
inline std::string SupportDir() { return GRIDCORE_TEST_SUPPORT; }
inline const char* kPython = "/usr/bin/python3";

// The code stays -1 when the command could not be started or was ended by a signal.
struct RunResult {
  int code = -1;
  std::string out;
};

// Runs a shell command; stdout (and stderr when asked) collected.
inline RunResult Sh(const std::string& cmd) {
  RunResult r;
  // Error output is joined to out on every call, so a Python traceback shows up in a failed
  // comparison. In a chain such as "cd x && y" the redirection applies to the last command only.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// External readers must be there: a missing one fails the test, never skips it.
inline bool HaveReaders() {
  RunResult r = Sh(std::string(kPython) + " -c 'import xlrd, olefile, xlwt'");
  EXPECT_EQ(r.code, 0) << "python3-xlrd, python3-olefile and python3-xlwt are needed: " << r.out;
  return r.code == 0;
}
inline bool HaveSoffice() {
  RunResult r = Sh("command -v soffice");
  EXPECT_EQ(r.code, 0) << "soffice (libreoffice-calc-nogui) is needed";
  return r.code == 0;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "gridcore-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in zero.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    path_ = ::mkdtemp(b.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program from a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // The operator binds tighter than +, so a command can be built as "x " + tmp / "a.xls" without
  // parentheses.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void Spit(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The message of what f throws, or "" when it does not throw.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    // Only exceptions derived from std::exception are turned into text; others pass through to the
    // test.
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The book is changed on its own, while elements keeps the streams of the original file so that
// SaveXlsBytes can write the others back beside the new workbook stream.
struct Xls {
  gridcore::TXlsStorageList elements;
  std::unique_ptr<gridcore::TWorkbook> book;
};

inline Xls OpenXlsBytes(const std::vector<uint8_t>& bytes, const std::string& name = "mem.xls") {
  Xls x;
  x.elements = gridcore::ReadCompoundFile(bytes, name);
  x.book = std::make_unique<gridcore::TWorkbook>();
  x.book->LoadFromBytes(gridcore::FindStream(x.elements, gridcore::U16("Workbook")).stream);
  return x;
}

inline Xls OpenXls(const std::string& path) { return OpenXlsBytes(Slurp(path), path); }

inline std::vector<uint8_t> SaveXlsBytes(Xls& x) { return gridcore::ComposeXls(x.elements, x.book->SaveToBytes()); }

inline void SaveXls(Xls& x, const std::string& path) { gridcore::WriteFileExclusive(path, SaveXlsBytes(x)); }

// args goes to the shell unquoted, so one string can carry several arguments, such as "--data "
// and a path. A failing script marks the test as failed but does not stop it; its output is still
// returned.
inline std::string Py(const std::string& script, const std::string& args) {
  RunResult r = Sh(std::string(kPython) + " " + SupportDir() + "/" + script + " " + args);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

struct ListedRecord {
  uint16_t id;
  std::vector<uint8_t> data;
};

// The records of a workbook as the independent lister (olefile) reads them
// from the .xls that holds this workbook stream.
inline std::vector<ListedRecord> ListRecords(gridcore::TWorkbook& book) {
  // The folder is removed on return; by then the records have been copied into out.
  TempDir tmp;
  std::string path = tmp / "listed.xls";
  gridcore::WriteFileExclusive(path, gridcore::ComposeXls({}, book.SaveToBytes()));
  std::vector<ListedRecord> out;
  std::istringstream in(Py("xls_records.py", "--data " + path));
  std::string pos, id, size, hex;
  // Each line has four words. A record without data shows "-" as its hex text, which keeps the
  // fourth word present.
  while (in >> pos >> id >> size >> hex) {
    ListedRecord r{static_cast<uint16_t>(std::stoul(id, nullptr, 16)), {}};
    // Two hex digits make one byte: "0a00" gives 0x0A and 0x00.
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
      r.data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace gctest
