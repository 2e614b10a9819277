// Tests of the script hosts: engine creation, named items, error texts, script
// files, function calls, and the stand-alone hosts' items.
#include "script/script_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "script/active_script_host.h"
#include "script_test_objects.h"

using namespace scr;
namespace fs = std::filesystem;

namespace {

// A host with members of its own, as the script object model's proxy has.
class CTestHost : public CActiveScriptHost {
  SCR_DECLARE_DISPATCH()
public:
  ~CTestHost() override { Close(); }
  void Write(const std::string& text) { output += text; }
  // Members that reach back into the host's own engine, as IncludeScript does.
  void Include(const std::string& code) {
    if (!ParseScriptText(code.c_str())) throw CDispException(GetLastErrorText());
  }
  void CloseNow() { Close(); }
  // As a redirect does: the script goes no further.
  void Stop() { GetEngine()->Halt(); }
  bool Recreate() { return CreateEngine("JScript", "Server"); }
  std::string output;
  CScriptHost* bound = nullptr;

protected:
  CScriptHost* GetBoundScriptHost() override { return bound; }
};

const DispatchMap& CTestHost::ClassDispatchMap() {
  static const DispatchMap map = DispatchBuilder<CTestHost, CActiveScriptHost>("CTestHost")
                                     .Method("Write", &CTestHost::Write)
                                     .Method("Include", &CTestHost::Include)
                                     .Method("CloseNow", &CTestHost::CloseNow)
                                     .Method("Stop", &CTestHost::Stop)
                                     .Method("Recreate", &CTestHost::Recreate);
  return map;
}

class TempDir {
public:
  TempDir() {
    char pattern[] = "/tmp/rodi_script_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  const fs::path& Path() const { return path_; }

private:
  fs::path path_;
};

TEST(ActiveScriptHostTest, CreateEngineResolvesOnlyJScript) {
  struct Case {
    const char* progId;
    bool ok;
  } cases[] = {{"JScript", true}, {"javascript", true}, {"VBScript", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    auto host = MakeRef<CTestHost>();
    EXPECT_EQ(host->CreateEngine(c.progId, "Server"), c.ok) << (c.progId ? c.progId : "null");
    EXPECT_EQ(host->HasEngine(), c.ok);
  }
  // The open engine is closed before the ProgID is resolved.
  auto host = MakeRef<CTestHost>();
  ASSERT_TRUE(host->CreateEngine("JScript", "Server"));
  EXPECT_FALSE(host->CreateEngine("VBScript", "Server"));
  EXPECT_FALSE(host->HasEngine());
}

TEST(ActiveScriptHostTest, OwnItemAndPublishedObjects) {
  auto host = MakeRef<CTestHost>();
  auto session = MakeRef<CTestObj>("session");
  EXPECT_FALSE(host->AddNamedObject("Session", session.get(), 14));  // no engine yet
  ASSERT_TRUE(host->CreateEngine("JavaScript", "Server"));
  ASSERT_TRUE(host->AddNamedObject("Response", host.get(), CActiveScriptHost::kGlobalItemFlags));
  ASSERT_TRUE(host->AddNamedObject("Session", session.get(), CActiveScriptHost::kGlobalItemFlags));
  EXPECT_FALSE(host->AddNamedObject("Nothing", nullptr, 14));

  ASSERT_TRUE(host->ParseScriptText("Write('a'); Server.Write('b'); Response.write('c'); Write(Session.Name);"))
      << host->GetLastErrorText();
  EXPECT_EQ(host->output, "abcsession");
  // The host is never counted by its own engine; the session object is.
  EXPECT_EQ(host->RefCount(), 1);
  EXPECT_GT(session->RefCount(), 1);

  CDispObject* found = nullptr;
  EXPECT_EQ(host->GetItemInfo("sErVeR", &found), S_OK);  // own item, any case
  EXPECT_EQ(found, host.get());
  EXPECT_EQ(host->GetItemInfo("Session", &found), S_OK);
  EXPECT_EQ(found, session.get());
  EXPECT_EQ(host->GetItemInfo("session", &found), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(host->GetItemInfo("Other", &found), TYPE_E_ELEMENTNOTFOUND);

  host->Close();
  EXPECT_FALSE(host->HasEngine());
  EXPECT_EQ(session->RefCount(), 1);
}

TEST(ActiveScriptHostTest, ErrorTexts) {
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {
      {"var a = 1;\nnosuch();",
       "identifier 'nosuch' undefined\nSrc: JScript runtime error\nLine:2 Error:0 Scode:800a1391"},
      {"var a = ;", "empty expression not allowed\nSrc: JScript compilation error\nLine:1 Error:0 Scode:800a03ea"},
      {"\n\nServer.Write()",
       "Wrong number of arguments or invalid property assignment\nSrc: JScript runtime error\n"
       "Line:3 Error:0 Scode:800a01c2"},
      {"Session.Fail('no file', 1004);", "no file\nSrc: JScript runtime error\nLine:1 Error:1004 Scode:80020009"},
  };
  auto host = MakeRef<CTestHost>();
  auto session = MakeRef<CTestObj>();
  ASSERT_TRUE(host->CreateEngine("JScript", "Server"));
  ASSERT_TRUE(host->AddNamedObject("Session", session.get(), 14));
  for (const auto& c : cases) {
    EXPECT_FALSE(host->ParseScriptText(c.code)) << c.code;
    EXPECT_EQ(host->GetLastErrorText(), c.text) << c.code;
  }
  // Definitions survive from one text to the next, as page blocks need.
  ASSERT_TRUE(host->ParseScriptText("function twice(x) { return x + x; }"));
  ASSERT_TRUE(host->ParseScriptText("Write(twice('z'));"));
  EXPECT_EQ(host->output, "zz");
}

TEST(ActiveScriptHostTest, MembersRunScriptInTheirOwnEngine) {
  auto host = MakeRef<CTestHost>();
  EXPECT_FALSE(host->ParseScriptText("1"));
  ASSERT_TRUE(host->CreateEngine("JScript", "Server"));
  ASSERT_TRUE(host->ParseScriptText("Include('var inner = 5;'); Write(String(inner));")) << host->GetLastErrorText();
  ASSERT_TRUE(host->ParseScriptText("try { Include('\\n nested();'); } catch (e) { Write('|' + e.description); }"));
  EXPECT_EQ(host->output, "5|identifier 'nested' undefined\nSrc: JScript runtime error\nLine:2 Error:0 Scode:800a1391");
  // The engine cannot be pulled from under the script that runs in it.
  host->output.clear();
  ASSERT_TRUE(host->ParseScriptText("CloseNow(); Write(String(Recreate()));")) << host->GetLastErrorText();
  EXPECT_EQ(host->output, "false");
  EXPECT_TRUE(host->HasEngine());
  ASSERT_TRUE(host->ParseScriptText("Write(String(inner));"));
  EXPECT_EQ(host->output, "false5");
}

// A member that halts the script ends it there: a catch does not carry it on, since
// every further call into the host raises; the run is no failure, and the next one
// runs as usual.
TEST(ActiveScriptHostTest, AHaltEndsTheRunningScript) {
  auto host = MakeRef<CTestHost>();
  ASSERT_TRUE(host->CreateEngine("JScript", "Server"));
  host->GetEngine()->Halt();  // no script runs: nothing to end
  struct Case {
    const char* code;
    const char* output;
  } cases[] = {
      {"Write('a'); Stop(); Write('lost');", "a"},
      {"Write('a'); try { Stop(); } catch (e) { Write('caught'); } Write('lost');", "a"},
      {"try { Stop(); } finally { Write('finally'); }", ""},
      {"function f() { Stop(); return 1; } var n = 0; try { n = f(); } catch (e) {} for (var i = 0; i < 3; i++) n++; "
       "Write(String(n));",
       ""},
      {"Write('a'); try { Include('Write(\"in\"); Stop(); Write(\"lost\");'); } catch (e) {} Write('lost');", "ain"},
  };
  for (const Case& c : cases) {
    host->output.clear();
    EXPECT_TRUE(host->ParseScriptText(c.code)) << c.code << ": " << host->GetLastErrorText();
    EXPECT_EQ(host->output, c.output) << c.code;
    host->output.clear();
    EXPECT_TRUE(host->ParseScriptText("Write('next');")) << c.code;
    EXPECT_EQ(host->output, "next") << c.code;
  }
  ASSERT_TRUE(host->ParseScriptText("function g() { Write('g'); Stop(); Write('lost'); return 2; }"));
  host->output.clear();
  Variant result;
  EXPECT_EQ(host->CallFunction("g", {}, &result), S_OK);
  EXPECT_EQ(host->output, "g");
}

TEST(ActiveScriptHostTest, CallFunction) {
  auto host = MakeRef<CTestHost>();
  Variant result;
  EXPECT_EQ(host->CallFunction("parse_call", {}, &result), E_FAIL);  // no engine
  ASSERT_TRUE(host->CreateEngine("JScript", "Server"));
  EXPECT_EQ(host->CallFunction("", {}, &result), E_FAIL);
  EXPECT_EQ(host->CallFunction(nullptr, {}, &result), E_FAIL);
  ASSERT_TRUE(
      host->ParseScriptText("function parse_call(row, text) { Write(text); return row * 2; }\n"
                            "function fails() { missing(); }"));
  ASSERT_EQ(host->CallFunction("parse_call", {Variant(21), Variant("line")}, &result), S_OK);
  EXPECT_EQ(result.ToInt32(), 42);
  EXPECT_EQ(host->output, "line");
  EXPECT_EQ(host->CallFunction("nothere", {}, &result), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(host->CallFunction("fails", {}, &result), DISP_E_EXCEPTION);
  EXPECT_EQ(host->GetLastErrorText(),
            "identifier 'missing' undefined\nSrc: JScript runtime error\nLine:2 Error:0 Scode:800a1391");
}

TEST(ActiveScriptHostTest, RunScriptFile) {
  TempDir dir;
  auto host = MakeRef<CTestHost>();
  ASSERT_TRUE(host->CreateEngine("JScript", "Server"));
  std::string message;

  std::string good = dir.Write("global.js", "\xEF\xBB\xBFWrite('loaded');\r\nfunction lib() { return 1; }\r\n");
  EXPECT_TRUE(host->RunScriptFile(good.c_str(), message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(host->output, "loaded");

  // Paths may come with backslashes from the profile.
  std::string windowsStyle = (dir.Path() / "global.js").string();
  std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
  EXPECT_TRUE(host->RunScriptFile(windowsStyle.c_str(), message));

  std::string missing = (dir.Path() / "none.js").string();
  EXPECT_FALSE(host->RunScriptFile(missing.c_str(), message));
  EXPECT_EQ(message, missing + " was not found.");
  EXPECT_EQ(host->GetLastErrorText(), message);

  std::string longPath = "/" + std::string(300, 'x') + "/none.js";
  EXPECT_FALSE(host->RunScriptFile(longPath.c_str(), message));
  EXPECT_EQ(message.size(), 255u);

  std::string bad = dir.Write("bad.js", "var ok = 1;\nthrow new Error('" + std::string(300, 'e') + "');");
  EXPECT_FALSE(host->RunScriptFile(bad.c_str(), message));
  EXPECT_EQ(message.size(), 255u);
  EXPECT_EQ(message, host->GetLastErrorText().substr(0, 255));
  EXPECT_NE(host->GetLastErrorText().find("\nLine:2 Error:0"), std::string::npos);
}

TEST(ActiveScriptHostTest, RunScriptFileThroughBoundHost) {
  TempDir dir;
  CLegacyBasicHost* legacy = nullptr;
  auto proxy = MakeRef<CTestHost>();
  auto scheduler =
      MakeRef<CLegacyBasicHost>([](CScriptHost&) { return CRef<CDispObject>(MakeRef<CTestObj>("system")); },
                                [&](CScriptHost&) { return CRef<CDispObject>(proxy); });
  legacy = scheduler.get();
  ASSERT_TRUE(legacy->Init()) << legacy->GetErrorText();
  ASSERT_TRUE(legacy->Connect());
  proxy->bound = legacy;

  std::string message;
  std::string good = dir.Write("task.js", "Response.Write(System.Name);");
  EXPECT_TRUE(proxy->RunScriptFile(good.c_str(), message)) << message;
  EXPECT_EQ(proxy->output, "system");
  std::string bad = dir.Write("bad.js", "\nnosuch();");
  EXPECT_FALSE(proxy->RunScriptFile(bad.c_str(), message));
  EXPECT_EQ(message,
            "Script error detected at line 2.\nSource line: nosuch();\n"
            "Description: identifier 'nosuch' undefined");
  EXPECT_EQ(proxy->GetLastErrorText(), message);
}

TEST(ScriptHostTest, StandAloneItems) {
  auto system = [](CScriptHost&) { return CRef<CDispObject>(MakeRef<CTestObj>("system")); };
  auto proxy = [](CScriptHost&) { return CRef<CDispObject>(MakeRef<CTestObj>("proxy")); };
  struct Case {
    HostObjectFactory system, proxy;
    bool ok;
    const char* error;
  } cases[] = {
      {system, proxy, true, ""},
      {nullptr, proxy, false, "Unable to add system object."},
      {system, nullptr, false, "Unable to add server object."},  // "Server" is the proxy
  };
  for (const auto& c : cases) {
    auto host = MakeRef<CLegacyBasicHost>(c.system, c.proxy);
    EXPECT_EQ(host->Init(), c.ok);
    EXPECT_EQ(host->GetErrorText(), c.error);
  }

  auto basic = MakeRef<CBasicScriptHost>(system);
  ASSERT_TRUE(basic->Init());
  ASSERT_TRUE(basic->RunScriptText("var seen = Server.Name;"));
  ASSERT_TRUE(basic->Connect()) << basic->GetErrorText();
  ASSERT_TRUE(basic->RunScriptText("function seenName() { return seen; }"));
  Variant seen;
  ASSERT_EQ(basic->CallFunction("seenName", {}, &seen), S_OK);
  EXPECT_EQ(seen.ToString(), "system");
  EXPECT_FALSE(MakeRef<CBasicScriptHost>()->Init());
}

TEST(ScriptHostTest, UnknownItemIsNamed) {
  auto host = MakeRef<CLegacyBasicHost>([](CScriptHost&) { return CRef<CDispObject>(MakeRef<CTestObj>("system")); },
                                        [](CScriptHost&) { return CRef<CDispObject>(MakeRef<CTestObj>("proxy")); });
  ASSERT_TRUE(host->Init());
  CDispObject* found = nullptr;
  for (const char* name : {"System", "Server", "Request", "Response"}) EXPECT_EQ(host->GetItemInfo(name, &found), S_OK);
  EXPECT_EQ(host->GetItemInfo("Server", &found), S_OK);
  EXPECT_EQ(found, host->GetProxy());
  EXPECT_EQ(host->GetItemInfo("Session", &found), E_UNEXPECTED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(host->GetErrorText(), "The script engine asked for information\nfor an unknown object named \"Session\".");
  // Publishing it fails the same way.
  EXPECT_FALSE(host->AddNamedItem("Parser", CScriptHost::kItemFlags));
  EXPECT_EQ(host->GetErrorText(), "The script engine asked for information\nfor an unknown object named \"Parser\".");
}

TEST(ScriptHostTest, ErrorsAndConnect) {
  auto host = MakeRef<CBasicScriptHost>([](CScriptHost&) { return CRef<CDispObject>(MakeRef<CTestObj>()); });
  EXPECT_FALSE(host->CreateEngine("{00000000-0000-0000-0000-000000000000}"));
  EXPECT_EQ(host->GetErrorText(), "Failed to create script engine.");
  EXPECT_FALSE(host->HasEngine());
  ASSERT_TRUE(host->Init());

  // A syntax error is reported at once; runtime errors when the engine connects.
  EXPECT_FALSE(host->RunScriptText("var = 1;"));
  EXPECT_EQ(host->GetErrorText(),
            "Script error detected at line 1.\nSource line: var = 1;\nDescription: invalid variable declaration");
  EXPECT_TRUE(host->RunScriptText("var x = 1;\nServer.Fail('stop', 9);", "scheduler.js"));
  EXPECT_FALSE(host->Connect());
  EXPECT_EQ(host->GetLastErrorCode(), E_FAIL);
  EXPECT_EQ(host->GetErrorText(),
            "Script error detected at line 2.\nSource line: Server.Fail('stop', 9);\nDescription: stop");
  // Once connected, text runs as it is parsed.
  EXPECT_TRUE(host->RunScriptText("function tick(n) { return n + 1; }"));
  Variant result;
  EXPECT_EQ(host->CallFunction("tick", {Variant(1)}, &result), S_OK);
  EXPECT_EQ(result.ToInt32(), 2);

  std::string text;
  EXPECT_FALSE(host->LoadScriptFile("/nonexistent/scheduler.js", text));
  EXPECT_EQ(host->GetErrorText(), "/nonexistent/scheduler.js was not found.");
}

}  // namespace
