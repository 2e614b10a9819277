// maint/sysinfo.cpp: building the system-information database.
#include "maint/sysinfo.h"

#include <platform/profile.h>
#include <platform/whole_file.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/rodi_app.h"
#include "app/utils.h"
#include "maint/maint_paths.h"

namespace {

constexpr size_t kHugePiece = 65536;
constexpr size_t kSmallPiece = 32768;
constexpr int kErrorMax = 256;
constexpr int kRawCallsKept = 10000;

// A file that could not be read; the text says which and why.
struct CFileError {
  std::string text;
};

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Stmt Prepare(sqlw::SQLDB& db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw sqlw::CSQLError(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
  }
  return Stmt(stmt);
}

// Runs a prepared statement once and resets it for the next values.
void Step(sqlw::SQLDB& db, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) throw sqlw::CSQLError(rc, sqlite3_errmsg(db.handle()));
}

// Log data is text as it was written, NUL bytes and all: bound with its length.
void BindText(sqlite3_stmt* stmt, int index, const char* data, size_t size) {
  sqlite3_bind_text(stmt, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

FILE* OpenForReading(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw CFileError{"Unable to open " + path + ": " + std::strerror(errno)};
  return file;
}

void StoreHugeFile(sqlw::SQLDB& db, const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(OpenForReading(path), std::fclose);
  Stmt insert = Prepare(db, "insert into sysInfoFilesHuge(path, data, parent) values(?, ?, ?)");
  BindText(insert.get(), 1, path.data(), path.size());
  BindText(insert.get(), 2, "", 0);
  sqlite3_bind_int64(insert.get(), 3, -1);
  Step(db, insert.get());
  sqlite3_int64 parent = sqlite3_last_insert_rowid(db.handle());
  std::vector<char> piece(kHugePiece);
  size_t n;
  while ((n = std::fread(piece.data(), 1, piece.size(), file.get())) > 0) {
    BindText(insert.get(), 1, "", 0);
    BindText(insert.get(), 2, piece.data(), n);
    sqlite3_bind_int64(insert.get(), 3, parent);
    Step(db, insert.get());
    parent = sqlite3_last_insert_rowid(db.handle());
  }
  if (std::ferror(file.get())) throw CFileError{"Unable to read " + path + ": " + std::strerror(errno)};
}

void StoreSmallFile(sqlw::SQLDB& db, const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(OpenForReading(path), std::fclose);
  Stmt insert = Prepare(db, "insert into sysInfoFiles(path, data) values(?, '')");
  BindText(insert.get(), 1, path.data(), path.size());
  Step(db, insert.get());
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db.handle());
  Stmt append = Prepare(db, "update sysInfoFiles set data = data || ? where ID = ?");
  std::vector<char> piece(kSmallPiece);
  size_t n;
  while ((n = std::fread(piece.data(), 1, piece.size(), file.get())) > 0) {
    BindText(append.get(), 1, piece.data(), n);
    sqlite3_bind_int64(append.get(), 2, id);
    Step(db, append.get());
  }
  if (std::ferror(file.get())) throw CFileError{"Unable to read " + path + ": " + std::strerror(errno)};
}

void StoreForm(sqlw::SQLDB& db, const CMapStringToString* form) {
  db.ExecSQL("create table sysInfoRequest(name, data)");
  if (!form) return;
  Stmt insert = Prepare(db, "insert into sysInfoRequest(name, data) values(?, ?)");
  for (const auto& [name, value] : *form) {
    BindText(insert.get(), 1, name.data(), name.size());
    BindText(insert.get(), 2, value.data(), value.size());
    Step(db, insert.get());
  }
}

void CopyMainTables(sqlw::SQLDB& db) {
  db.ExecSQL("insert into sysInfoSchema select sql from sqlite_master where sql not null");
  db.ExecSQLF("create table _raw_calls as select * from calls.raw_calls order by ID desc limit %d", kRawCallsKept);
  for (const char* table : {"pabx", "system", "logins", "ver3"})
    db.ExecSQLF("create table _%s as select * from calls.%s", table, table);
  db.ExecSQL("insert into sysInfoSchema select sql from sqlite_master where sql not null");
}

void StoreDump(sqlw::SQLDB& db, const SysInfoRequest& request) {
  if (!request.mainDB || request.scratchFolder.empty()) throw CFileError{"No database to dump"};
  const std::string script = maint::ScratchFile(request.scratchFolder, "sysinfo", ".sql");
  const std::string output = maint::ScratchFile(request.scratchFolder, "sysinfo", ".dump");
  struct Cleanup {
    const std::string &a, &b;
    ~Cleanup() {
      std::remove(a.c_str());
      std::remove(b.c_str());
    }
  } cleanup{script, output};
  std::string why;
  if (!platform::WriteWholeFile(script, ".dump\n", 6, &why)) throw CFileError{"Unable to write " + why};
  char error[kErrorMax] = {};
  if (!request.mainDB->RunScript(script.c_str(), output.c_str(), error, sizeof error)) throw sqlw::CSQLError(0, error);
  StoreHugeFile(db, output);
}

// Removes the scratch database and what SQLite kept beside it.
void RemoveDatabase(const std::string& path) {
  for (const char* journal : {"", "-journal", "-wal", "-shm"}) std::remove((path + journal).c_str());
}

// The collection itself; false with the cause in message.
bool Collect(const SysInfoRequest& request, std::string& message) {
  CLogSuspender suspended;
  sqlw::SQLDB db;
  // Built under a scratch name: a file of the target's own name is not the
  // collection's, and only the whole compressed collection takes its name.
  std::string building;
  try {
    if (request.scratchFolder.empty()) throw CFileError{"No scratch folder in the backup folder."};
    building = maint::ScratchFile(request.scratchFolder, "sysinfo", ".db");
    db.Open(building.c_str(), 4);
    bool attached = false;
    db.ExecSQL("begin");
    try {
      db.ExecSQL("create table sysInfoFiles(ID INTEGER PRIMARY KEY, path, data); create table sysInfoSchema(sql)");
      db.ExecSQL("create table sysInfoFilesHuge(ID INTEGER PRIMARY KEY, path, data, parent)");
      for (const char* key : {"LogPath", "SMDRLogPath"}) {
        std::string path = platform::GetProfileString("Current_Session", key);
        if (!path.empty()) StoreHugeFile(db, path);
      }
      StoreSmallFile(db, platform::GetProfilePath());
      StoreForm(db, request.form);
      if (request.mode == 0) {
        db.ExecSQLF("attach database '%q' as calls", request.mainDBPath.c_str());
        attached = true;
        CopyMainTables(db);
      } else if (request.mode == 1) {
        StoreDump(db, request);
      }
      db.ExecSQL("commit");
    } catch (...) {
      sqlite3_exec(db.handle(), "rollback", nullptr, nullptr, nullptr);
      if (attached) sqlite3_exec(db.handle(), "detach database calls", nullptr, nullptr, nullptr);
      throw;
    }
    // An attached database cannot be detached inside the transaction that read it.
    if (attached) db.ExecSQL("detach database calls");
    db.Close();
    std::string why;
    const bool archived = gzip_file_to(building, request.target + ".gz", "wb9", &why);
    RemoveDatabase(building);
    if (!archived) throw CFileError{"system inormation archiving failed: " + why};
    return true;
  } catch (sqlw::CSQLError& e) {
    message = e.getDescription();
    if (e.getType() == sqlw::CSQLError::SQLITE_REPORTED && e.getSQL()[0]) message += std::string(" in ") + e.getSQL();
  } catch (CFileError& e) {
    message = e.text;
  } catch (std::exception& e) {
    message = e.what();
  }
  // Half a collection is nobody's use, and it holds the logs and the profile.
  if (db.IsOpened()) db.Close();
  if (!building.empty()) RemoveDatabase(building);
  return false;
}

}  // namespace

bool CollectSysInfo(const SysInfoRequest& request, std::string* why) {
  // Logged once the logs are no longer suspended.
  std::string message;
  if (Collect(request, message)) return true;
  LogMain("Error collecting system information: %s", message.c_str());
  if (why) *why = message;
  return false;
}
