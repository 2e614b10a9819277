// som/proxy_rows.cpp: the proxy's members that feed lines into the collection engine,
// re-parse stored calls, notify the rating library and wrap the application's
// progress and synchronisation maps.
#include <smdr/fields.h>
#include <smdr/rating.h>
#include <smdr/reparse.h>
#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>

#include "app/rodi_app.h"
#include "app/utils.h"
#include "http/engine_thread.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "maint/maint_paths.h"
#include "som/dial_server_proxy.h"
#include "storage/pbx_listener.h"
#include "storage/storage.h"

namespace fld = smdr::fld;

namespace {

constexpr char kDriverFolder[] = "SMDR";

// One re-parse run: what its callback needs, and the parser hosts the run made.
class CReparseRun {
public:
  enum Mode { kByDriverName = 0, kByConnection = 1, kByNewDriver = 2 };

  CReparseRun(CStorage* storage, int mode, std::string newDriver)
      : storage_(storage), mode_(mode), newDriver_(std::move(newDriver)) {}

  /// The callback's work for one raw call; true when the script posted it.
  bool ParseLine(CallRow* row, int percent, const std::string& port) {
    char progress[16];
    // Precision 0: a percentage of 0 shows as blanks.
    std::snprintf(progress, sizeof progress, "%2.0d", percent);
    GetApp()->SetProgressBar("All", "REPARSE", progress);
    GetHttpEngine().PumpWaiting();

    // Held here until the script returns: the script, or a request served meanwhile,
    // may restart the listeners, which frees their parsers.
    std::shared_ptr<CPBXListener> listener = storage_->FindListener(port);
    scr::CRef<CDialServerProxy> parser;
    bool viaConnection = false;
    auto connectionParser = [&] {
      if (!listener) return;
      parser = listener->GetParser();
      viaConnection = static_cast<bool>(parser);
    };
    if (mode_ == kByConnection) {
      connectionParser();
    } else {
      if (mode_ == kByNewDriver) ::SetField(row, fld::DriverName, newDriver_.c_str());
      const std::string driver = ::GetField(row, fld::DriverName);
      auto host = hosts_.find(driver);
      if (host == hosts_.end()) {
        // A driver that cannot be loaded is not tried again for every call of the run.
        host = hosts_
                   .emplace(driver, CPBXListener::CreateParserHost(storage_, driver, kDriverFolder,
                                                                   listener ? listener->GetPBXID() : "", port))
                   .first;
      }
      if (host->second) {
        parser = host->second;
        // For every call of the port, not only the one that made the host: the calls
        // of one run must not differ by the order in which they came.
        if (listener) ::SetField(row, fld::PBXID, listener->GetPBXID().c_str());
      } else if (mode_ == kByDriverName) {
        connectionParser();
      }
    }
    if (viaConnection) {
      ::SetField(row, fld::PBXID, listener->GetPBXID().c_str());
      ::SetField(row, fld::DriverName, listener->GetDriverName().c_str());
      ::SetField(row, fld::DurationCorrection, listener->GetDurationCorrection().c_str());
    } else {
      ::SetField(row, fld::DurationCorrection, "0");
    }
    return parser && CallParser(*parser, row);
  }

private:
  // The script works on the library's own row, lent: deleting it only takes the id
  // away (the library keeps the row for the next call), and then the call is not
  // posted.
  static bool CallParser(CDialServerProxy& parser, CallRow* row) {
    const int32_t id = CallRowTable().Add(row, true);
    parser.ClearLastErrorText();
    scr::Variant result;
    scr::HRESULT hr = parser.CallFunction("parse_call", {scr::Variant(id)}, &result);
    if (!CallRowTable().Remove(id)) return false;
    // Only the boolean true says that the script posted the call.
    return scr::SUCCEEDED(hr) && result.Type() == scr::VarType::Bool && result.ToBool();
  }

  CStorage* storage_;
  int mode_;
  std::string newDriver_;
  std::map<std::string, scr::CRef<CDialServerProxy>> hosts_;  // by driver name; null: cannot be made
};

int32_t ReparseLine(SmdrVariant* args, int32_t argCount, SmdrVariant* result, int32_t percent, ReparseContext* context,
                    const char* commPort) {
  if (!result) return 0;
  result->vt = SMDR_VT_BOOL;
  result->boolVal = 0;
  if (!args || argCount < 1 || args[0].vt != SMDR_VT_ROW || !args[0].row || !context || !context->parserHosts) return 0;
  try {
    auto* run = static_cast<CReparseRun*>(context->parserHosts);
    if (run->ParseLine(args[0].row, percent, commPort ? commPort : "")) result->boolVal = -1;
  } catch (...) {
    // Nothing crosses back into the rating library: the call counts as not parsed.
  }
  return 0;
}

// The condition goes into the library's selection as it is. It must be one read-only
// clause: text that ends the statement and starts another (";drop table ...") is
// refused. Proved by compiling the selection it will be part of.
bool IsReadOnlyClause(sqlite3* db, const std::string& condition, std::string& error) {
  if (condition.empty()) return true;
  const std::string sql = "select * from raw_calls " + condition + " order by id limit 1 offset 0";
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  bool ok = rc == SQLITE_OK && stmt && sqlite3_stmt_readonly(stmt);
  if (rc != SQLITE_OK) error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  while (ok && tail && *tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail))) ok = false;
    ++tail;
  }
  if (!ok && error.empty()) error = "The re-parse condition must be one clause that reads raw_calls.";
  return ok;
}

}  // namespace

int32_t CDialServerProxy::ReparseCalls(int32_t first, int32_t count, const std::string& condition) {
  if (!Database()) {
    if (lastSQLError_.empty()) lastSQLError_ = "No connection to the main database.";
    return 0;
  }
  int mode = SafeAtoi(GetForm("rbUserDriver").c_str());
  if (mode != CReparseRun::kByConnection && mode != CReparseRun::kByNewDriver) mode = CReparseRun::kByDriverName;
  // The form map holds decoded values already; decoding again would let "%252e" become "..".
  const std::string newDriver = GetForm("NewDriverName");
  if (mode == CReparseRun::kByNewDriver && !CPBXListener::IsSafeDriverName(newDriver)) {
    LogMain("Driver name %.256s points outside the driver folder; nothing is re-parsed.", newDriver.c_str());
    return 0;
  }
  std::string error;
  if (!IsReadOnlyClause(db_->handle(), condition, error)) {
    lastSQLError_ = error;
    return 0;
  }

  // The callback serves other requests: this proxy and its connection stay alive
  // until the run is over, whatever those requests do.
  scr::CRef<CDialServerProxy> self(this);
  std::shared_ptr<CRequestSocket> connection = socket_ ? socket_->weak_from_this().lock() : nullptr;
  std::shared_ptr<CRequest> request = request_;

  CReparseRun run(storage_, mode, newDriver);
  const std::string path = storage_->GetDataPath();
  ReparseContext context;
  context.application = GetApp();
  context.storage = storage_;
  context.ratingLibrary = GetApp()->GetSmdrLib();
  context.parserHosts = &run;
  context.driverMode = mode;
  context.newDriverName = newDriver;
  context.proxy = this;
  context.mainDBPath = &path;
  CMainDBRawRef raw(db_);
  // The library takes how many lines (limit) before how many to skip (offset).
  return ::ReparseCalls(raw.get(), count, first, condition.empty() ? nullptr : condition.c_str(), ReparseLine,
                        &context);
}

bool CDialServerProxy::InitProgressBar(const std::string& name, const std::string& name2) {
  return GetApp()->InitProgressBar(name, name2) != 0;
}

bool CDialServerProxy::SetProgressBar(const std::string& name, const std::string& name2, const std::string& value) {
  return GetApp()->SetProgressBar(name, name2, value) != 0;
}

std::string CDialServerProxy::GetProgressBar(const std::string& name, const std::string& name2) {
  return GetApp()->GetProgressBar(name, name2);
}

bool CDialServerProxy::KillProgressBar(const std::string& name, const std::string& name2) {
  return GetApp()->KillProgressBar(name, name2);
}

bool CDialServerProxy::InitSyncObj(const std::string& name, const std::string& name2, const std::string& type) {
  return GetApp()->InitSyncObj(name, name2, type) != 0;
}

bool CDialServerProxy::SetSyncObj(const std::string& name, const std::string& name2, const std::string& type,
                                  const std::string& value) {
  return GetApp()->SetSyncObj(name, name2, type, value) != 0;
}

std::string CDialServerProxy::GetSyncObj(const std::string& name, const std::string& name2, const std::string& type) {
  return GetApp()->GetSyncObj(name, name2, type);
}

bool CDialServerProxy::KillSyncObj(const std::string& name, const std::string& name2, const std::string& type) {
  return GetApp()->KillSyncObj(name, name2, type);
}

bool CDialServerProxy::SendNotification(const std::string& target, const std::string& what) {
  if (strncasecmp(target.c_str(), "MainDB", 6) == 0 && strncasecmp(what.c_str(), "ResetCache", 10) == 0) {
    storage_->ResetDBConnPool();
  } else {
    ::initCache(storage_->GetDataPath().c_str());
  }
  return true;
}

int32_t CDialServerProxy::WriteComm(const std::string& port, const std::string& line, int32_t) {
  std::shared_ptr<CPBXListener> listener = storage_->FindListener(port);
  if (!listener) return 2;
  storage_->AddCall(line.data(), line.size(), listener);
  return 1;
}

int32_t CDialServerProxy::ReadSMDR(const std::string& path, int32_t mode) {
  if (!storage_) return 0;
  auto importer = std::make_shared<CSMDRImporter>(storage_);
  importer->AddRef();
  CMapStringToString settings;
  if (request_) settings = request_->GetFormMap();
  settings.SetAt("ImportMode", std::to_string(mode));
  // The driver folder comes from the form here: it must stay below the program's folder.
  const std::string* root = settings.Find("DriverRootPath");
  if ((root && !CPBXListener::IsSafeDriverName(*root)) || !importer->InitImporter(settings)) {
    LogMain("Import error: error creating import object.");
    importer->Release();
    return 0;
  }
  // Only files below the web root (uploads) are read.
  const std::string file = maint::ResolveScriptPath(path, webRoot_, {webRoot_});
  if (file.empty() || !importer->ImportFile(file.c_str())) {
    LogMain("Import error: error reading SMDR file.");
    importer->Release();
    return 0;
  }
  GetApp()->SetProgressBar("CALLPROCESSOR", "SOURCE", "SMDR Import");
  // The count comes from the release itself: the queued lines hold the importer, and
  // it may be gone once the last of them has been processed.
  return importer->Release();
}
