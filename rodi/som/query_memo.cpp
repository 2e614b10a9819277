// som/query_memo.cpp: the kept values and the stamp that says when they hold.
#include "som/query_memo.h"

#include <sqlite3.h>

#include <memory>
#include <unordered_map>

namespace querymemo {

namespace {

// Values kept per connection; a full memo starts again empty.
constexpr size_t kMaxValues = 256;

// What the connection sees of the database: when any part differs, values kept
// before may be stale.
struct Stamp {
  int64_t data = -1;
  int64_t schema = -1;
  int64_t changes = -1;
  bool operator==(const Stamp&) const = default;
};

// The connection's last error, for the statement sql.
sqlw::CSQLError LastError(sqlw::SQLDB& db, const char* sql) {
  const int code = sqlite3_errcode(db.handle());
  return sqlw::CSQLError(&db, code, sqlite3_mprintf("%s", sqlite3_errmsg(db.handle())), sql);
}

class Memo final : public sqlw::SQLDB::Extension {
public:
  ~Memo() override { sqlite3_finalize(stamp_); }

  // Empties the memo when the database may have changed since the last look. False
  // while the connection has temporary tables or views of its own: what it does to
  // them shows in no stamp.
  bool Check(sqlw::SQLDB& conn) {
    sqlite3* db = conn.handle();
    static constexpr char kStamp[] =
        "select data_version, schema_version, (select count(*) from temp.sqlite_master) "
        "from pragma_data_version, pragma_schema_version";
    if (!stamp_ && sqlite3_prepare_v3(db, kStamp, -1, SQLITE_PREPARE_PERSISTENT, &stamp_, nullptr) != SQLITE_OK)
      throw LastError(conn, kStamp);
    if (sqlite3_step(stamp_) != SQLITE_ROW) {
      sqlw::CSQLError error = LastError(conn, kStamp);
      sqlite3_reset(stamp_);
      throw error;
    }
    Stamp now;
    now.data = sqlite3_column_int64(stamp_, 0);
    now.schema = sqlite3_column_int64(stamp_, 1);
    const bool temporary = sqlite3_column_int64(stamp_, 2) != 0;
    sqlite3_reset(stamp_);
    now.changes = sqlite3_total_changes64(db);
    if (temporary) now = Stamp();
    if (now != seen_) {
      values_.clear();
      seen_ = now;
    }
    return !temporary;
  }
  const std::string* Find(const std::string& sql) const {
    auto it = values_.find(sql);
    return it == values_.end() ? nullptr : &it->second;
  }
  void Keep(const std::string& sql, const std::string& value) {
    if (values_.size() >= kMaxValues) values_.clear();
    values_.emplace(sql, value);
  }

private:
  sqlite3_stmt* stamp_ = nullptr;
  Stamp seen_;
  std::unordered_map<std::string, std::string> values_;
};

// Runs the first statement of sql; readOnly tells whether it may be kept.
std::string Run(sqlw::SQLDB& db, const std::string& sql, bool& readOnly) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    throw LastError(db, sql.c_str());
  readOnly = stmt == nullptr || sqlite3_stmt_readonly(stmt);
  std::string value;
  int rc = stmt ? sqlite3_step(stmt) : SQLITE_DONE;
  if (rc == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt, 0))
      value.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    rc = SQLITE_DONE;
  }
  if (rc != SQLITE_DONE) {
    sqlw::CSQLError error = LastError(db, sql.c_str());
    sqlite3_finalize(stmt);
    throw error;
  }
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace

std::string Value(sqlw::SQLDB& db, const std::string& sql) {
  sqlite3* handle = db.handle();
  if (!handle) throw sqlw::CSQLError(0, "No database assigned.");
  static const char kKey = 0;
  auto* memo = static_cast<Memo*>(db.GetExtension(&kKey));
  if (!memo) memo = static_cast<Memo*>(db.SetExtension(&kKey, std::make_unique<Memo>()));
  // What a connection reads while its own changes may yet be rolled back is never
  // kept; nor what it reads with other databases attached, whose commits the stamp
  // does not see, or with temporary objects.
  const bool keep =
      sqlite3_txn_state(handle, nullptr) != SQLITE_TXN_WRITE && !sqlite3_db_name(handle, 2) && memo->Check(db);
  if (keep) {
    if (const std::string* kept = memo->Find(sql)) return *kept;
  }
  bool readOnly = false;
  std::string value = Run(db, sql, readOnly);
  if (keep && readOnly) memo->Keep(sql, value);
  return value;
}

}  // namespace querymemo
