// script_host.cpp: the stand-alone script hosts and their error texts.
#include "script/script_host.h"

#include <strings.h>

#include <cstdio>
#include <string_view>

#include "script/script_file.h"

using namespace scr;

namespace {

constexpr size_t kMaxFileMessage = 1023;
constexpr char kWrongThread[] = "The script engine belongs to another thread.";
constexpr char kNoEngine[] = "No script engine is open.";

}  // namespace

CScriptHost::CScriptHost() = default;

CScriptHost::~CScriptHost() { engine_.reset(); }

bool CScriptHost::Usable() {
  if (!engine_) {
    errorText_ = kNoEngine;
    return false;
  }
  return true;
}

bool CScriptHost::CreateEngine(const char* classId) {
  if (engine_ && engine_->IsRunning()) return false;
  engine_.reset();
  if (classId && strcasecmp(classId, kJScriptClassId) == 0) engine_ = CDukEngine::Create(*this, this);
  if (!engine_) {
    errorText_ = kMsgCreateFailed;
    return false;
  }
  return true;
}

bool CScriptHost::AddNamedItem(const char* name, unsigned flags) {
  if (!Usable() || !name) return false;
  // An unknown item has set its own text in GetItemInfo.
  return SUCCEEDED(engine_->AddNamedItem(name, flags));
}

bool CScriptHost::LoadScriptFile(const char* path, std::string& text) {
  std::string error;
  if (ReadScriptFile(path ? path : "", text, error)) return true;
  errorText_ = CutText(error, kMaxFileMessage);
  return false;
}

bool CScriptHost::RunScriptText(const std::string& text, const std::string& sourceName) {
  if (!Usable()) return false;
  errorCode_ = S_OK;
  HRESULT hr = engine_->ParseScriptText(text, sourceName);
  if (hr == E_UNEXPECTED) errorText_ = kWrongThread;
  return SUCCEEDED(hr);
}

bool CScriptHost::Connect() {
  if (!Usable()) return false;
  errorCode_ = S_OK;
  HRESULT hr = engine_->SetScriptState(ScriptState::Connected);
  if (hr == E_UNEXPECTED) errorText_ = kWrongThread;
  return SUCCEEDED(hr) && errorCode_ == S_OK;
}

void CScriptHost::Disconnect() {
  if (engine_) engine_->SetScriptState(ScriptState::Disconnected);
}

void CScriptHost::Close() {
  if (engine_ && engine_->IsRunning()) return;
  engine_.reset();
}

HRESULT CScriptHost::CallFunction(const char* name, const std::vector<Variant>& args, Variant* result) {
  if (!engine_ || !name || !*name) return E_FAIL;
  HRESULT hr = engine_->CallFunction(name, args, result);
  if (hr == E_UNEXPECTED) errorText_ = kWrongThread;
  return hr;
}

HRESULT CScriptHost::UnknownItem(const std::string& name) {
  std::string_view format(kMsgUnknownItem);
  size_t at = format.find("%s");
  errorText_.assign(format.substr(0, at));
  errorText_.append(name);
  errorText_.append(format.substr(at + 2));
  return E_UNEXPECTED;
}

HRESULT CScriptHost::GetItemInfo(const std::string& name, CDispObject** object) {
  if (object) *object = nullptr;
  return UnknownItem(name);
}

void CScriptHost::OnScriptError(const ScriptErrorInfo& error) {
  errorText_ = FormatError(error);
  errorCode_ = E_FAIL;
}

std::string CScriptHost::FormatError(const ScriptErrorInfo& error) {
  char head[64];
  std::snprintf(head, sizeof head, "Script error detected at line %d.", error.line);
  std::string text = head;
  if (!error.sourceLine.empty()) text += "\nSource line: " + error.sourceLine;
  if (!error.description.empty()) text += "\nDescription: " + error.description;
  return text;
}

CBasicScriptHost::CBasicScriptHost(HostObjectFactory makeSystemObject)
    : makeSystemObject_(std::move(makeSystemObject)) {}

CBasicScriptHost::~CBasicScriptHost() {
  // The heap goes before the system object, which its scripts may still hold.
  Close();
}

bool CBasicScriptHost::Init() {
  if (!CreateEngine(kJScriptClassId)) return false;
  if (!AddNamedItem("Server", kItemFlags)) {
    SetErrorText("Unable to add server object.");
    return false;
  }
  return true;
}

CRef<CDispObject> CBasicScriptHost::CreateSystemObject() {
  return makeSystemObject_ ? makeSystemObject_(*this) : nullptr;
}

CDispObject* CBasicScriptHost::GetSystemObject() {
  if (!systemObject_) systemObject_ = CreateSystemObject();
  return systemObject_.get();
}

HRESULT CBasicScriptHost::GetItemInfo(const std::string& name, CDispObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (name != "Server") return UnknownItem(name);
  *object = GetSystemObject();
  return *object ? S_OK : E_FAIL;
}

CLegacyBasicHost::CLegacyBasicHost(HostObjectFactory makeSystemObject, HostObjectFactory makeProxy)
    : CBasicScriptHost(std::move(makeSystemObject)), makeProxy_(std::move(makeProxy)) {}

CLegacyBasicHost::~CLegacyBasicHost() { Close(); }

bool CLegacyBasicHost::Init() {
  if (!CBasicScriptHost::Init()) return false;
  static const struct {
    const char* name;
    const char* failure;
  } kItems[] = {
      {"System", "Unable to add system object."},
      {"Request", "Unable to add Request object."},
      {"Response", "Unable to add Response object."},
  };
  for (const auto& item : kItems) {
    if (!AddNamedItem(item.name, kItemFlags)) {
      SetErrorText(item.failure);
      return false;
    }
  }
  return true;
}

CRef<CDispObject> CLegacyBasicHost::CreateProxy() { return makeProxy_ ? makeProxy_(*this) : nullptr; }

CDispObject* CLegacyBasicHost::GetProxy() {
  if (!proxy_) proxy_ = CreateProxy();
  return proxy_.get();
}

HRESULT CLegacyBasicHost::GetItemInfo(const std::string& name, CDispObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (name == "System")
    *object = GetSystemObject();
  else if (name == "Server" || name == "Request" || name == "Response")
    *object = GetProxy();
  else
    return UnknownItem(name);
  return *object ? S_OK : E_FAIL;
}
