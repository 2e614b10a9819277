// Tests of the objects scripts create by ProgID and of the stand-alone hosts' system
// object, driven from scripts in a CBasicScriptHost as the scheduler's scripts are.
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/rodi_app.h"
#include "script/script_host.h"
#include "som/progid/file_obj.h"
#include "som/progid/ini_set.h"
#include "som/progid/script_objects.h"
#include "som/progid/server_obj.h"
#include "som/progid/sql_objs.h"
#include "som/progid/wsfs_objs.h"

using namespace scr;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ObjectsTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/rodi_objects_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    platform::SetProfilePath((dir_ / "rodi.ini").string());
    RegisterScriptObjects();
    host_ = MakeRef<CBasicScriptHost>(MakeServerObj);
    ASSERT_TRUE(host_->Init()) << host_->GetErrorText();
    ASSERT_TRUE(host_->Connect()) << host_->GetErrorText();
  }
  void TearDown() override {
    host_ = nullptr;
    fs::remove_all(dir_);
  }

  // Runs body as a function; its result as text, or "E:<description>|<number>" when
  // it threw.
  std::string Run(const std::string& body) {
    std::string code = "function __t() { try {\n" + body +
                       "\n} catch (e) { return 'E:' + e.description + '|' + e.number; } }";
    if (!host_->RunScriptText(code)) return "<parse: " + host_->GetErrorText() + ">";
    Variant result;
    if (FAILED(host_->CallFunction("__t", {}, &result))) return "<failed: " + host_->GetErrorText() + ">";
    return result.ToString();
  }
  // A path in the test folder, as a script string literal.
  std::string Path(const std::string& name) const { return std::string("'").append((dir_ / name).string()) + "'"; }
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
  CRef<CBasicScriptHost> host_;
};

TEST_F(ObjectsTest, CreateObjectByProgIdWithoutRegardToCase) {
  struct Case {
    const char* progId;
    const char* want;
  } cases[] = {
      {"DVN.SQLDBO", "object"},      {"dvn.sqldbo", "object"},   {"DVN.SQLQO", "object"},
      {"DVN.SimpleMail", "object"},  {"DVN.FileObject", "object"}, {"DVN.IniSet", "object"},
      {"DVN.Kernel", "object"},      {"DVN.WSFileSystem", "object"}, {"Dvn.WebService", "object"},
      {"DVN.Nothing", "undefined"},  {"", "undefined"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Run(std::string("return typeof Server.CreateObject('") + c.progId + "');"), c.want) << c.progId;
  EXPECT_EQ(Run("return typeof Server.GetObject('DVN.SQLDBO');"), "undefined");
  // The same registry serves ActiveXObject.
  EXPECT_EQ(Run("return typeof new ActiveXObject('dvn.inISet').Open;"), "function");

  struct Kind {
    const char* progId;
    bool (*is)(CDispObject*);
  } kinds[] = {
      {"DVN.SQLDBO", [](CDispObject* o) { return dynamic_cast<CSQLDBObj*>(o) != nullptr; }},
      {"DVN.SQLQO", [](CDispObject* o) { return dynamic_cast<CSQLQueryObj*>(o) != nullptr; }},
      {"DVN.FileObject", [](CDispObject* o) { return dynamic_cast<CFileObj*>(o) != nullptr; }},
      {"DVN.IniSet", [](CDispObject* o) { return dynamic_cast<CIniSet*>(o) != nullptr; }},
      {"DVN.WSFileSystem", [](CDispObject* o) { return dynamic_cast<CWSFileSystem2Obj*>(o) != nullptr; }},
  };
  for (const auto& k : kinds) {
    CRef<CDispObject> object = CreateObjectByProgID(k.progId);
    EXPECT_TRUE(object && k.is(object.get())) << k.progId;
    EXPECT_EQ(object->RefCount(), 1) << "the creator hands over exactly one count";
  }
}

TEST_F(ObjectsTest, ExecScriptBelowTheWebRoot) {
  ASSERT_TRUE(platform::WriteProfileString("Web", "Root", (dir_ / "HTML").string().c_str()));
  Write("HTML/inc/lib.js", "var included = (typeof included == 'undefined' ? 0 : included) + 1;");
  Write("HTML/bad.js", "var a = 1;\nnosuch();");
  Write("secret.js", "var leaked = true;");

  EXPECT_EQ(Run("Server.ExecScript('inc/lib.js', true); return included;"), "1");
  EXPECT_EQ(Run("Server.ExecScript('\\\\inc\\\\lib.js', true); return included;"), "2");
  EXPECT_EQ(Run("Server.ExecScript(" + Path("HTML/inc/lib.js") + ", false); return included;"), "3");

  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"Server.ExecScript('../secret.js', true)",
       "E:Unable to include script: the path leads outside the web root.|1"},
      {"Server.ExecScript('inc/../../secret.js', true)",
       "E:Unable to include script: the path leads outside the web root.|1"},
      {"Server.ExecScript('..\\\\secret.js', true)",
       "E:Unable to include script: the path leads outside the web root.|1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(std::string(c.call) + "; return 'ran';"), c.want) << c.call;
  // An empty name is no way out of the root: the host's read of the root fails.
  EXPECT_EQ(Run("Server.ExecScript('', true); return 'ran';"), "E:" + (dir_ / "HTML").string() + "/ was not found.|1");
  EXPECT_EQ(Run("return typeof leaked;"), "undefined");

  std::string missing = Run("Server.ExecScript('none.js', true);");
  EXPECT_EQ(missing.rfind("E:", 0), 0u) << missing;
  EXPECT_NE(missing.find("none.js"), std::string::npos) << missing;
  EXPECT_EQ(missing.substr(missing.size() - 2), "|1") << missing;

  std::string failed = Run("Server.ExecScript('bad.js', true);");
  EXPECT_EQ(failed.rfind("E:Script error detected at line 2.", 0), 0u) << failed;

  auto orphan = MakeRef<CServerObj>(nullptr);
  try {
    orphan->ExecScript("inc/lib.js", true);
    ADD_FAILURE() << "no exception";
  } catch (const CDispException& e) {
    EXPECT_EQ(e.Message(), "Unable to include script: no script host available in current scope.");
  }
}

TEST(PathBelowRootTest, ConfinesToTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/w/HTML", "a.js", "/w/HTML/a.js"},
      {"/w/HTML/", "/a.js", "/w/HTML/a.js"},
      {"C:\\Rodi\\HTML", "sub\\a.js", "C:/Rodi/HTML/sub/a.js"},
      {"/w/HTML", "sub/./x/../a.js", "/w/HTML/sub/a.js"},
      {"/w/HTML", "../a.js", ""},
      {"/w/HTML", "sub/../../a.js", ""},
      {"/w/HTML", "//../a.js", ""},
      {"/w/HTML", ".", "/w/HTML/"},
      {"/w/HTML", "", "/w/HTML/"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathBelowRoot(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST_F(ObjectsTest, WriteLogGoesToTheMainLog) {
  fs::path log = dir_ / "billlog.txt";
  ASSERT_TRUE(MainLog().Open(log.c_str()));
  EXPECT_EQ(Run("Server.WriteLog('task done'); Server.Sleep(0); return 'ok';"), "ok");
  MainLog().Close();
  std::string text = ReadAll(log);
  EXPECT_NE(text.find("\ttask done\r\n"), std::string::npos) << text;
}

TEST_F(ObjectsTest, FileObject) {
  const std::string f = "var f = Server.CreateObject('DVN.FileObject');\n";
  const std::string path = Path("data.bin");
  // 30 bytes, zero and high bytes included.
  EXPECT_EQ(Run(f + "var b = new Uint8Array(30); for (var i = 0; i < 30; i++) b[i] = i * 8;\n"
                    "f.Open(" + path + ", 2 | 16); f.Write(b); f.Close(); f.Close(); return 'ok';"),
            "ok");
  EXPECT_EQ(fs::file_size(dir_ / "data.bin"), 30u);

  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"return f.GetLength();", "30"},
      {"return f.Seek(-10, 2) + ':' + f.ReadString(100).length;", "20:10"},
      {"return f.Seek(5, 1) + ':' + f.Seek(3, 3) + ':' + f.Seek(0, 2);", "5:8:30"},
      {"f.Seek(1, 1); return f.ReadString(2).charCodeAt(1);", "16"},
      // Bytes that are no UTF-8 text read as one character each.
      {"f.Seek(20, 1); var s = f.ReadString(2); return s.length + ':' + s.charCodeAt(0) + ':' + s.charCodeAt(1);",
       "2:160:168"},
      {"f.Seek(0, 2); return '[' + f.ReadString(5) + ']';", "[]"},
      {"return f.ReadString(-1).length;", "0"},
      {"return f.Write('text');", "E:Parameter type is not supported in CFileObj::Write|-2147352567"},
      {"return f.Write([1, 2]);", "E:Parameter type is not supported in CFileObj::Write|-2147352567"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(f + "f.Open(" + path + ", 1);\n" + c.code), c.want) << c.code;

  Write("utf8.txt", "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(Run(f + "f.Open(" + Path("utf8.txt") + ", 1); var s = f.ReadString(100); return s.length + s;"),
            "5Gr\xc3\xbc\xc3\x9f" "e");

  // Open modes: create truncates unless told not to; write without create keeps the rest.
  EXPECT_EQ(Run(f + "f.Open(" + path + ", 2 | 16 | 4); var n = f.GetLength(); f.Close(); return n;"), "30");
  EXPECT_EQ(Run(f + "f.Open(" + path + ", 8); f.SetLength(12); var n = f.GetLength(); f.Close(); return n;"), "12");
  EXPECT_EQ(Run(f + "f.Open(" + path + ", 2); f.Write(new Uint8Array([65])); f.Close(); return 1;"), "1");
  EXPECT_EQ(fs::file_size(dir_ / "data.bin"), 12u);
  EXPECT_EQ(ReadAll(dir_ / "data.bin")[0], 'A');
  EXPECT_EQ(Run(f + "f.Open(" + path + ", 2 | 16); var n = f.GetLength(); f.Close(); return n;"), "0");

  std::string missing = Run(f + "f.Open(" + Path("none/x.bin") + ", 1);");
  EXPECT_NE(missing.find("none/x.bin: No such file or directory"), std::string::npos) << missing;
  EXPECT_EQ(Run(f + "return f.GetLength();"), "E:File is not opened|-2147352567");
  EXPECT_EQ(Run(f + "f.Open(" + path + ", 1); return f.Seek(0, 7);").rfind("E:", 0), 0u);
}

TEST_F(ObjectsTest, IniSet) {
  const std::string ini = "var ini = Server.CreateObject('DVN.IniSet');\n";
  for (const char* call : {"ini.GetInt('S', 'k', 1)", "ini.GetString('S', 'k', 'd')", "ini.WriteString('S', 'k', 'v')"})
    EXPECT_EQ(Run(ini + "return " + call + ";"), "E:Ini set is not opened|-2147352567") << call;

  // A relative path is taken from the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  std::string long300(300, 'x');
  struct Case {
    const char* code;
    std::string want;
  } cases[] = {
      {"return ini.WriteString('Mail', 'Port', '587');", "true"},
      {"return ini.GetInt('mail', 'PORT', 25);", "587"},
      {"return ini.GetInt('Mail', 'Missing', 25);", "25"},
      {"return ini.GetString('Mail', 'Port', '');", "587"},
      {"return ini.GetString('Mail', 'Missing', 'none');", "none"},
      {"ini.WriteString('Mail', 'Long', new Array(301).join('x')); return ini.GetString('Mail', 'Long', '').length;",
       "255"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(ini + "ini.Open('sub\\\\..\\\\settings.ini');\n" + c.code), c.want) << c.code;
  EXPECT_NE(ReadAll(dir_ / "settings.ini").find("Port=587"), std::string::npos);

  auto set = MakeRef<CIniSet>();
  set->Open("settings.ini");
  EXPECT_EQ(set->GetPath(), (dir_ / "settings.ini").string());
  EXPECT_EQ(Run(ini + "ini.Open('');"), "E:Invalid argument|-2147352567");
  fs::current_path(cwd);
}

TEST_F(ObjectsTest, DatabaseAndQuery) {
  const std::string setup = "var db = Server.CreateObject('DVN.SQLDBO'); db.Open(" + Path("t.db") +
                            ");\nvar q = Server.CreateObject('DVN.SQLQO'); q.SetDatabase(db);\n";
  EXPECT_EQ(Run(setup + "db.Execute(\"create table t(id integer, name text); insert into t values(1, 'one');"
                        "insert into t values(2, NULL)\"); db.SyncTo('x'); db.Unsync(); return 'ok';"),
            "ok");

  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"q.SQLCompile('select id, name from t order by id'); var r = [];"
       "while (q.SQLNext()) r.push(q.SQLValue(0) + '/' + q.SQLValue('name')); return r.join(',');",
       "1/one,2/"},
      {"q.SQLCompile('select id from t'); q.SQLNext(); return q.SQLValue(1.5);", "E:Unsupported data type|-2147352567"},
      {"q.SQLCompile('select id from t'); q.SQLNext(); return q.SQLValue(true);", "E:Unsupported data type|-2147352567"},
      {"q.SQLCompile('select id from t'); q.SQLNext(); return '[' + q.SQLValue(7) + q.SQLValue('none') + ']';",
       "[]"},
      {"q.SQLCompile('select id from t'); q.SQLDone(); return q.SQLNext();", "false"},
      {"q.SQLCompile('select nosuch from t');", "E:no such column: nosuch|1"},
      {"db.Execute('insert into missing values(1)');", "E:no such table: missing|1"},
      {"db.Close(); db.Execute('select 1');", "E:No database assigned.|-2147352567"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(setup + c.code), c.want) << c.code;

  const std::string lone = "var q = Server.CreateObject('DVN.SQLQO');\n";
  for (const char* call : {"q.SQLCompile('select 1')", "q.SQLNext()", "q.SQLValue(0)", "q.SQLDone()"}) {
    EXPECT_EQ(Run(lone + "return " + call + ";"), "E:Database is not assigned|-2147352567") << call;
    // Anything but a database object is ignored.
    EXPECT_EQ(Run(lone + "q.SetDatabase(Server.CreateObject('DVN.IniSet')); q.SetDatabase('x'); return " + call + ";"),
              "E:Database is not assigned|-2147352567")
        << call;
  }
}

TEST_F(ObjectsTest, QueryKeepsItsDatabaseAlive) {
  auto query = MakeRef<CSQLQueryObj>();
  {
    auto db = MakeRef<CSQLDBObj>();
    db->Open((dir_ / "keep.db").string());
    db->Execute("create table t(v); insert into t values('kept');");
    query->SetDatabase(Variant(db));
  }
  query->SQLCompile("select v from t");
  ASSERT_TRUE(query->SQLNext());
  EXPECT_EQ(query->SQLValue(Variant(0)), "kept");
}

TEST_F(ObjectsTest, DatabaseFileSystem) {
  const std::string setup = "var fs = Server.CreateObject('DVN.WSFileSystem'); fs.Open(" + Path("files.db") +
                            ", 2);\n"
                            "function data(n) { var b = new Uint8Array(n); for (var i = 0; i < n; i++) b[i] = i % 251;"
                            " return b; }\n"
                            "function readAll(name) { var f = fs.OpenFile(name, 17), total = 0, sum = 0, reads = 0, b;"
                            " while ((b = f.Read()) !== undefined) { reads++; total += b.length;"
                            " for (var i = 0; i < b.length; i++) sum += b[i]; }"
                            " var after = typeof f.Read(); f.Close(); return total + ':' + sum + ':' + reads + ':' + after; }\n";
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"return fs.IsOpened() + ':' + fs.getChunkSize() + ':' + fs.fileExists('a.bin');", "true:1024:false"},
      {"var id = fs.createFile('x.txt'); return (id > 0) + ':' + (fs.findFile('x.txt') == id) + ':' +"
       " fs.deleteFile('x.txt') + ':' + fs.deleteFile('x.txt') + ':' + fs.findFile('x.txt');",
       "true:true:true:false:0"},
      // 3000 bytes in three reads of at most 1024; the end reads as empty, and again.
      {"var f = fs.OpenFile('a.bin', 18); var n = f.Write(data(3000), 3000); f.Close();"
       " return n + '|' + f.GetSize() + '|' + readAll('a.bin');",
       "3000|0|3000:373566:3:undefined"},
      // Never more than the value holds, whatever the count says.
      {"var f = fs.OpenFile('b.bin', 18); var n = f.Write(data(10), 100000); f.Close(); return n + '|' + readAll('b.bin');",
       "10|10:45:1:undefined"},
      {"var f = fs.OpenFile('c.bin', 18); var n = f.Write(data(10), 4) + f.Write(data(10), -3); f.Close();"
       " return n + '|' + readAll('c.bin');",
       "4|4:6:1:undefined"},
      {"var f = fs.OpenFile('t.txt', 18); var n = f.Write('abc', 3); f.Close(); return n + '|' + readAll('t.txt');",
       "3|3:294:1:undefined"},
      {"var f = fs.OpenFile('d.bin', 18); f.Write(12, 2);",
       "E:Parameter type is not supported in CWSDBFile2Obj::Write|-2147352567"},
      {"fs.OpenFile('missing.bin', 17);", "E:requested mode is not supported|-2147024809"},
      {"var f = fs.OpenFile('e.bin', 18); f.Close(); f.Write(data(1), 1);",
       "E:file is not opened for writing in CWSDBFile2::Write|-2147024809"},
      {"fs.Close(); return fs.IsOpened();", "false"},
      {"fs.Close(); fs.OpenFile('a.bin', 17);", "E:File system is not opened|-2147352567"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(setup + c.code), c.want) << c.code;

  // Closing the file system stores what its open files still buffer, and the files
  // then refuse to write rather than reach another database.
  EXPECT_EQ(Run(setup + "var f = fs.OpenFile('p.bin', 18); f.Write(data(100), 100); fs.Close();"
                        "fs.Open(" + Path("other.db") + ", 2); var late = ''; try { f.Write(data(5), 5); }"
                        " catch (e) { late = e.description; }"
                        " fs.Open(" + Path("files.db") + ", 1); return late + '|' + readAll('p.bin') + '|' +"
                        " fs.fileExists('p.bin');"),
            "file is not opened for writing in CWSDBFile2::Write|100:4950:1:undefined|true");
}

TEST_F(ObjectsTest, FileKeepsItsFileSystemAlive) {
  CRef<CWSDBFile2Obj> file;
  {
    auto fsObj = MakeRef<CWSFileSystem2Obj>();
    fsObj->Open((dir_ / "alive.db").string(), bsv::CWSFileSystem2::FS_CREATE_NEW);
    file = fsObj->OpenFile("x.bin", bsv::CWSDBFile2::WS_WRITE | bsv::CWSDBFile2::WS_BINARY);
  }
  EXPECT_EQ(file->Write(Variant(std::vector<uint8_t>{1, 2, 3}), 3), 3);
  file->Close();
}

}  // namespace
