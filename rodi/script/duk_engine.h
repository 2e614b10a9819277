// script/duk_engine.h: CDukEngine, one JScript-compatible script engine on a
// Duktape heap, in the shape of an Active Scripting engine: named items that a
// site resolves through GetItemInfo, script text that is parsed and run, states,
// calls of global functions, and errors reported to the site.
//
// C++ objects (CDispObject) appear to scripts as objects whose members are those
// of their dispatch map (script/dispatch.h), looked up without regard to case.
// Every script value that refers to an object holds one count on it and drops it
// when the value is collected; the engine's own host object ("self", which owns
// the engine) is never counted, so host and engine do not keep each other alive.
// Objects handed out and passed back arrive as the same C++ object.
//
// Every new heap also gets what page scripts expect of JScript: getYear() as
// JScript answers it, a global Enumerator over arrays and over objects with Count
// and Item, ActiveXObject over the ProgID registry, and errors carrying
// description and number.
//
// One engine belongs to the thread that created it: every call from another
// thread fails with E_UNEXPECTED. Nothing here throws; failures are HRESULTs and
// script errors go to the site's OnScriptError.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "script/hresult.h"
#include "script/object.h"
#include "script/variant.h"

namespace scr {

/// Named-item flags, as AddNamedItem takes them.
enum ScriptItemFlags : unsigned {
  SCRIPTITEM_ISVISIBLE = 0x2,      // the item's name is a global
  SCRIPTITEM_ISSOURCE = 0x4,       // (events: accepted, no effect)
  SCRIPTITEM_GLOBALMEMBERS = 0x8,  // the item's members are globals too
  SCRIPTITEM_ISPERSISTENT = 0x40,  // (engine reset: accepted, no effect)
};

enum class ScriptState {
  Initialized,  // script text is compiled and kept until the engine starts
  Started,      // script text runs as it is parsed
  Connected,
  Disconnected,
};

/// The source names of errors, in place of the engine's product name.
extern const char kRuntimeErrorSource[];      // "JScript runtime error"
extern const char kCompilationErrorSource[];  // "JScript compilation error"

/// What the engine knows of a script error.
struct ScriptErrorInfo {
  std::string description;
  std::string source;      // kRuntimeErrorSource or kCompilationErrorSource
  std::string sourceLine;  // the text of the failing line; "" when unknown
  int line = 0;            // from 1; 0 when unknown (a thrown non-Error value)
  int32_t code = 0;        // the code of a member's CDispException; else 0
  uint32_t scode = 0;      // the status: the error's number, DISP_E_EXCEPTION for
                           // a member's error, kScodeUncaught for a thrown value
};

/// The host side of an engine.
class IScriptSite {
public:
  /// The object published under a named item; *object is borrowed (not counted)
  /// and must stay alive while the engine does. A failure fails AddNamedItem.
  virtual HRESULT GetItemInfo(const std::string& name, CDispObject** object) = 0;
  /// Called once per script error that ends a parse, run or call.
  virtual void OnScriptError(const ScriptErrorInfo& error) = 0;

protected:
  ~IScriptSite() = default;
};

class CDukEngine {
public:
  /// A new engine in state Initialized; null when the heap cannot be made. The
  /// site must outlive the engine; self (may be null) is the object that owns it.
  static std::unique_ptr<CDukEngine> Create(IScriptSite& site, CDispObject* self);
  ~CDukEngine();
  CDukEngine(const CDukEngine&) = delete;
  CDukEngine& operator=(const CDukEngine&) = delete;

  /// Asks the site for the item's object and publishes it by the flags. A later
  /// item of the same name replaces the global; global members that already
  /// exist (built-ins, script globals, earlier items' members) are kept.
  HRESULT AddNamedItem(const std::string& name, unsigned flags);
  /// Compiles code (sourceName names it in errors; "" picks a unique name) and,
  /// unless the engine is still Initialized, runs it as global code.
  /// SCRIPT_E_REPORTED after a script error went to the site.
  HRESULT ParseScriptText(const std::string& code, const std::string& sourceName = "");
  /// Leaving Initialized runs the code kept so far, in order.
  HRESULT SetScriptState(ScriptState state);
  ScriptState GetScriptState() const;
  /// Calls the global function name with args. DISP_E_UNKNOWNNAME when there is
  /// no such function; DISP_E_EXCEPTION after a script error went to the site.
  /// result (may be null) receives the function's result.
  HRESULT CallFunction(const std::string& name, const std::vector<Variant>& args, Variant* result);
  /// True while script code of this engine runs (a member may call back in).
  bool IsRunning() const;
  /// Called by a member while script code runs: the script ends once the member
  /// returns, and every further call into a C++ object raises until it has (a catch
  /// cannot carry it on). The run then ends as a success; a run inside another ends as
  /// failed, unreported, so that the outer one ends too.
  void Halt();
  /// Runs a full garbage collection, releasing objects no script refers to.
  void CollectGarbage();

  struct Impl;

private:
  explicit CDukEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scr
