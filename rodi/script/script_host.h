// script/script_host.h: the hosts of stand-alone scripts.
//
// CScriptHost runs one engine for script files that are not pages: it loads and
// parses text, connects the engine (code parsed before Connect runs then), calls
// global functions and keeps the last error text:
//   "Script error detected at line <n>." ["\nSource line: " <line>]
//   ["\nDescription: " <description>]
// CBasicScriptHost publishes its system object as "Server"; CLegacyBasicHost, the
// scheduler's host, publishes the system object as "System" and a
// CDialServerProxy as "Server", "Request" and "Response".
//
// The objects themselves belong to the main program: the hosts make them on
// first use through factories given to the constructor (or by overriding
// CreateSystemObject / CreateProxy). A factory receives the host that will own
// the object. Without a factory the item cannot be published and Init fails.
//
// A host and its engine belong to the thread that created the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "script/duk_engine.h"
#include "script/hresult.h"

class CScriptHost : public scr::CDispObject, public scr::IScriptSite {
public:
  /// The class id by which the hosts create their JScript engine.
  static constexpr char kJScriptClassId[] = "{F414C260-6AC0-11CF-B6D1-00AA00BBBB58}";
  /// Named-item flags of the stand-alone hosts' items: visible, persistent.
  static constexpr unsigned kItemFlags = 66;

  static constexpr char kMsgCreateFailed[] = "Failed to create script engine.";
  static constexpr char kMsgUnknownItem[] =
      "The script engine asked for information\nfor an unknown object named \"%s\".";

  CScriptHost();
  ~CScriptHost() override;

  /// Creates the engine of a class id (only kJScriptClassId, without regard to
  /// case). On failure the engine is closed and the error text is
  /// "Failed to create script engine.".
  bool CreateEngine(const char* classId);
  /// Publishes the item that GetItemInfo answers for name.
  bool AddNamedItem(const char* name, unsigned flags);
  /// Reads a whole script file into text; a file error's message (at most 1023
  /// bytes) becomes the error text.
  bool LoadScriptFile(const char* path, std::string& text);
  /// Parses text (sourceName names it in errors) and, once the engine is
  /// connected, runs it. False after a script error.
  bool RunScriptText(const std::string& text, const std::string& sourceName = "");
  /// Connects the engine, running the text parsed so far. True when that
  /// succeeded and no script error was reported meanwhile.
  bool Connect();
  void Disconnect();
  /// Destroys the engine; refused while its script runs.
  void Close();
  /// As CActiveScriptHost::CallFunction.
  scr::HRESULT CallFunction(const char* name, const std::vector<scr::Variant>& args, scr::Variant* result);
  const std::string& GetErrorText() const { return errorText_; }
  /// 0, or E_FAIL once a script error was reported (until the next run or connect).
  scr::HRESULT GetLastErrorCode() const { return errorCode_; }

  bool HasEngine() const { return engine_ != nullptr; }
  scr::CDukEngine* GetEngine() { return engine_.get(); }

  /// Site: no items here; see the subclasses. An unknown name sets the error
  /// text (kMsgUnknownItem) and answers E_UNEXPECTED.
  scr::HRESULT GetItemInfo(const std::string& name, scr::CDispObject** object) override;
  /// Site: keeps the formatted error text and sets the error code to E_FAIL.
  void OnScriptError(const scr::ScriptErrorInfo& error) override;

  static std::string FormatError(const scr::ScriptErrorInfo& error);

protected:
  void SetErrorText(std::string text) { errorText_ = std::move(text); }
  /// Sets the unknown-item error text; returns E_UNEXPECTED.
  scr::HRESULT UnknownItem(const std::string& name);

private:
  bool Usable();

  std::string errorText_;
  scr::HRESULT errorCode_ = scr::S_OK;
  std::unique_ptr<scr::CDukEngine> engine_;
};

/// Makes an object that a stand-alone host publishes; owner is that host.
using HostObjectFactory = std::function<scr::CRef<scr::CDispObject>(CScriptHost& owner)>;

class CBasicScriptHost : public CScriptHost {
public:
  explicit CBasicScriptHost(HostObjectFactory makeSystemObject = nullptr);
  ~CBasicScriptHost() override;

  /// Creates the JScript engine and publishes "Server" (the system object) with
  /// flags 66; on failure the error text is "Unable to add server object.".
  virtual bool Init();
  /// The system object, made on first use; null when it cannot be made.
  scr::CDispObject* GetSystemObject();

  /// "Server": the system object.
  scr::HRESULT GetItemInfo(const std::string& name, scr::CDispObject** object) override;

protected:
  /// Makes the system object; by default through the constructor's factory.
  virtual scr::CRef<scr::CDispObject> CreateSystemObject();

private:
  HostObjectFactory makeSystemObject_;
  scr::CRef<scr::CDispObject> systemObject_;
};

class CLegacyBasicHost : public CBasicScriptHost {
public:
  explicit CLegacyBasicHost(HostObjectFactory makeSystemObject = nullptr, HostObjectFactory makeProxy = nullptr);
  ~CLegacyBasicHost() override;

  /// As CBasicScriptHost::Init, then publishes "System", "Request" and "Response"
  /// with flags 66; the failures are "Unable to add system object.",
  /// "Unable to add Request object." and "Unable to add Response object.".
  bool Init() override;
  /// The host's proxy (its CDialServerProxy), made on first use; null when it cannot be.
  scr::CDispObject* GetProxy();

  /// "System": the system object; "Server", "Request", "Response": the proxy.
  scr::HRESULT GetItemInfo(const std::string& name, scr::CDispObject** object) override;

protected:
  /// Makes the proxy; by default through the constructor's factory.
  virtual scr::CRef<scr::CDispObject> CreateProxy();

private:
  HostObjectFactory makeProxy_;
  scr::CRef<scr::CDispObject> proxy_;
};
