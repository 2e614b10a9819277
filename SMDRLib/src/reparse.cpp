// Re-parsing of stored raw calls: each selected raw line goes through the caller's
// parser in a row posted in mode "0"; the statements it leaves are run against
// in-memory copies of the call tables, and each batch then swaps old calls for new
// in one transaction on the main database.
#include <smdr/reparse.h>

#include "rating_internal.h"
#include "row_internal.h"
#include "textnum.h"

#include <sqlite3.h>

#include <platform/profile.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

namespace fld = smdr::fld;
using sqlw::SQLDB;
using sqlw::SQLQuery;

struct RowDeleter {
  void operator()(CallRow* row) const { DeleteRow(row); }
};
using RowPtr = std::unique_ptr<CallRow, RowDeleter>;

std::string text(const SQLQuery& q, int column) {
  const char* v = q.SQLValue(column);
  return v ? v : "";
}

struct Run {
  SQLDB* database = nullptr;
  std::string path;
  int batchSize = 1;
  ReparseCallback callback = nullptr;
  ReparseContext* context = nullptr;
  CallRow* row = nullptr;
  SQLDB selection;
  long long total = 0;
  long long processed = 0;
  // The selection's rows go in batches by rowid (the order they were selected in): an
  // offset would read every earlier batch's rows again.
  long long lastRow = 0;
  int posted = 0;
};

// One statement prepared on a batch connection; steps throw as ExecSQL would.
struct Statement {
  Statement(SQLDB& database, const char* sql) : db(database) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      const sqlw::CSQLError error(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
      sqlite3_finalize(stmt);
      throw error;
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void step() {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) throw sqlw::CSQLError(rc, sqlite3_errmsg(db.handle()));
  }
  // Binds what sqlValue writes into a statement's text, as the parser reads it.
  void bind(int index, const char* sqlValue) {
    if (!smdr::bindSqlValue(db, stmt, index, sqlValue)) throw sqlw::CSQLError(SQLITE_ERROR, "Value not bound.");
  }
  SQLDB& db;
  sqlite3_stmt* stmt = nullptr;
};

// The statements each line of a batch runs.
struct LineStatements {
  explicit LineStatements(SQLDB& batch) : db(batch) {}
  SQLDB& db;
  Statement begin{db, "savepoint reparse_line"};
  Statement rollback{db, "rollback to reparse_line"};
  Statement release{db, "release reparse_line"};
  Statement map{db, "insert into map(RawID, NewCallID, IsIncoming, DriverName) values(?1, ?2, ?3, ?4)"};
  Statement todel{db, "insert into todel values(?1)"};
  Statement dropCalls3{db, "delete from calls3 where rowid=?1"};
};

// One statement the parser left in field 70 or 45: an insert the library kept runs
// with its values bound, the text of one it made runs prepared, and anything else as
// the text it is.
bool runKept(SQLDB& batch, CallRow& row, int field) {
  if (field == fld::Calls3SQL ? row.kept.calls3 : row.kept.flat) return smdr::runKeptInsert(batch, row, field);
  const char* sql = row.c(field);
  switch (smdr::runInsertText(batch, sql)) {
    case smdr::TextRun::Done:
      return true;
    case smdr::TextRun::Failed:
      return false;
    case smdr::TextRun::NotMine:
      break;
  }
  return batch.ExecSQL_(sql, nullptr, nullptr, 0);
}

// Runs the statements the parser left in the row, both or neither.
bool storeLine(LineStatements& line, CallRow& row) {
  if (row.kept.calls3 && row.kept.flat) {
    // Each insert adds one record or, refused, nothing: no savepoint is needed to take
    // back the calls3 record of a refused flat record.
    if (!smdr::runKeptInsert(line.db, row, fld::Calls3SQL)) return false;
    const sqlite3_int64 calls3 = sqlite3_last_insert_rowid(line.db.handle());
    if (smdr::runKeptInsert(line.db, row, fld::CallsSQL)) return true;
    sqlite3_bind_int64(line.dropCalls3.stmt, 1, calls3);
    line.dropCalls3.step();
    return false;
  }
  line.begin.step();
  const bool stored = runKept(line.db, row, fld::Calls3SQL) && runKept(line.db, row, fld::CallsSQL);
  // A calls3 record without its flat record would replace the old call by half a call.
  if (!stored) line.rollback.step();
  line.release.step();
  return stored;
}

void reparseBatch(Run& run) {
  SQLDB batch;
  batch.Open(":memory:", 2);
  SQLDB::CopyTables(*run.database, batch, "'calls', 'calls3', 'incoming'");
  batch.ExecSQL(
      "create table map(RawID, NewCallID, IsIncoming, DriverName); "
      "create table todel(CallID);");
  batch.ExecSQL("begin");
  LineStatements line(batch);

  SQLQuery q(run.selection);
  q.SQLCompileF(
      "select r.ID, r.Data, r.CallID, r.CreationDate, r.IsIncoming, r.CommPort, r.DriverName, r.PBXIndex, "
      "r.PBXID, c.PROP6, c.COMMENTS, r.rowid from raw_calls r left join c3s c on (r.CallID=c.ID) "
      "where r.rowid > %lld order by r.rowid limit %d",
      run.lastRow, run.batchSize);
  CallRow& row = *run.row;
  int batchPosted = 0;
  while (q.SQLNext()) {
    run.lastRow = smdr::parseWhole(q.SQLValue(11));
    const std::string rawId = text(q, 0);
    const char* oldCall = q.SQLValue(2);
    const std::string port = text(q, 5);
    ClearRow(&row);
    row.set(fld::PostMode, "0");
    row.set(fld::RawData, text(q, 1));
    row.set(fld::CreationDate, text(q, 3));
    row.set(fld::DriverName, text(q, 6));
    row.set(fld::CommPort, port);
    row.set(fld::RAW_ID, rawId);
    row.set(fld::PBXIndex, text(q, 7));
    row.set(fld::PBXID, text(q, 8));
    // The old call's own remarks carry over to the new one.
    if (!text(q, 9).empty()) row.set(fld::PROP6, text(q, 9));
    if (!text(q, 10).empty()) row.set(fld::COMMENTS, text(q, 10));

    SmdrVariant arg;
    arg.vt = SMDR_VT_ROW;
    arg.row = &row;
    SmdrVariant result;
    const int percent = static_cast<int>(run.processed * 99 / run.total);
    run.callback(&arg, 1, &result, percent, run.context, port.c_str());

    if (result.vt == SMDR_VT_BOOL && result.boolVal != 0 && storeLine(line, row)) {
      // Bound as the values of the statement text: numbers as numbers, "null" as null.
      line.map.bind(1, rawId.c_str());
      line.map.bind(2, row.c(fld::ID));
      sqlite3_bind_text(line.map.stmt, 3, row.c(fld::IsIncoming), -1, SQLITE_STATIC);
      sqlite3_bind_text(line.map.stmt, 4, row.c(fld::DriverName), -1, SQLITE_STATIC);
      line.map.step();
      if (oldCall) {
        line.todel.bind(1, oldCall);
        line.todel.step();
      }
      ++batchPosted;
    }
    ++run.processed;
  }
  batch.ExecSQL("commit");

  batch.ExecSQLF("attach database '%q' as calls", run.path.c_str());
  // A batch's calls land all over the indexes of the call tables: their pages stay in
  // memory until the commit rather than spilling into the log and being read back.
  batch.ExecSQL("PRAGMA calls.cache_size=-65536");
  batch.ExecSQL("PRAGMA calls.synchronous=NORMAL");
  try {
    batch.ExecSQL("begin");
    batch.ExecSQL(
        "delete from calls.calls3 where ID in (select CallID from main.todel); "
        "delete from calls.calls where ID in (select CallID from main.todel); "
        "delete from calls.incoming where ID in (select CallID from main.todel); "
        "insert into calls.calls select * from main.calls; "
        "insert into calls.calls3 select * from main.calls3; "
        "insert into calls.incoming select * from main.incoming;");
    SQLQuery m(batch);
    m.SQLCompile("select RawID, ifnull(NewCallID, 'null'), IsIncoming, DriverName from main.map");
    Statement update(batch, "update calls.raw_calls set CallID=?1, DriverName=?2, IsIncoming=?3 where ID=?4");
    while (m.SQLNext()) {
      update.bind(1, m.SQLValue(1));
      const std::string driver = text(m, 3);
      sqlite3_bind_text(update.stmt, 2, driver.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(update.stmt, 3, text(m, 2) == "TRUE" ? 1 : 0);
      update.bind(4, m.SQLValue(0));
      update.step();
    }
    batch.ExecSQL("commit");
    batch.ExecSQL("detach database calls");
  } catch (...) {
    batch.ExecSQL_("rollback", nullptr, nullptr, 0);
    batch.ExecSQL_("detach database calls", nullptr, nullptr, 0);
    run.posted = 0;
    throw;
  }
  run.posted += batchPosted;
}

int reparseAll(Run& run, int32_t limit, int32_t offset, const char* where) {
  run.selection.Open(":memory:", 2);
  SQLDB::CopyTables(*run.database, run.selection, "'raw_calls'");
  run.selection.ExecSQLF("attach database '%q' as calls", run.path.c_str());
  // where is the caller's own SQL by design (a condition of the re-parse page).
  std::string select = std::string("insert into main.raw_calls select * from calls.raw_calls ") +
                       (where ? where : "") + " order by id limit " + smdr::formatInt(limit) + " offset " +
                       smdr::formatInt(offset);
  run.selection.ExecSQL(select.c_str());
  run.selection.ExecSQL(
      "create table c3s as select ID, PROP6, COMMENTS from calls.calls3 where ID in (select CallID from "
      "main.raw_calls); create index IX_C3SID on c3s(ID);");
  run.selection.ExecSQL("detach database calls");

  SQLQuery count(run.selection);
  count.SQLCompile("select count(*) from raw_calls");
  run.total = count.SQLNext() ? smdr::parseWhole(count.SQLValue(0)) : 0;
  count.Close();
  if (run.total <= 0) return 0;

  // While offset <= total: when total is a multiple of the batch size the last batch is
  // empty and commits nothing.
  for (long long at = 0; at <= run.total; at += run.batchSize) reparseBatch(run);
  return run.posted;
}

}  // namespace

int32_t ReparseStepSize() {
  try {
    return platform::GetProfileInt("Parser", "ReparseStepSize", 7500);
  } catch (...) {
    return 7500;
  }
}

int ReparseCalls(sqlw::SQLDB* database, int32_t limit, int32_t offset, const char* where,
                 ReparseCallback callback, ReparseContext* context) {
  if (!database || !database->IsOpened() || !callback || !context || !context->mainDBPath) return 0;
  try {
    RowPtr row(CreateRow());
    if (!row) return 0;
    Run run;
    run.database = database;
    run.path = *context->mainDBPath;
    run.batchSize = std::max<int32_t>(context->stepSize, 1);
    run.callback = callback;
    run.context = context;
    run.row = row.get();
    return reparseAll(run, limit, offset, where);
  } catch (...) {
    return 0;
  }
}
