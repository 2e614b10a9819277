// som/progid/server_obj.cpp: the system object of the stand-alone script hosts.
#include "som/progid/server_obj.h"

#include <platform/profile.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/rodi_app.h"
#include "script/script_host.h"

namespace {

std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

const scr::DispatchMap& CServerObj::ClassDispatchMap() {
  using S = CServerObj;
  static const scr::DispatchMap map = scr::DispatchBuilder<S, scr::CDispObject>("CServerObj")
                                          .Method("CreateObject", &S::CreateObject)
                                          .Method("GetObject", &S::GetObject)
                                          .Method("ExecScript", &S::ExecScript)
                                          .Method("WriteLog", &S::WriteLog)
                                          .Method("Sleep", &S::Sleep);
  return map;
}

CServerObj::CServerObj(CScriptHost* owner) : owner_(owner) {}

CServerObj::~CServerObj() = default;

scr::Variant CServerObj::CreateObject(const std::string& progId) {
  scr::CRef<scr::CDispObject> object = scr::CreateObjectByProgID(progId);
  return object ? scr::Variant(object) : scr::Variant();
}

scr::Variant CServerObj::GetObject(const std::string&) { return scr::Variant(); }

std::string PathBelowRoot(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  std::string rel = Slashed(path);
  rel.erase(0, rel.find_first_not_of('/'));
  fs::path normal = fs::path(rel).lexically_normal();
  // A page script may name any file under the web root, and nothing above it.
  if (!normal.empty() && *normal.begin() == "..") return std::string();
  std::string base = Slashed(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A path naming the root itself stays the root, whose read then fails as any other.
  if (normal.empty() || normal == ".") return base + "/";
  return base + "/" + normal.string();
}

void CServerObj::ExecScript(const std::string& path, bool relative) {
  if (!owner_) throw scr::CDispException(kMsgNoHost);
  std::string file = path;
  if (relative && path.find(':') == std::string::npos) {
    std::string root = platform::GetProfileString("Web", "Root");
    file = PathBelowRoot(root.empty() ? "./HTML" : root, path);
    if (file.empty()) throw scr::CDispException(kMsgOutsideRoot, 1);
  }
  std::string text;
  if (!owner_->LoadScriptFile(file.c_str(), text)) throw scr::CDispException(owner_->GetErrorText(), 1);
  if (!owner_->RunScriptText(text, file)) throw scr::CDispException(owner_->GetErrorText());
}

void CServerObj::WriteLog(const std::string& text) { GetApp()->WriteLog(text.c_str()); }

void CServerObj::Sleep(int32_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

scr::CRef<scr::CDispObject> MakeServerObj(CScriptHost& owner) { return scr::MakeRef<CServerObj>(&owner); }
