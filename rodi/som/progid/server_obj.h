// som/progid/server_obj.h: CServerObj, the system object that the stand-alone
// script hosts publish ("Server" in CBasicScriptHost, "System" in the scheduler's
// CLegacyBasicHost). Members:
//   CreateObject(progId) -> object, or an empty value for an unknown ProgID
//   GetObject(name)      -> always an empty value
//   ExecScript(path, relative)  runs a script file in the owning host's engine
//   WriteLog(text)       one record in the main log
//   Sleep(milliseconds)  blocks the calling thread
#pragma once

#include <string>

#include "script/dispatch.h"

class CScriptHost;

class CServerObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgNoHost[] = "Unable to include script: no script host available in current scope.";
  static constexpr char kMsgOutsideRoot[] = "Unable to include script: the path leads outside the web root.";

  /// owner (may be null) is the host whose engine ExecScript runs in; it must
  /// outlive this object, as the host that holds its system object does.
  explicit CServerObj(CScriptHost* owner);

  scr::Variant CreateObject(const std::string& progId);
  scr::Variant GetObject(const std::string& name);
  /// A relative path (relative true, no ":") is taken below the web root (profile
  /// Web Root) and must stay there. Raises with code 1 when the file cannot be read,
  /// with the host's error text when the script fails.
  void ExecScript(const std::string& path, bool relative);
  void WriteLog(const std::string& text);
  void Sleep(int32_t milliseconds);

protected:
  ~CServerObj() override;

private:
  CScriptHost* owner_;
};

/// The factory that CBasicScriptHost and CLegacyBasicHost take for their system object.
scr::CRef<scr::CDispObject> MakeServerObj(CScriptHost& owner);

/// The file a script path names below root: "\" read as "/", a leading separator
/// ignored. Empty when the path would lead outside root ("..").
std::string PathBelowRoot(const std::string& root, const std::string& path);
