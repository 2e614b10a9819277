// active_script_host.cpp: the script object model's host: engine life, named
// items, script text and files, calls of global functions and error texts.
#include "script/active_script_host.h"

#include <strings.h>

#include <cstdio>
#include <optional>

#include "script/script_file.h"
#include "script/script_host.h"

using namespace scr;

namespace {

constexpr size_t kMaxMessage = 255;
constexpr char kWrongThread[] = "The script engine belongs to another thread.";
constexpr char kEngineBusy[] = "The script engine is running a script.";
constexpr char kNoEngine[] = "No script engine is open.";

bool IsJScriptProgId(const char* progId) {
  return progId && (strcasecmp(progId, "JScript") == 0 || strcasecmp(progId, "JavaScript") == 0);
}

}  // namespace

CActiveScriptHost::CActiveScriptHost() = default;

CActiveScriptHost::~CActiveScriptHost() {
  engine_.reset();
  items_.clear();
}

bool CActiveScriptHost::Usable() {
  if (!engine_) {
    lastError_ = kNoEngine;
    return false;
  }
  return true;
}

bool CActiveScriptHost::CreateEngine(const char* progId, const char* itemName) {
  // Destroying the heap under a running script would pull the stack from under it.
  if (engine_ && engine_->IsRunning()) {
    lastError_ = kEngineBusy;
    return false;
  }
  itemName_ = itemName ? itemName : "";
  Close();
  if (!IsJScriptProgId(progId)) return false;
  engine_ = CDukEngine::Create(*this, this);
  if (!engine_) {
    lastError_ = CScriptHost::kMsgCreateFailed;
    return false;
  }
  if (!itemName_.empty() && FAILED(engine_->AddNamedItem(itemName_, kGlobalItemFlags))) {
    Close();
    lastError_ = CScriptHost::kMsgCreateFailed;
    return false;
  }
  engine_->SetScriptState(ScriptState::Started);
  return true;
}

bool CActiveScriptHost::AddNamedObject(const char* name, CDispObject* object, unsigned flags) {
  if (!engine_ || !object || !name || !*name) return false;
  NamedItem item;
  item.object = object;
  if (object != this) item.hold = CRef<CDispObject>(object);
  auto previous = items_.find(name);
  std::optional<NamedItem> old;
  if (previous != items_.end()) old = previous->second;
  items_[name] = std::move(item);
  HRESULT hr = engine_->AddNamedItem(name, flags);
  if (FAILED(hr)) {
    if (old)
      items_[name] = *old;
    else
      items_.erase(name);
    if (hr == E_UNEXPECTED) lastError_ = kWrongThread;
    return false;
  }
  engine_->SetScriptState(ScriptState::Connected);
  return true;
}

bool CActiveScriptHost::RunText(const std::string& code, const std::string& sourceName) {
  if (!Usable()) return false;
  HRESULT hr = engine_->ParseScriptText(code, sourceName);
  if (hr == E_UNEXPECTED) lastError_ = kWrongThread;
  return SUCCEEDED(hr);
}

bool CActiveScriptHost::ParseScriptText(const char* code) { return RunText(code ? code : "", ""); }

bool CActiveScriptHost::RunScriptFile(const char* path, std::string& message) {
  message.clear();
  std::string file = path ? path : "";
  if (CScriptHost* host = GetBoundScriptHost()) {
    std::string text;
    if (host->LoadScriptFile(file.c_str(), text) && host->RunScriptText(text, file)) return true;
    lastError_ = host->GetErrorText();
    message = CutText(lastError_, kMaxMessage);
    return false;
  }
  std::string text, error;
  if (!ReadScriptFile(file, text, error)) {
    lastError_ = error;
    message = CutText(error, kMaxMessage);
    return false;
  }
  if (!RunText(text, file)) {
    message = CutText(lastError_, kMaxMessage);
    return false;
  }
  return true;
}

HRESULT CActiveScriptHost::CallFunction(const char* name, const std::vector<Variant>& args, Variant* result) {
  if (!engine_ || !name || !*name) return E_FAIL;
  HRESULT hr = engine_->CallFunction(name, args, result);
  if (hr == E_UNEXPECTED) lastError_ = kWrongThread;
  return hr;
}

void CActiveScriptHost::Close() {
  if (engine_ && engine_->IsRunning()) return;
  engine_.reset();
  items_.clear();
}

HRESULT CActiveScriptHost::GetItemInfo(const std::string& name, CDispObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!itemName_.empty() && strcasecmp(name.c_str(), itemName_.c_str()) == 0) {
    *object = this;
    return S_OK;
  }
  auto it = items_.find(name);
  if (it == items_.end()) return TYPE_E_ELEMENTNOTFOUND;
  if (!it->second.object) return E_FAIL;
  *object = it->second.object;
  return S_OK;
}

void CActiveScriptHost::OnScriptError(const ScriptErrorInfo& error) { lastError_ = FormatError(error); }

std::string CActiveScriptHost::FormatError(const ScriptErrorInfo& error) {
  char tail[96];
  std::snprintf(tail, sizeof tail, "\nLine:%d Error:%d Scode:%x", error.line, error.code, error.scode);
  return error.description + "\nSrc: " + error.source + tail;
}
