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
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// The call tables, in the order the swap writes them.
const char* const kCallTables[] = {"calls", "calls3", "incoming"};

// Whether two values would be stored as the same bytes.
bool sameValue(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL:
      return true;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: {
      const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: {
      const void* x = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
      const int size = sqlite3_value_bytes(a);
      const void* y = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
      return size == sqlite3_value_bytes(b) && (size == 0 || std::memcmp(x, y, static_cast<size_t>(size)) == 0);
    }
  }
}

// Writes the new calls of a batch over the old calls they replace, where both have the
// same id in the same table: only the columns that differ are set, so the indexes of
// the columns that stay (most of them) are left alone. The row is the one delete and
// insert would store. Statements are kept per table and set of columns for the run.
class CallsInPlace {
public:
  explicit CallsInPlace(SQLDB& batch) : batch_(batch) {
    for (const char* table : kCallTables) {
      // The columns pair up only while the main database has the tables the batch copied.
      std::vector<std::string> declared[2];  // name and type, in the batch and in the main database
      for (int i : {0, 1}) {
        SQLQuery q(batch);
        q.SQLCompileF("pragma %s.table_info(%s)", i ? "calls" : "main", table);
        while (q.SQLNext()) {
          declared[i].push_back(text(q, 1) + '\0' + text(q, 2));
          if (!i) columns_[table].push_back(text(q, 1));
        }
      }
      same_ = same_ && declared[0] == declared[1];
    }
  }

  // The pairs (new row in the batch, old row in the main database) of each table.
  // False when a new call would be written over an old one that another new call of
  // the batch takes as well: then every old call goes and every new one comes, as the
  // unique id of the main database decides.
  bool pair() {
    if (!same_) return false;
    batch_.ExecSQL("delete from main.inplace");
    for (const char* table : kCallTables)
      batch_.ExecSQLF(
          "insert into main.inplace select '%s', n.rowid, o.rowid from main.%s n join calls.%s o on o.ID = n.ID "
          "where o.ID in (select CallID from main.todel)",
          table, table, table);
    SQLQuery twice(batch_);
    twice.SQLCompile("select 1 from main.inplace group by tbl, orow having count(*) > 1");
    if (!twice.SQLNext()) return true;
    twice.Close();
    batch_.ExecSQL("delete from main.inplace");
    return false;
  }

  void write(const char* table) {
    const std::vector<std::string>& names = columns_[table];
    const int n = static_cast<int>(names.size());
    // In this order: the old table is looked into, never read through. Each pair writes
    // a row of its own: their order does not matter.
    const std::string t = table;
    Statement pairs(batch_, ("select i.orow, n.*, o.* from main.inplace i cross join main." + t +
                             " n on n.rowid = i.nrow cross join calls." + t + " o on o.rowid = i.orow where i.tbl = '" +
                             t + "'")
                                .c_str());
    // One byte per column, 1 where the new call differs: the key of its update.
    std::string changed(static_cast<size_t>(n), '\0');
    int rc;
    while ((rc = sqlite3_step(pairs.stmt)) == SQLITE_ROW) {
      bool any = false;
      for (int c = 0; c < n; ++c) {
        changed[static_cast<size_t>(c)] =
            !sameValue(sqlite3_column_value(pairs.stmt, 1 + c), sqlite3_column_value(pairs.stmt, 1 + n + c));
        any = any || changed[static_cast<size_t>(c)];
      }
      if (!any) continue;
      Statement& update = updateOf(table, changed);
      int index = 0;
      for (int c = 0; c < n; ++c)
        if (changed[static_cast<size_t>(c)]) sqlite3_bind_value(update.stmt, ++index, sqlite3_column_value(pairs.stmt, 1 + c));
      sqlite3_bind_int64(update.stmt, ++index, sqlite3_column_int64(pairs.stmt, 0));
      update.step();
    }
    sqlite3_reset(pairs.stmt);
    if (rc != SQLITE_DONE) throw sqlw::CSQLError(rc, sqlite3_errmsg(batch_.handle()));
  }

private:
  Statement& updateOf(const char* table, const std::string& changed) {
    auto& slot = updates_[{table, changed}];
    if (!slot) {
      const std::vector<std::string>& names = columns_[table];
      std::string sql = std::string("update calls.") + table + " set ";
      int index = 0;
      for (size_t c = 0; c < names.size(); ++c) {
        if (!changed[c]) continue;
        if (index) sql += ", ";
        sql += '"';
        for (char ch : names[c]) sql += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        sql += "\"=?" + std::to_string(++index);
      }
      sql += " where rowid=?" + std::to_string(++index);
      slot = std::make_unique<Statement>(batch_, sql.c_str());
    }
    return *slot;
  }

  SQLDB& batch_;
  std::map<std::string, std::vector<std::string>> columns_;  // names, by table
  bool same_ = true;
  std::map<std::pair<const char*, std::string>, std::unique_ptr<Statement>> updates_;
};

void reparseBatch(Run& run) {
  SQLDB batch;
  batch.SetNoMutex(true);  // this thread's alone
  batch.Open(":memory:", 2);
  SQLDB::CopyTables(*run.database, batch, "'calls', 'calls3', 'incoming'");
  batch.ExecSQL(
      "create table map(RawID, NewCallID, IsIncoming, DriverName); "
      "create table todel(CallID); "
      "create table inplace(tbl, nrow, orow);");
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
    // Triggers on the call tables would see updates instead of deletes and inserts.
    SQLQuery triggers(batch);
    triggers.SQLCompile(
        "select 1 from calls.sqlite_master where type = 'trigger' and lower(tbl_name) in ('calls', 'calls3', "
        "'incoming')");
    const bool triggered = triggers.SQLNext();
    triggers.Close();
    CallsInPlace inPlace(batch);
    if (!triggered && inPlace.pair()) {
      for (const char* table : kCallTables) inPlace.write(table);
    }
    // Old calls not written over go, new calls not written over come.
    for (const char* table : {"calls3", "calls", "incoming"})
      batch.ExecSQLF(
          "delete from calls.%s where ID in (select CallID from main.todel) and rowid not in (select orow from "
          "main.inplace where tbl = '%s')",
          table, table);
    for (const char* table : kCallTables)
      batch.ExecSQLF(
          "insert into calls.%s select * from main.%s where rowid not in (select nrow from main.inplace where tbl = "
          "'%s')",
          table, table, table);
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
  run.selection.SetNoMutex(true);  // this thread's alone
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
