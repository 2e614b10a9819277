// som/dial_server_proxy.cpp: the proxy's members: call rows, request, response,
// configuration, utilities and SQL on the statement slots.
#include "som/dial_server_proxy.h"

#include "som/page_text.h"
#include "som/query_memo.h"

#include <platform/profile.h>
#include <smdr/rating.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <type_traits>

#include "app/commands.h"
#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "app/utils.h"
#include "http/engine_thread.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "script/script_file.h"
#include "storage/smdr_log.h"
#include "sched/sys_scheduler.h"
#include "storage/storage.h"

namespace {

constexpr size_t kMaxHostName = 254;
constexpr size_t kMaxIncludeMessage = 255;
constexpr int kSQLErrorMax = 256;

// Texts that end up in response header lines lose CR, LF and NUL: a value a script
// took from the request must not be able to start a header of its own.
std::string HeaderSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// A page helper on a number: a number, or a text that is a plain decimal numeral, goes
// through it; null for any other value, which the page's script converts with Number()
// and hands over again (the engine's conversion of text is slow, and pages hand over
// the texts of database columns).
template <class Helper>
scr::Variant OnNumber(const scr::Variant& value, Helper helper) {
  switch (value.Type()) {
    case scr::VarType::Int:
    case scr::VarType::Double:
      return helper(value.ToDouble());
    case scr::VarType::String:
      if (std::optional<double> number = pagetext::PlainNumber(value.GetString())) return helper(*number);
      return scr::Variant::Null();
    default:
      return scr::Variant::Null();
  }
}

std::string Replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

}  // namespace

scr::CHandleTable<CallRow>& CallRowTable() {
  static scr::CHandleTable<CallRow> table;
  return table;
}

const scr::DispatchMap& CDialServerProxy::ClassDispatchMap() {
  using P = CDialServerProxy;
  // Plain properties first, then methods, then properties with parameters.
  static const scr::DispatchMap map =
      scr::DispatchBuilder<P, CActiveScriptHost>("CDialServerProxy")
          .Property("Name", &P::GetName)
          .Property("SQLColCount", [](P& p) { return p.GetSQLColCount2(kDefaultSlot); })
          .Property("Cookie", &P::GetCookie, &P::SetCookie)
          .Property("GetString", &P::GetGetString)
          .Property("PostString", &P::GetPostString)
          .Property("LastSQLError", &P::GetLastSQLError)
          .Property("LastScriptError", &P::GetLastScriptError)
          .Method("CreateRow", &P::CreateRow)
          .Method("DeleteRow", &P::DeleteRow)
          .Method("SetField", &P::SetField)
          .Method("GetField", &P::GetField)
          .Method("PostRow", &P::PostRow)
          .Method("CreateActiveX", &P::CreateObject)
          .Method("CreateObject", &P::CreateObject)
          .Method("Write", &P::Write)
          .Method("Shutdown", &P::Shutdown)
          .Method("Redirect", &P::Redirect)
          .Method("Transfer", &P::Transfer)
          .Method("RestartComm", &P::RestartComm)
          .Method("RestartParser", &P::RestartParser)
          .Method("RestartWeb", &P::RestartWeb)
          .Method("RestartSheduler", &P::RestartSheduler)
          .Method("ReparseCalls", &P::ReparseCalls)
          .Method("GenFolioprint", &P::GenFolioprint)
          .Method("GenSheetprint", &P::GenSheetprint)
          .Method("GetReportError", &P::GetReportError)
          .Method("InitProgressBar", &P::InitProgressBar)
          .Method("SetProgressBar", &P::SetProgressBar)
          .Method("GetProgressBar", &P::GetProgressBar)
          .Method("KillProgressBar", &P::KillProgressBar)
          .Method("InitSyncObj", &P::InitSyncObj)
          .Method("SetSyncObj", &P::SetSyncObj)
          .Method("GetSyncObj", &P::GetSyncObj)
          .Method("KillSyncObj", &P::KillSyncObj)
          .Method("SendNotification", &P::SendNotification)
          .Method("WriteComm", &P::WriteComm, scr::Defaults(0))
          .Method("ReadSMDR", &P::ReadSMDR, scr::Defaults(0))
          .Method("BackupTo", &P::BackupTo)
          .Method("RestoreFrom", &P::RestoreFrom)
          .Method("ClearSystem", &P::ClearSystem)
          .Method("CollectSysInfo", &P::CollectSysInfo, scr::Defaults(0))
          .Method("SendRequest", &P::SendRequest, scr::Defaults("", ""))
          .Method("SQLCompile", [](P& p, const std::string& sql) { return p.SQLCompile2(kDefaultSlot, sql); })
          .Method("SQLNext", [](P& p) { return p.SQLNext2(kDefaultSlot); })
          .Method("SQLDone", [](P& p) { return p.SQLDone2(kDefaultSlot); })
          .Method("SQLValues", [](P& p) { return p.GetSQLValues2(kDefaultSlot); })
          .Method("SQLCompile2", &P::SQLCompile2)
          .Method("SQLNext2", &P::SQLNext2)
          .Method("SQLDone2", &P::SQLDone2)
          .Method("SQLValues2", &P::GetSQLValues2)
          .Method("ExecSQL", &P::ExecSQL)
          .Method("BeginTrans", &P::BeginTrans)
          .Method("CommitTrans", &P::CommitTrans)
          .Method("RollbackTrans", &P::RollbackTrans)
          .Method("RunSQLScript", &P::RunSQLScript)
          .Method("SQLMemoValue", &P::SQLMemoValue)
          .Method("IncludeScript", &P::IncludeScript)
          .Method("WriteLog", &P::WriteLog)
          .Method("FlushLog", &P::FlushLog)
          .Method("GenGuid", &P::GenGuid)
          .Method("GetVersionString", &P::GetVersionString)
          .Method("GetLogoName", &P::GetLogoName)
          .Method("GetExeInfo", &P::GetExeInfo)
          .Method("GetPeerName", &P::GetPeerName)
          .Method("IsCrossOrigin", &P::IsCrossOrigin)
          .Method("GetRequestItem", &P::GetRequestItem)
          .Method("MPFormSave", &P::MPFormSave)
          .Method("Compress", &P::Compress)
          .Method("Decompress", &P::Decompress)
          .Method("HtmlText", [](P&, const std::string& text) { return pagetext::HtmlText(text); })
          .Method("UtcDateTimeText",
                  [](P&, const scr::Variant& seconds) { return OnNumber(seconds, pagetext::UtcDateTimeText); })
          .Method("DurationText",
                  [](P&, const scr::Variant& seconds) { return OnNumber(seconds, pagetext::DurationText); })
          .Method("DecimalNumber",
                  [](P&, const scr::Variant& value) { return OnNumber(value, [](double n) { return n; }); })
          .ParamProperty("QueryString", &P::GetQueryString)
          .ParamProperty("Form", &P::GetForm, &P::SetForm)
          .ParamProperty("Header", &P::GetHeader)
          .ParamProperty("CfgKey", &P::GetCfgKey, &P::SetCfgKey)
          .ParamProperty("SQLValue", [](P& p, int32_t column) { return p.GetSQLValue2(kDefaultSlot, column); })
          .ParamProperty("SQLName", [](P& p, int32_t column) { return p.GetSQLName2(kDefaultSlot, column); })
          .ParamProperty("SQLColCount2", &P::GetSQLColCount2)
          .ParamProperty("SQLValue2", &P::GetSQLValue2)
          .ParamProperty("SQLName2", &P::GetSQLName2);
  return map;
}

CDialServerProxy::CDialServerProxy(CStorage* storage) : CDialServerProxy(storage, CMainDBPtr()) {}

CDialServerProxy::CDialServerProxy(CStorage* storage, CMainDBPtr db)
    : storage_(storage ? storage : CStorage::GetInstance()), db_(std::move(db)) {
  std::string root = platform::GetProfileString("Web", "Root");
  SetWebRoot(root.empty() ? "./HTML" : root);
}

CDialServerProxy::CDialServerProxy(CStorage* storage, std::string webRoot)
    : storage_(storage ? storage : CStorage::GetInstance()) {
  SetWebRoot(std::move(webRoot));
}

const CMainDBPtr& CDialServerProxy::Database() {
  if (dbOpened_) return db_;
  dbOpened_ = true;
  try {
    if (!db_) db_ = storage_->GetMainDB();
    access_.Open(db_.get());
    // A page served again compiles the same queries: they are kept with the connection.
    access_.KeepStatements(true);
  } catch (sqlw::CSQLError& e) {
    // Without a connection the other members still work; the SQL ones report it.
    lastSQLError_ = e.getDescription();
  }
  return db_;
}

CDialServerProxy::~CDialServerProxy() {
  // The engine goes first: no script may run once the rows and the connection are gone.
  Close();
  access_.Close();
  for (int32_t id : ownRows_) ::DeleteRow(CallRowTable().Remove(id));
}

void CDialServerProxy::Bind(std::shared_ptr<CRequest> request, CRequestSocket* socket) {
  request_ = std::move(request);
  socket_ = socket;
}

void CDialServerProxy::SetWebRoot(std::string root) {
  root = Replaced(std::move(root), '\\', '/');
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  webRoot_ = std::move(root);
}

// ---- Call rows ----------------------------------------------------------------------

int32_t CDialServerProxy::CreateRow() {
  CallRow* row = ::CreateRow();
  if (!row) return 0;
  int32_t id = CallRowTable().Add(row);
  ownRows_.insert(id);
  return id;
}

void CDialServerProxy::DeleteRow(int32_t row) {
  ownRows_.erase(row);
  // A row lent to the script by re-parse goes back to the library, not away.
  ::DeleteRow(CallRowTable().RemoveOwned(row));
}

void CDialServerProxy::SetField(int32_t row, int32_t field, const std::string& text) {
  if (CallRow* r = CallRowTable().Get(row)) ::SetField(r, field, text.c_str());
}

std::string CDialServerProxy::GetField(int32_t row, int32_t field) {
  CallRow* r = CallRowTable().Get(row);
  return r ? ::GetField(r, field) : "";
}

bool CDialServerProxy::PostRow(int32_t row) {
  CallRow* r = CallRowTable().Get(row);
  if (!r) return false;
  if (!Database()) {
    if (lastSQLError_.empty()) lastSQLError_ = "No connection to the main database.";
    return false;
  }
  CMainDBRawRef raw(db_);
  return ::PostRow(raw.get(), r) == 1;
}

// ---- Request ------------------------------------------------------------------------

std::string CDialServerProxy::GetCookie() const { return request_ ? request_->GetHeader("cookie") : ""; }

void CDialServerProxy::SetCookie(const std::string& text) {
  if (socket_) socket_->AppendCookie(HeaderSafe(text));
}

std::string CDialServerProxy::GetGetString() const { return request_ ? request_->GetQueryString() : ""; }

std::string CDialServerProxy::GetPostString() const { return request_ ? request_->GetBodyText() : ""; }

std::string CDialServerProxy::GetQueryString(const std::string& name) const {
  return request_ ? request_->GetQueryField(name) : "";
}

std::string CDialServerProxy::GetForm(const std::string& name) const {
  return request_ ? request_->GetFormField(name) : "";
}

void CDialServerProxy::SetForm(const std::string& name, const std::string& value) {
  if (request_) request_->SetFormField(name, value);
}

std::string CDialServerProxy::GetHeader(const std::string& name) const {
  return request_ ? request_->GetHeader(name) : "";
}

std::string CDialServerProxy::GetPeerName() const { return socket_ ? socket_->GetPeerName() : ""; }

bool CDialServerProxy::IsCrossOrigin() const { return request_ && request_->IsCrossOrigin(); }

std::string CDialServerProxy::GetRequestItem(const std::string& name) const {
  if (!request_ || strcasecmp(name.c_str(), "page") != 0) return "";
  const std::string& path = request_->GetPath();
  return path.empty() ? "" : path.substr(1);
}

int16_t CDialServerProxy::MPFormSave(const std::string& field, const std::string& path) {
  if (!request_) return 1;
  return static_cast<int16_t>(request_->SaveUpload(field, Replaced(path, '\\', '/')));
}

// ---- Response -----------------------------------------------------------------------

void CDialServerProxy::Write(const std::string& text) {
  if (socket_) socket_->ScriptOutput() += text;
}

void CDialServerProxy::Redirect(const std::string& url) {
  if (!socket_ || redirected_ || blockResult_ == kBlockRedirected) return;
  socket_->Redirect(HeaderSafe(url));
  redirected_ = true;
  blockResult_ = kBlockRedirected;
  // The redirect ends the page at once, not at the end of its block: nothing a page
  // does after its login check sent the browser away may run.
  if (scr::CDukEngine* engine = GetEngine()) engine->Halt();
}

void CDialServerProxy::Transfer(const std::string& path) {
  if (!socket_ || redirected_ || transferDepth_ >= kMaxTransferDepth) throw scr::CDispException(kMsgNoTransfer);
  // The other page runs inside this call; it sees the count change and starts afresh.
  ++transfers_;
  ++transferDepth_;
  bool done = socket_ && socket_->Transfer(Replaced(path, '\\', '/'));
  --transferDepth_;
  if (!done) {
    --transfers_;
    throw scr::CDispException(kMsgNoTransfer);
  }
}

// ---- Configuration and utilities ----------------------------------------------------

std::string CDialServerProxy::GetName() const {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return std::string(name).substr(0, kMaxHostName);
}

std::string CDialServerProxy::GetCfgKey(const std::string& section, const std::string& key) const {
  return Replaced(platform::GetProfileString(section, key), '\\', '/');
}

void CDialServerProxy::SetCfgKey(const std::string& section, const std::string& key, const std::string& value) {
  platform::WriteProfileString(section, key.c_str(), Replaced(value, '/', '\\').c_str());
}

void CDialServerProxy::WriteLog(const std::string& text) { GetApp()->WriteLog(text.c_str()); }

bool CDialServerProxy::FlushLog(int16_t which) {
  switch (which) {
    case 0:
      storage_->FlushWebLog();
      break;
    case 1:
      GetApp()->FlushLog();
      break;
    case 2:
      CSmdrLog::Get().Flush();
      break;
    default:
      break;
  }
  return true;
}

std::string CDialServerProxy::GenGuid() { return CreateGuidString(); }

std::string CDialServerProxy::GetVersionString() { return GetApp()->Startup().GetVersionString(); }

std::string CDialServerProxy::GetLogoName() { return GetApp()->GetLogoName(); }

std::string CDialServerProxy::GetExeInfo(const std::string& key) {
  return GetApp()->Startup().GetAppInfo().GetExeInfo(key.c_str());
}

bool CDialServerProxy::Compress(const std::string& path, const std::string& mode) {
  return gzip_file(Replaced(path, '\\', '/').c_str(), mode.c_str());
}

bool CDialServerProxy::Decompress(const std::string& path) { return gunzip_file(Replaced(path, '\\', '/').c_str()); }

scr::CRef<scr::CDispObject> CDialServerProxy::CreateObject(const std::string& progId) {
  return scr::CreateObjectByProgID(progId);
}

bool CDialServerProxy::IncludeScript(const std::string& path) {
  std::string file = path.find(':') == std::string::npos ? webRoot_ + "/" + path : path;
  std::string message;
  if (!RunScriptFile(file.c_str(), message)) throw scr::CDispException(scr::CutText(message, kMaxIncludeMessage));
  return true;
}

bool CDialServerProxy::RestartComm() { return storage_->RestartListeners(); }

bool CDialServerProxy::RestartParser() { return storage_->RestartListeners(); }

bool CDialServerProxy::RestartWeb() {
  // A page runs on the engine thread and reopens at once; the scheduler's script
  // waits for the engine thread to have done it, so the new port is in the profile.
  return GetHttpEngine().ReopenListenSocket();
}

bool CDialServerProxy::RestartSheduler(bool) {
  CSysScheduler::GetInstance()->Restart();
  return true;
}

// ---- SQL ----------------------------------------------------------------------------

template <class Call>
auto CDialServerProxy::SlotMember(Call&& call) {
  // The holder keeps failures only, and never clears them: emptied first, what it holds
  // afterwards is this member's own error, and a success leaves LastSQLError as it was.
  Database();
  access_.SetLastError("");
  auto result = call();
  if (*access_.GetLastError()) {
    lastSQLError_ = access_.GetLastError();
  } else if constexpr (std::is_same_v<decltype(result), int>) {
    if (!result && !db_) lastSQLError_ = "No connection to the main database.";
  }
  return result;
}

bool CDialServerProxy::SlotResult(int rc) { return SlotMember([rc] { return rc; }) != 0; }

bool CDialServerProxy::SQLCompile2(int16_t slot, const std::string& sql) {
  return SlotMember([&] { return access_.SQLCompile2(slot, sql.c_str()); }) != 0;
}

bool CDialServerProxy::SQLNext2(int16_t slot) {
  return SlotMember([&] { return access_.SQLNext2(slot); }) != 0;
}

bool CDialServerProxy::SQLDone2(int16_t slot) {
  return SlotMember([&] { return access_.SQLDone2(slot); }) != 0;
}

int32_t CDialServerProxy::GetSQLColCount2(int16_t slot) {
  return SlotMember([&] { return access_.GetSQLColCount2(slot); });
}

std::string CDialServerProxy::GetSQLValue2(int16_t slot, int32_t column) {
  const char* value = SlotMember([&] { return access_.GetSQLValue2(slot, column); });
  return value ? value : "";
}

std::vector<scr::Variant> CDialServerProxy::GetSQLValues2(int16_t slot) {
  return SlotMember([&] {
    std::vector<scr::Variant> values;
    const int columns = access_.GetSQLColCount2(slot);
    values.reserve(static_cast<size_t>(std::max(columns, 0)));
    for (int column = 0; column < columns; ++column) {
      const char* value = access_.GetSQLValue2(slot, column);
      values.emplace_back(value ? value : "");
    }
    return values;
  });
}

std::string CDialServerProxy::GetSQLName2(int16_t slot, int32_t column) {
  const char* name = SlotMember([&] { return access_.GetSQLName2(slot, column); });
  return name ? name : "";
}

bool CDialServerProxy::ExecSQL(const std::string& sql) {
  return SlotMember([&] { return access_.ExecSQL(sql.c_str()); }) != 0;
}

int32_t CDialServerProxy::BeginTrans() {
  Database();
  return access_.BeginTrans();
}

int32_t CDialServerProxy::CommitTrans() {
  Database();
  return access_.CommitTrans();
}

int32_t CDialServerProxy::RollbackTrans() {
  Database();
  return access_.RollbackTrans();
}

std::string CDialServerProxy::SQLMemoValue(const std::string& sql) {
  if (!Database()) {
    if (lastSQLError_.empty()) lastSQLError_ = "No connection to the main database.";
    return "";
  }
  try {
    return querymemo::Value(*db_.get(), sql);
  } catch (sqlw::CSQLError& e) {
    lastSQLError_ = e.getDescription();
    return "";
  }
}

bool CDialServerProxy::RunSQLScript(const std::string& scriptPath, const std::string& outputPath) {
  if (!Database()) return SlotResult(0);
  char error[kSQLErrorMax] = {};
  CMainDBRawRef raw(db_);
  bool ok = raw.get()->RunScript(Replaced(scriptPath, '\\', '/').c_str(), Replaced(outputPath, '\\', '/').c_str(),
                                 error, sizeof error);
  if (!ok) lastSQLError_ = error;
  return ok;
}
