// script/active_script_host.h: CActiveScriptHost, the host of the script object
// model. Every web connection that runs page code, every PBX parser and every
// re-parse run owns one engine through a CDialServerProxy, which derives from
// this class: the host is itself a script-visible object, published under its
// own item name ("Server") with its members as globals.
//
// Results are booleans (and HRESULTs for CallFunction); a script error never
// throws out of the host, it ends the call with false and leaves the formatted
// text in GetLastErrorText:
//   "<description>\nSrc: <source>\nLine:<line> Error:<code> Scode:<status hex>"
// with the sources "JScript runtime error" and "JScript compilation error",
// lines from 1, the code of a member's CDispException (else 0), and the status
// (script/hresult.h; DISP_E_EXCEPTION 80020009 for a member's error).
//
// A host and its engine belong to the thread that created the engine. Derived
// classes should call Close() in their destructor, so that no script runs or is
// finalized once their own members are gone.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "script/duk_engine.h"
#include "script/hresult.h"

class CScriptHost;

class CActiveScriptHost : public scr::CDispObject, public scr::IScriptSite {
public:
  /// Named-item flags of the host's own item and of the items pages add:
  /// visible, source of events, global members.
  static constexpr unsigned kGlobalItemFlags = 14;

  CActiveScriptHost();
  ~CActiveScriptHost() override;

  /// Closes any engine and creates one for progId ("JScript" or "JavaScript",
  /// without regard to case; anything else gives false), publishing this host
  /// under itemName with flags 14 and starting the engine. False also when the
  /// engine cannot be made or is running (the last error text says so).
  bool CreateEngine(const char* progId, const char* itemName);
  /// Publishes object under name with flags and connects the engine. False
  /// without an engine or object, or when the engine refuses the item.
  bool AddNamedObject(const char* name, scr::CDispObject* object, unsigned flags);
  /// Runs code as global script text. False after a script error (see
  /// GetLastErrorText) or without an engine.
  bool ParseScriptText(const char* code);
  /// Runs a script file. A host bound to a stand-alone host (GetBoundScriptHost)
  /// loads and runs it there. On failure message holds the file error or the
  /// script error text, cut to 255 bytes, and so does the last error text.
  bool RunScriptFile(const char* path, std::string& message);
  /// Calls the script's global function name. E_FAIL without an engine or name,
  /// DISP_E_UNKNOWNNAME when there is no such function, DISP_E_EXCEPTION after a
  /// script error (see GetLastErrorText).
  scr::HRESULT CallFunction(const char* name, const std::vector<scr::Variant>& args, scr::Variant* result);
  const std::string& GetLastErrorText() const { return lastError_; }
  /// Destroys the engine (every object the scripts held is released) and forgets
  /// the named items. Refused while the engine's script is running.
  void Close();

  bool HasEngine() const { return engine_ != nullptr; }
  /// The engine, null when none is open.
  scr::CDukEngine* GetEngine() { return engine_.get(); }

  /// Site: the host's own item name, compared without case, answers this host;
  /// other names come from the named-item map (TYPE_E_ELEMENTNOTFOUND when
  /// absent, E_FAIL for a null entry).
  scr::HRESULT GetItemInfo(const std::string& name, scr::CDispObject** object) override;
  /// Site: keeps the formatted error text.
  void OnScriptError(const scr::ScriptErrorInfo& error) override;

  /// "%s\nSrc: %s\nLine:%d Error:%d Scode:%x" of an error.
  static std::string FormatError(const scr::ScriptErrorInfo& error);

protected:
  /// The stand-alone host that runs this host's files (the scheduler's); none here.
  virtual CScriptHost* GetBoundScriptHost() { return nullptr; }
  void SetLastErrorText(std::string text) { lastError_ = std::move(text); }

private:
  struct NamedItem {
    scr::CDispObject* object = nullptr;
    scr::CRef<scr::CDispObject> hold;  // null for this host itself: it owns the engine
  };
  bool Usable();
  bool RunText(const std::string& code, const std::string& sourceName);

  std::map<std::string, NamedItem> items_;
  std::unique_ptr<scr::CDukEngine> engine_;
  std::string itemName_;
  std::string lastError_;
};
