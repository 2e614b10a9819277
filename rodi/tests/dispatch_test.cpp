// Tests of the engine's dispatch and marshalling: members seen from scripts,
// values both ways, errors, global members, object identity and release, and
// the JScript compatibility that every heap gets.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "script/duk_engine.h"
#include "script_test_objects.h"

using namespace scr;

namespace {

// Answers the engine's lookups from a map and keeps its error reports for the tests to read. It
// holds plain pointers and takes no reference, so a test must keep each listed object alive
// itself.
class FakeSite : public IScriptSite {
public:
  // An unknown name leaves *object unwritten, so a caller has to check the result before using it.
  // The lookup is exact as to case.
  HRESULT GetItemInfo(const std::string& name, CDispObject** object) override {
    auto it = items.find(name);
    if (it == items.end()) return TYPE_E_ELEMENTNOTFOUND;
    *object = it->second;
    return S_OK;
  }
  // Reports are kept in order of arrival and never dropped here, so tests either read back() or
  // clear the list first.
  void OnScriptError(const ScriptErrorInfo& error) override { errors.push_back(error); }

  std::map<std::string, CDispObject*> items;
  std::vector<ScriptErrorInfo> errors;
};

// Gives each test a started engine that knows one object as "obj", and checks afterwards that no
// test object outlived it.
class DispatchTest : public ::testing::Test {
protected:
  // The baseline is read before obj_ is made, so obj_ itself counts as a leak if it survives. The
  // item is in the site's map before its name is added, so the site can answer for it from then
  // on.
  void SetUp() override {
    baseline_ = CTestObj::live;
    obj_ = MakeRef<CTestObj>();
    site_.items["obj"] = obj_.get();
    engine_ = CDukEngine::Create(site_, nullptr);
    ASSERT_TRUE(engine_);
    ASSERT_EQ(engine_->AddNamedItem("obj", SCRIPTITEM_ISVISIBLE), S_OK);
    ASSERT_EQ(engine_->SetScriptState(ScriptState::Started), S_OK);
  }
  // The order matters: the heap may still hold objects, so the engine goes first, then the
  // fixture's own reference, and only then is the count compared. A test that has already reset
  // the engine does no harm, as a second reset does nothing.
  void TearDown() override {
    engine_.reset();
    obj_ = nullptr;
    EXPECT_EQ(CTestObj::live, baseline_) << "objects leaked";
  }

  // The value of a script expression, as text (String(value)).
  std::string Eval(const std::string& expr) {
    // The text lands inside the argument list of String(), so it must be one expression. A
    // sequence needs its own parentheses: String(a, b) would convert only a. Statements have to be
    // wrapped in a function that is called on the spot. Each call redefines __eval in the same
    // heap, so globals set by one expression are seen by the next.
    std::string code = "function __eval() { return String(" + expr + "); }";
    EXPECT_EQ(engine_->ParseScriptText(code), S_OK) << expr;
    Variant result;
    HRESULT hr = engine_->CallFunction("__eval", {}, &result);
    // A failed call becomes text instead of a test failure, so a test can expect one, as with
    // "<failed: Object expected>". The last report is the newest, since reports are appended.
    if (FAILED(hr)) return "<failed: " + (site_.errors.empty() ? "" : site_.errors.back().description) + ">";
    return result.ToString();
  }

  FakeSite site_;
  CRef<CTestObj> obj_;
  // Declared after the site and the object, so it is also destroyed before them: it reports to
  // site_.
  std::unique_ptr<CDukEngine> engine_;
  // Number of live test objects before the fixture made its own.
  int baseline_ = 0;
};

// Member names match in any case, and missing arguments take their defaults: Add(2) gives 12, so
// the default is 10. Add('4', 1.9) converts to 4 and 1, which gives 5.
TEST_F(DispatchTest, MembersSeenFromScripts) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"obj.Echo('hi')", "hi"},
      {"obj.echo('any case')", "any case"},
      {"obj.Add(2, 3)", "5"},
      {"obj.Add(2)", "12"},             // default for the missing argument
      {"obj.Add(2, undefined)", "12"},  // undefined counts as missing
      {"obj.Add('4', 1.9)", "5"},       // ToInt32 of text and of a fraction
      {"obj.Concat()", "<none>"},       // optional parameter
      {"obj.Concat('x')", "x"},
      {"obj.Echo(12.5)", "12.5"},
      {"obj.Echo(null)", ""},
      {"obj.Echo({ toString: function () { return 'T'; } })", "T"},
      {"obj.Twice('ab')", "abab"},
      {"obj.Sum(1, 2, 3.5)", "6.5"},
      {"obj.Name", "obj"},
      {"(obj.Name = 'renamed', obj.Name)", "renamed"},
      {"obj.Count", "3"},
      {"obj.Form('a')", ""},
      {"(obj.Form('a', 'v'), obj.Form('a'))", "v"},
      {"typeof obj.Echo", "function"},
      {"obj.Echo === obj.Echo", "true"},
      {"'Echo' in obj", "true"},
      {"'Nothing' in obj", "false"},
      {"String(obj)", "[object Object]"},
  };
  // The cases share one object and run in order. Name must be read as "obj" before the case that
  // renames it, and Form('a') must be empty before the case that stores 'v'.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

// Kind answers with the type the member received. A number arrives as Int only if a 32-bit integer
// can hold it exactly: 4294967296 is too large, and -0 would lose its sign, so both stay Double. A
// plain object has no type of its own here and arrives as String.
TEST_F(DispatchTest, ValuesHandedToMembers) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"obj.Kind(1)", "Int"},
      {"obj.Kind(-0)", "Double"},
      {"obj.Kind(1.5)", "Double"},
      {"obj.Kind(4294967296)", "Double"},
      {"obj.Kind('s')", "String"},
      {"obj.Kind(true)", "Bool"},
      {"obj.Kind(null)", "Null"},
      {"obj.Kind(undefined)", "Empty"},
      {"obj.Kind(new Date(0))", "Date"},
      {"obj.Kind([1, 'a'])", "Array"},
      {"obj.Kind(obj)", "Object"},
      {"obj.Kind(new Uint8Array(2))", "Bytes"},
      {"obj.Kind({})", "String"},
      {"obj.ByteCount(obj.Bytes())", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

// Arrays and bytes come back as zero-based script values. The last two cases only read Fail and
// Crash without calling them, which must give a function and raise nothing.
TEST_F(DispatchTest, ValuesReturnedByMembers) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"obj.List().length + ':' + obj.List()[1] + ':' + obj.List()[2]", "3:two:3.5"},
      {"obj.Bytes() instanceof Uint8Array", "true"},
      {"obj.Bytes()[2]", "255"},
      {"obj.Today().getUTCFullYear()", "2024"},
      {"obj.Today() instanceof Date", "true"},
      {"typeof obj.Fail", "function"},
      {"obj.Crash === undefined", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

// The number is the error code read as a signed 32-bit value: -2146823279 for an undefined name is
// the 0x800A1391 that ErrorReports expects. Fail's own code passes through unless it is 0, which
// gives DISP_E_EXCEPTION. Reading an unknown member throws too, instead of giving undefined.
TEST_F(DispatchTest, ErrorsCarryMessageDescriptionAndNumber) {
  struct Case {
    const char* code;
    const char* want;  // message|description|number
  } cases[] = {
      {"obj.Fail('bad input', 1004)", "bad input|bad input|1004"},
      {"obj.Fail('no code', 0)", "no code|no code|-2147352567"},  // DISP_E_EXCEPTION
      {"obj.Crash()", "crash|crash|-2147352567"},
      {"obj.Nothing",
       "Object doesn't support this property or method|"
       "Object doesn't support this property or method|-2146827850"},
      {"obj.Count = 5",
       "Object doesn't support this property or method|"
       "Object doesn't support this property or method|-2146827850"},
      {"obj.Add()",
       "Wrong number of arguments or invalid property assignment|"
       "Wrong number of arguments or invalid property assignment|-2146827838"},
      {"obj.Echo('a', 'b')",
       "Wrong number of arguments or invalid property assignment|"
       "Wrong number of arguments or invalid property assignment|-2146827838"},
      {"obj.Form('a', 'b', 'c')",
       "Wrong number of arguments or invalid property assignment|"
       "Wrong number of arguments or invalid property assignment|-2146827838"},
      {"obj.Echo.call({}, 'x')", "Object expected|Object expected|-2146823281"},
      {"nowhere()", "identifier 'nowhere' undefined|identifier 'nowhere' undefined|-2146823279"},
      {"throw new Error('mine')", "mine|mine|0"},
  };
  for (const auto& c : cases) {
    // The script catches the error itself, so the call must succeed. If nothing is thrown, 'no
    // error' comes back and fails the comparison.
    std::string code =
        std::string("function __err() { try { ") + c.code +
        "; return 'no error'; } catch (e) { return e.message + '|' + e.description + '|' + e.number; } }";
    ASSERT_EQ(engine_->ParseScriptText(code), S_OK);
    Variant result;
    ASSERT_EQ(engine_->CallFunction("__err", {}, &result), S_OK);
    EXPECT_EQ(result.ToString(), c.want) << c.code;
  }
}

TEST_F(DispatchTest, ObjectsRoundTripAndAreReleased) {
  // Already includes obj_, so the counts below speak only of the children.
  int before = CTestObj::live;
  // kid is assigned without var and so becomes a global that outlives __eval. That keeps the child
  // alive for the checks that follow.
  EXPECT_EQ(Eval("(kid = obj.MakeChild('kid'), obj.NameOf(kid) + ',' + obj.IsLastChild(kid))"), "kid,true");
  EXPECT_EQ(Eval("obj.NameOf('text')"), "<not an object>");
  ASSERT_NE(obj_->lastChild, nullptr);
  EXPECT_EQ(CTestObj::live, before + 1);
  // The child is alive only through the script's value.
  EXPECT_EQ(obj_->lastChild->RefCount(), 1);
  // Dropping the last script value is not relied on to release the child at once; the collection
  // after it makes the count exact.
  ASSERT_EQ(engine_->ParseScriptText("kid = null;"), S_OK);
  engine_->CollectGarbage();
  EXPECT_EQ(CTestObj::live, before);

  // Values still held when the engine goes are released with the heap.
  ASSERT_EQ(engine_->ParseScriptText("var kept = [obj.MakeChild('a'), obj.MakeChild('b')];"), S_OK);
  EXPECT_EQ(CTestObj::live, before + 2);
  engine_.reset();
  EXPECT_EQ(CTestObj::live, before);
  // Only the fixture's reference is left, so the heap has given back what it held on obj as well.
  EXPECT_EQ(obj_->RefCount(), 1);
}

// Echo is replaced, Add is inherited (1 + 1 is 2) and Extra exists only in the derived class.
TEST_F(DispatchTest, DerivedClassInheritsAndReplacesMembers) {
  auto derived = MakeRef<CDerivedObj>();
  site_.items["derived"] = derived.get();
  ASSERT_EQ(engine_->AddNamedItem("derived", SCRIPTITEM_ISVISIBLE), S_OK);
  EXPECT_EQ(Eval("derived.Echo('x') + ',' + derived.Add(1, 1) + ',' + derived.Extra()"), "derived:x,2,7");
  // A base-class member function applied to the derived object works; not the reverse.
  EXPECT_EQ(Eval("obj.Add.call(derived, 3, 4)"), "7");
  // obj lacks the derived class, so the call is refused before the member can run on the wrong
  // type.
  EXPECT_EQ(Eval("derived.Extra.call(obj)"), "<failed: Object expected>");
}

TEST_F(DispatchTest, GlobalMembers) {
  // "obj" is only visible: its members stay behind its name.
  EXPECT_EQ(Eval("typeof Echo"), "undefined");
  auto global = MakeRef<CTestObj>("global");
  site_.items["Response"] = global.get();
  // With the global flag the members also become bare names, while the item stays reachable as
  // Response.
  ASSERT_EQ(engine_->AddNamedItem("Response", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_ISSOURCE | SCRIPTITEM_GLOBALMEMBERS),
            S_OK);
  EXPECT_EQ(Eval("Echo('g') + Response.Echo('r')"), "gr");
  // Assigning the bare name goes to the object's property and makes no separate script variable,
  // so both reads give "set".
  EXPECT_EQ(Eval("(Name = 'set', Response.Name + Name)"), "setset");
  EXPECT_EQ(Eval("(Form('k', 'v'), Form('k'))"), "v");
  EXPECT_EQ(Eval("Count"), "3");
  // Built-ins are not replaced by members, and a script's own function replaces one.
  EXPECT_EQ(Eval("typeof String"), "function");
  // The script's function takes over the bare name only: Echo('a') gives "mine:a", while
  // Response.Echo('b') still reaches the object and gives "b".
  ASSERT_EQ(engine_->ParseScriptText("function Echo(x) { return 'mine:' + x; }"), S_OK);
  EXPECT_EQ(Eval("Echo('a') + Response.Echo('b')"), "mine:ab");
}

// Heaps are made in advance, with the global members that the engine before had
// published; whatever a heap expected, every engine sees exactly the members of the
// items it published, in the order it published them.
TEST_F(DispatchTest, GlobalMembersWhateverTheHeapExpected) {
  // Both objects outlive all the rounds, while each round's engine goes at the end of its pass.
  auto base = MakeRef<CTestObj>("base");
  auto derived = MakeRef<CDerivedObj>();
  FakeSite site;
  site.items["Server"] = base.get();
  site.items["Derived"] = derived.get();
  const unsigned flags = SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS;
  // Enough engines in a row that the heaps made meanwhile expect the common order.
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto engine = CDukEngine::Create(site, nullptr);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->SetScriptState(ScriptState::Started), S_OK);
    auto eval = [&](const std::string& expr) {
      EXPECT_EQ(engine->ParseScriptText("function __eval() { return String(" + expr + "); }"), S_OK) << expr;
      Variant result;
      if (FAILED(engine->CallFunction("__eval", {}, &result))) return std::string("<failed>");
      return result.ToString();
    };
    // The two conditions meet in every combination over 24 rounds: round 3 is only reversed, round
    // 5 only runs a script between, rounds 11 and 23 do both, and round 0 does neither.
    const bool reversed = round % 4 == 3;    // another order than the heap expected
    const bool scriptFirst = round % 6 == 5;  // a script runs between the two items
    ASSERT_EQ(engine->AddNamedItem(reversed ? "Derived" : "Server", flags), S_OK);
    if (scriptFirst) {
      // Only the first item is published yet, and Extra belongs to the derived object, so it is a
      // function here only in reversed order.
      EXPECT_EQ(eval("typeof Extra + typeof Echo"), reversed ? "functionfunction" : "undefinedfunction");
    }
    ASSERT_EQ(engine->AddNamedItem(reversed ? "Server" : "Derived", flags), S_OK);
    // The first item's member wins; members of the second that the first lacks are there.
    EXPECT_EQ(eval("Echo('x') + Extra() + Add(1, 2)"), reversed ? "derived:x73" : "x73");
    EXPECT_EQ(eval("Echo === Echo && typeof Add == 'function' && 'Kind' in this"), "true");
    // The write reaches the first item alone. With Server first the names are "n" and "obj";
    // reversed, they are "base" and "n".
    EXPECT_EQ(eval("(Name = 'n', Server.Name + Derived.Name)"), reversed ? "basen" : "nobj");
    // A read-only property keeps its value; a script's value replaces a method.
    EXPECT_EQ(eval("(Count = 9, Count)"), "3");
    // The new value hides the method only as a bare name; the next check still calls it through
    // Server.
    EXPECT_EQ(eval("(Concat = 5, Concat + 1)"), "6");
    EXPECT_EQ(eval("Server.Concat('c')"), "c");
    // The objects carry their names into the next round, whose expected texts need the starting
    // ones.
    base->SetName("base");
    derived->SetName("obj");
  }
  // A count above 1 would mean that one of the engines kept a reference after it was destroyed.
  EXPECT_EQ(base->RefCount(), 1);
  EXPECT_EQ(derived->RefCount(), 1);
}

// The object passed to Create as owner must not be counted by the heap. If it were, an owner that
// holds its engine would keep itself alive through it.
TEST_F(DispatchTest, OwnerIsNotCounted) {
  auto owner = MakeRef<CTestObj>("owner");
  FakeSite site;
  site.items["Server"] = owner.get();
  auto engine = CDukEngine::Create(site, owner.get());
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->AddNamedItem("Server", 14), S_OK);
  ASSERT_EQ(engine->SetScriptState(ScriptState::Started), S_OK);
  ASSERT_EQ(engine->ParseScriptText("var again = Server.MakeChild('c'); var me = Server; Server.NameOf(Server);"),
            S_OK);
  // Checked while the engine still lives and the script holds the owner in me, which is where a
  // counted reference would show.
  EXPECT_EQ(owner->RefCount(), 1);
  engine.reset();
  EXPECT_EQ(owner->RefCount(), 1);
}

TEST_F(DispatchTest, CallFunctionPassesArgumentsAndResult) {
  ASSERT_EQ(engine_->ParseScriptText("function f(a, b, c, d) { return [a + b.length, c.Echo('o'), typeof d]; }"), S_OK);
  Variant result;
  // One argument of each kind: 'x' plus the array's length 2 gives "x2", the object is called back
  // for "o", and the empty Variant arrives as undefined.
  std::vector<Variant> args = {Variant("x"), Variant(std::vector<Variant>{Variant(1), Variant(2)}), Variant(obj_),
                               Variant()};
  ASSERT_EQ(engine_->CallFunction("f", args, &result), S_OK);
  ASSERT_EQ(result.Type(), VarType::Array);
  EXPECT_EQ(result.ToString(), "x2,o,undefined");

  EXPECT_EQ(engine_->CallFunction("missing", {}, &result), DISP_E_UNKNOWNNAME);
  // result still held the array of the call before, so this shows that a failed call clears it.
  EXPECT_TRUE(result.IsEmpty());
  ASSERT_EQ(engine_->ParseScriptText("function boom() { obj.Fail('deep', 42); }"), S_OK);
  // A caller that wants no result may pass null; the failure is still returned and reported.
  EXPECT_EQ(engine_->CallFunction("boom", {}, nullptr), DISP_E_EXCEPTION);
  ASSERT_FALSE(site_.errors.empty());
  EXPECT_EQ(site_.errors.back().description, "deep");
  // The member's own number travels in code, while scode tells only that a member raised an
  // exception.
  EXPECT_EQ(site_.errors.back().code, 42);
  EXPECT_EQ(site_.errors.back().scode, 0x80020009u);
}

// Lines count from 1, and the shown line keeps its indent but not its line ending. A thrown string
// carries no position, so its line is 0 and its text empty. A number set on the error replaces the
// default scode, as 5 does.
TEST_F(DispatchTest, ErrorReports) {
  struct Case {
    const char* code;
    const char* description;
    const char* source;
    int line;
    const char* sourceLine;
    uint32_t scode;
  } cases[] = {
      {"var a = 1;\nvar b = 'open;\n", "unterminated string", kCompilationErrorSource, 2, "var b = 'open;", 0x800A03EA},
      {"var a = 1;\r\n\r\nnothing();\r\n", "identifier 'nothing' undefined", kRuntimeErrorSource, 3, "nothing();",
       0x800A1391},
      {"throw 'text';", "Exception thrown and not caught", kRuntimeErrorSource, 0, "", 0x800A139E},
      {"throw new Error('plain');", "plain", kRuntimeErrorSource, 1, "throw new Error('plain');", 0x800A139E},
      {"var e = new Error('numbered'); e.number = 5; throw e;", "numbered", kRuntimeErrorSource, 1,
       "var e = new Error('numbered'); e.number = 5; throw e;", 5},
      {"\n  obj.Fail('member', 3);", "member", kRuntimeErrorSource, 2, "  obj.Fail('member', 3);", 0x80020009},
  };
  for (const auto& c : cases) {
    site_.errors.clear();
    EXPECT_EQ(engine_->ParseScriptText(c.code), SCRIPT_E_REPORTED) << c.code;
    // Each failure must be reported exactly once; stopping here also keeps the access to the first
    // report valid.
    ASSERT_EQ(site_.errors.size(), 1u) << c.code;
    const ScriptErrorInfo& e = site_.errors[0];
    EXPECT_EQ(e.description, c.description) << c.code;
    EXPECT_EQ(e.source, c.source) << c.code;
    EXPECT_EQ(e.line, c.line) << c.code;
    EXPECT_EQ(e.sourceLine, c.sourceLine) << c.code;
    EXPECT_EQ(e.scode, c.scode) << c.code;
  }
}

TEST_F(DispatchTest, ErrorInFunctionOfEarlierTextShowsItsLine) {
  ASSERT_EQ(engine_->ParseScriptText("function g() {\n  return missing + 1;\n}", "lib.js"), S_OK);
  site_.errors.clear();
  EXPECT_EQ(engine_->ParseScriptText("g();"), SCRIPT_E_REPORTED);
  ASSERT_EQ(site_.errors.size(), 1u);
  EXPECT_EQ(site_.errors[0].line, 2);
  EXPECT_EQ(site_.errors[0].sourceLine, "  return missing + 1;");
}

// Before the start a text is only queued, so even the one that will fail returns S_OK and reports
// nothing.
TEST_F(DispatchTest, CodeWaitsForTheStart) {
  FakeSite site;
  auto engine = CDukEngine::Create(site, nullptr);
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->ParseScriptText("var order = 'first';"), S_OK);
  ASSERT_EQ(engine->ParseScriptText("order += ',second'; broken();"), S_OK);
  ASSERT_EQ(engine->ParseScriptText("order += ',third';"), S_OK);
  EXPECT_TRUE(site.errors.empty());
  // The queued texts run here in order. The failing one is reported but neither fails the start
  // nor stops the third, and what it did before its error (",second") stays.
  ASSERT_EQ(engine->SetScriptState(ScriptState::Connected), S_OK);
  ASSERT_EQ(site.errors.size(), 1u);
  ASSERT_EQ(engine->ParseScriptText("function getOrder() { return order; }"), S_OK);
  Variant order;
  ASSERT_EQ(engine->CallFunction("getOrder", {}, &order), S_OK);
  EXPECT_EQ(order.ToString(), "first,second,third");
}

// getYear gives two digits only for the 1900s: 1996 gives 96, while 1850 and 2024 come back whole.
// An Enumerator moved past its end stays there with an undefined item until moveFirst, and its
// members are hidden from Object.keys.
TEST_F(DispatchTest, JScriptCompatibility) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"new Date(2024, 4, 1).getYear()", "2024"},
      {"new Date(1996, 4, 1).getYear()", "96"},
      {"new Date(1850, 4, 1).getYear()", "1850"},
      {"(function () { var s = ''; for (var e = new Enumerator([1, 2, 3]); !e.atEnd(); e.moveNext()) s += e.item(); "
       "return s; })()",
       "123"},
      {"(function () { var s = ''; for (var e = new Enumerator(obj); !e.atEnd(); e.moveNext()) s += e.item(); "
       "return s; })()",
       "abc"},
      {"(function () { var e = new Enumerator(['x']); e.moveNext(); e.moveNext(); var end = e.atEnd() + ':' + "
       "e.item(); "
       "e.moveFirst(); return end + ':' + e.item(); })()",
       "true:undefined:x"},
      {"new Enumerator().atEnd()", "true"},
      {"Object.keys(new Enumerator([1])).length", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST_F(DispatchTest, ActiveXObjectUsesTheProgIdRegistry) {
  // The ProgID is registered in one case and asked for in another, so the lookup must ignore case.
  RegisterProgID("Test.Object", [] { return CRef<CDispObject>(MakeRef<CTestObj>("made")); });
  EXPECT_EQ(Eval("new ActiveXObject('test.OBJECT').Name"), "made");
  EXPECT_EQ(Eval("(function () { try { new ActiveXObject('No.Such'); } catch (e) { return e.description + '|' + "
                 "e.number; } })()"),
            "Automation server can't create object|-2146827859");
  // Native callers get an empty reference for an unknown ProgID where a script gets an exception.
  EXPECT_FALSE(CreateObjectByProgID("No.Such"));
}

TEST_F(DispatchTest, OtherThreadsAreRefused) {
  // Both start as S_OK, so a call that was never made cannot pass for a refusal.
  HRESULT parse = S_OK, call = S_OK;
  std::thread other([&] {
    parse = engine_->ParseScriptText("var x = 1;");
    // String exists in every heap, so an error here comes from the thread and not from an unknown
    // name.
    call = engine_->CallFunction("String", {}, nullptr);
  });
  // The results are written by the other thread and may be read only after it has ended.
  other.join();
  EXPECT_EQ(parse, E_UNEXPECTED);
  EXPECT_EQ(call, E_UNEXPECTED);
}

}  // namespace
