// som/dial_server_proxy.h: CDialServerProxy, the script object model's host object.
// Pages see it as "Server", "Request" and "Response", a PBX parser as "Server" and
// "Parser". Its members, all looked up without regard to case:
//
// Call rows (driver scripts):
//   CreateRow() -> row id     DeleteRow(row)         SetField(row, field, text)
//   GetField(row, field)      PostRow(row) -> flag
// Request: Cookie, GetString, PostString, QueryString(name), Form(name[, value]),
//   Header(name), GetPeerName(), IsCrossOrigin(), GetRequestItem("page"),
//   MPFormSave(field, path)
// Response: Write(text), Redirect(url), Transfer(path), Cookie = text, Shutdown()
// Configuration and utilities: Name, CfgKey(section, key[, value]), WriteLog(text),
//   FlushLog(which), GenGuid(), GetVersionString(), GetLogoName(), GetExeInfo(key),
//   Compress(path, mode), Decompress(path), CreateObject(progId) / CreateActiveX,
//   IncludeScript(path), LastScriptError, RestartComm(), RestartParser(), RestartWeb()
// Page text (som/page_text.h): HtmlText(text), UtcDateTimeText(seconds),
//   DurationText(seconds), DecimalNumber(value); the last three take a number or a
//   plain decimal text and give null for any other value
// Calls and state: ReparseCalls(first, count, condition), WriteComm(port, line, len),
//   ReadSMDR(path, mode), SendNotification(target, what), Init/Set/Get/KillProgressBar,
//   Init/Set/Get/KillSyncObj
// Reports: GenFolioprint(report, file, session), GenSheetprint(report, template, file, session),
//   GetReportError()
// Maintenance: BackupTo(target), RestoreFrom(source), ClearSystem(flags),
//   CollectSysInfo(target, mode), SendRequest(host, port, path, file, text, text)
// SQL on the proxy's own main-database connection, through statement slots 0 to 10
// (slot 10 for the members without a slot number): SQLCompile, SQLNext, SQLDone,
//   SQLColCount, SQLValue(column), SQLValues() (the row's values as an array),
//   SQLName(column), the same with a "2" suffix and a
//   slot first, ExecSQL, BeginTrans, CommitTrans, RollbackTrans, RunSQLScript,
//   LastSQLError; SQLMemoValue(sql), a read-only query's value kept from one request to
//   the next while the database is unchanged (som/query_memo.h).
//
// Failures come back as results (false, "", a status number) with the message in
// LastSQLError or LastScriptError; only IncludeScript and Transfer raise.
//
// Scripts carry rows as 32-bit ids from CallRowTable(), never as pointers: an id
// that was not handed out, or whose row was deleted, reaches no row. A method given
// such an id does nothing and answers "" or false. Rows that a script makes and never
// deletes are freed with the proxy.
//
// The request and connection members work on what the owner bound with Bind: a page
// binds its connection, a parser binds nothing (then they answer "" or do nothing).
// The proxy never owns the connection; the owner unbinds it before the connection
// goes. A proxy and its engine belong to the thread that created the engine.
#pragma once

#include <basekit/sqlaccess.h>
#include <smdr/row.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "script/active_script_host.h"
#include "script/handle_table.h"
#include "storage/main_db.h"

class CStorage;
class CRequest;
class CRequestSocket;
struct CReportJob;

/// The row ids of the whole process: rows made by the call storage reach the parsers'
/// scripts, and rows made by scripts come back to C++, through the same ids.
scr::CHandleTable<CallRow>& CallRowTable();

class CDialServerProxy : public CActiveScriptHost {
  SCR_DECLARE_DISPATCH()
public:
  /// The result of one page block.
  enum BlockResult : int32_t {
    kBlockDone = 0,
    kBlockShutdown = 1,    ///< the program stops once the page's connection has ended
    kBlockRedirected = 3,  ///< the response was redirected; the page goes no further
  };
  /// The statement slot of the SQL members without a slot number.
  static constexpr int16_t kDefaultSlot = 10;
  /// Transfers nested deeper than this are refused: a page that transfers to itself
  /// would otherwise recurse until the stack runs out.
  static constexpr int kMaxTransferDepth = 8;
  static constexpr char kMsgNoTransfer[] = "Transfer is not possible in this context";
  /// GetReportError after a report whose session ended while it ran (the result is -1).
  static constexpr char kMsgReportDiscarded[] = "The report was discarded because its session ended.";

  /// storage: where the connection comes from; null means CStorage::GetInstance().
  explicit CDialServerProxy(CStorage* storage = nullptr);
  /// On a given connection (a parser posts through the storage's own).
  CDialServerProxy(CStorage* storage, CMainDBPtr db);
  /// With the web root known already (a page's connection read it), so that the
  /// profile is not read again.
  CDialServerProxy(CStorage* storage, std::string webRoot);

  // ---- Binding, for the owner.
  /// Binds the request and connection the members serve; either may be null.
  void Bind(std::shared_ptr<CRequest> request, CRequestSocket* socket);
  const std::shared_ptr<CRequest>& GetBoundRequest() const { return request_; }
  CRequestSocket* GetBoundSocket() const { return socket_; }
  /// The web root (key Root of section Web unless set here), with "/" separators.
  void SetWebRoot(std::string root);
  const std::string& GetWebRoot() const { return webRoot_; }
  /// Binds the stand-alone host that owns this proxy (the scheduler's), so that
  /// script files the proxy runs load through that host. Not owned: the host owns us.
  void BindScriptHost(CScriptHost* host) { boundHost_ = host; }
  CScriptHost* GetBoundScriptHost() override { return boundHost_; }
  void ResetBlockResult() { blockResult_ = kBlockDone; }
  int32_t GetBlockResult() const { return blockResult_; }
  /// Set for good once Redirect replaced the response.
  bool HasRedirected() const { return redirected_; }
  /// How many Transfers succeeded so far: a change tells the page that another page
  /// took over its connection.
  int GetTransferCount() const { return transfers_; }

  // ---- Call rows.
  int32_t CreateRow();
  void DeleteRow(int32_t row);
  void SetField(int32_t row, int32_t field, const std::string& text);
  std::string GetField(int32_t row, int32_t field);
  /// Rates and stores the row (smdr PostRow). False for an unknown row, without a
  /// database connection, or when the library did not store the call.
  bool PostRow(int32_t row);

  // ---- Request.
  std::string GetCookie() const;
  /// Appends text to the connection's Set-Cookie text; CR, LF and NUL are dropped,
  /// so that a value taken from the request cannot add header lines.
  void SetCookie(const std::string& text);
  std::string GetGetString() const;
  std::string GetPostString() const;
  std::string GetQueryString(const std::string& name) const;
  std::string GetForm(const std::string& name) const;
  void SetForm(const std::string& name, const std::string& value);
  std::string GetHeader(const std::string& name) const;
  std::string GetPeerName() const;
  /// True when a page of another origin (another site, another port of this host) sent
  /// the request, as the web server judges the forms it refuses (CRequest::IsCrossOrigin):
  /// a page whose GET changes anything checks it. False without a request.
  bool IsCrossOrigin() const;
  /// For "page" (any case): the request path without its leading character.
  std::string GetRequestItem(const std::string& name) const;
  /// 0 saved, 1 not multipart (or no request), 2 file not created, 3 no such field.
  int16_t MPFormSave(const std::string& field, const std::string& path);

  // ---- Response.
  void Write(const std::string& text);
  void Shutdown() { blockResult_ = kBlockShutdown; }
  /// The connection answers 302 with Location url (CR, LF and NUL dropped); only the
  /// first redirect of a page counts. The page's script ends with the call.
  void Redirect(const std::string& url);
  /// Serves path on this connection in place of the page; raises kMsgNoTransfer
  /// without a connection, once something was sent, or after a redirect.
  void Transfer(const std::string& path);

  // ---- Configuration and utilities.
  std::string GetName() const;
  /// The profile value with "\" turned into "/"; "" when absent.
  std::string GetCfgKey(const std::string& section, const std::string& key) const;
  /// Writes the value with "/" turned into "\".
  void SetCfgKey(const std::string& section, const std::string& key, const std::string& value);
  void WriteLog(const std::string& text);
  /// 0 the web log, 1 the main log, 2 the SMDR log; always true.
  bool FlushLog(int16_t which);
  std::string GenGuid();
  std::string GetVersionString();
  std::string GetLogoName();
  std::string GetExeInfo(const std::string& key);
  bool Compress(const std::string& path, const std::string& mode);
  bool Decompress(const std::string& path);
  /// An object of a registered ProgID; null when there is none.
  scr::CRef<scr::CDispObject> CreateObject(const std::string& progId);
  /// Runs a script file in this engine; a path without a colon is taken below the
  /// web root. Raises the error text (at most 255 bytes) on failure.
  bool IncludeScript(const std::string& path);
  std::string GetLastScriptError() const { return GetLastErrorText(); }
  bool RestartComm();
  bool RestartParser();
  bool RestartWeb();
  /// Reloads the scheduler's settings and wakes it; the argument is ignored. True.
  bool RestartSheduler(bool ignored);

  // ---- Calls from scripts, re-parsing, progress and notifications (som/proxy_rows.cpp).
  /// Re-parses count raw calls from the first (raw_calls id order) that condition
  /// (SQL put after the table, e.g. a where clause) selects; the driver comes from the
  /// form: "rbUserDriver" 0 by the call's driver name, 1 by its connection, 2 by
  /// "NewDriverName". The number of calls posted again; 0 when refused (an unsafe
  /// driver name, a condition that is not one read-only clause: LastSQLError).
  int32_t ReparseCalls(int32_t first, int32_t count, const std::string& condition);
  bool InitProgressBar(const std::string& name, const std::string& name2);
  bool SetProgressBar(const std::string& name, const std::string& name2, const std::string& value);
  std::string GetProgressBar(const std::string& name, const std::string& name2);
  bool KillProgressBar(const std::string& name, const std::string& name2);
  bool InitSyncObj(const std::string& name, const std::string& name2, const std::string& type);
  bool SetSyncObj(const std::string& name, const std::string& name2, const std::string& type,
                  const std::string& value);
  std::string GetSyncObj(const std::string& name, const std::string& name2, const std::string& type);
  bool KillSyncObj(const std::string& name, const std::string& name2, const std::string& type);
  /// "MainDB" + "ResetCache" (prefixes, any case) resets the connection pool; anything
  /// else reloads the rating cache. Always true.
  bool SendNotification(const std::string& target, const std::string& what);
  /// Queues line on the connection of that port: 1; no such connection: 2.
  int32_t WriteComm(const std::string& port, const std::string& line, int32_t length);
  /// Imports an SMDR file (below the web root) through an import connection configured
  /// by the form fields; the references still held on it, 0 on failure.
  int32_t ReadSMDR(const std::string& path, int32_t mode);

  // ---- Reports (som/proxy_reports.cpp): files below the web root; the library's
  // result, or 5 when it cannot be called. The library runs on a report worker; a
  // page waits on its fiber meanwhile, while its thread serves others. A report of a
  // live session that ends while it runs is discarded: -1 and kMsgReportDiscarded.
  int32_t GenFolioprint(const std::string& report, const std::string& outputFile, const std::string& sessionId);
  int32_t GenSheetprint(const std::string& report, const std::string& templateFile, const std::string& outputFile,
                        const std::string& sessionId);
  /// Why this proxy's last report failed: the library's last main-log record of the
  /// run (or the one written in its place); "" when it did not fail.
  std::string GetReportError() const { return lastReportError_; }

  // ---- Maintenance (som/proxy_maint.cpp, maint/): failures leave their text in LastSQLError.
  bool BackupTo(const std::string& target);
  bool RestoreFrom(const std::string& source);
  /// Bits 8 the web log, 16 the main log, 32 the SMDR log; the result has the bits of
  /// the logs that could not be emptied.
  int16_t ClearSystem(int16_t flags);
  bool CollectSysInfo(const std::string& target, int32_t mode);
  std::string SendRequest(const std::string& host, int32_t port, const std::string& path, const std::string& file,
                          const std::string& unused1, const std::string& unused2);

  // ---- SQL on the statement slots.
  bool SQLCompile2(int16_t slot, const std::string& sql);
  bool SQLNext2(int16_t slot);
  bool SQLDone2(int16_t slot);
  int32_t GetSQLColCount2(int16_t slot);
  /// "" for NULL or a column out of range.
  std::string GetSQLValue2(int16_t slot, int32_t column);
  std::string GetSQLName2(int16_t slot, int32_t column);
  /// The current row's values as GetSQLValue2 gives them, one per column: a page of
  /// many rows reads each row in one call.
  std::vector<scr::Variant> GetSQLValues2(int16_t slot);
  bool ExecSQL(const std::string& sql);
  int32_t BeginTrans();
  int32_t CommitTrans();
  int32_t RollbackTrans();
  bool RunSQLScript(const std::string& scriptPath, const std::string& outputPath);
  /// The first column of the first row of a read-only query ("" for none or NULL, and
  /// on failure, with the message in LastSQLError), kept with the connection while the
  /// database is unchanged.
  std::string SQLMemoValue(const std::string& sql);
  const std::string& GetLastSQLError() {
    Database();  // a connection that cannot be opened is this property's error
    return lastSQLError_;
  }

  /// Forgets the last script error text, so that a failure logged after the next
  /// call is that call's.
  void ClearLastErrorText() { SetLastErrorText(""); }
  const CMainDBPtr& GetDatabase() { return Database(); }

protected:
  ~CDialServerProxy() override;

private:
  /// Runs a statement-slot member and refreshes LastSQLError from the slots.
  template <class Call>
  auto SlotMember(Call&& call);
  /// A failure without a slot member: refreshed as one.
  bool SlotResult(int rc);
  /// The main-database connection, taken when first needed: most pages run no SQL.
  /// Null when it cannot be opened (LastSQLError then says why).
  const CMainDBPtr& Database();
  /// Runs a report job on a worker with a copy of the request's form fields.
  int32_t RunReport(const std::shared_ptr<CReportJob>& job);

  CStorage* storage_;
  CScriptHost* boundHost_ = nullptr;
  CMainDBPtr db_;
  bool dbOpened_ = false;
  int32_t blockResult_ = kBlockDone;
  std::shared_ptr<CRequest> request_;
  CRequestSocket* socket_ = nullptr;
  TSQLAccess<sqlw::RSQLite28> access_;
  std::string webRoot_;
  std::string lastSQLError_;
  std::string lastReportError_;
  bool redirected_ = false;
  int transfers_ = 0;
  int transferDepth_ = 0;
  std::set<int32_t> ownRows_;  // rows this proxy's scripts made and did not delete
};
