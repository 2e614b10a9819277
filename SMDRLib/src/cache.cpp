// The rating cache: built from the main database on demand, dropped by initCache.
#include "cache.h"

#include <smdr/rating.h>

#include "textnum.h"

#include <platform/profile.h>

#include <exception>
#include <string>

namespace smdr {
namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kMaxError = 1024;

// Ids, kinds, levels and lengths are declared INTEGER so that they compare as numbers
// (as the typeless columns of SQLite 2.8 did) and a bound text such as '12' matches
// them; codes stay TEXT so that leading zeros are kept. The rest takes what the main
// database stores.
const char* const kCreateOperProps =
    "create table coper3_props(ID INTEGER, OperID INTEGER, PropID INTEGER, ParentID INTEGER, Name, "
    "Description, DispValue, InnerValue, Level INTEGER, path, Prop1, Prop2, Prop3, Prop4, Prop5, "
    "TelCode TEXT, FullCode TEXT, FullCodeLen INTEGER)";
const char* const kCreateRegions =
    "create table cregions3(ID INTEGER, Name, TelCode TEXT, Type INTEGER, ParentID INTEGER, "
    "CountID INTEGER, Path, FullCode TEXT, FullCodeLen INTEGER, Level INTEGER, DispPath)";

std::string inList(int count, int firstParam) {
  std::string sql = "in(";
  for (int i = 0; i < count; ++i) sql.append("?").append(formatInt(firstParam + i)).append(",");
  return sql + "'')";
}

std::string lookupSql(Lookup which) {
  const RatingState& s = state();
  switch (which) {
    case Lookup::UserByExt:
      return "select ID, Name, DeptID, AccCode, Ext, DeptName from cusers where AltExt=?1";
    case Lookup::UserByAccCode:
      return "select Name from cusers where AccCode=?1";
    case Lookup::Candidates:
      // fullcodelen is read too: the last sort key is settled in code (see rating.cpp).
      return "select id, parentid, propid, innervalue, fullcode, level, path, prop1, prop2, prop3, "
             "operid, dispvalue, fullcodelen from coper3_props where fullcode " +
             inList(s.longestOperCode, 1) + " order by fullcodelen desc, level desc, propid desc, prop3";
    case Lookup::Holiday:
      // "select 1": the holiday table need not have an id column to be found.
      return "select 1 from cholidays where Year=?1 and Month=?2 and Day=?3";
    case Lookup::Region:
    case Lookup::RegionInCountry: {
      std::string sql = "select id, fullcode, path, countid, parentid, name, level from cregions3 where fullcode " +
                        inList(s.longestRegionCode, 1) +
                        " and ((not (telcode is null) and telcode <>'') or (level>1)) ";
      if (which == Lookup::RegionInCountry) sql += " and CountID=?" + formatInt(s.longestRegionCode + 1);
      return sql + " order by fullcodelen desc, level desc";
    }
    case Lookup::RegionName:
      return "select Name from cregions3 where ID=?1";
    case Lookup::Count_:
      break;
  }
  return {};
}

[[noreturn]] void throwCacheError(sqlite3* db, int rc) {
  throw sqlw::CSQLError(rc, db ? sqlite3_errmsg(db) : "No database assigned.");
}

int maxLength(sqlw::SQLDB& db, const char* sql) {
  sqlw::SQLQuery q(db);
  q.SQLCompile(sql);
  if (!q.SQLNext()) return 0;
  const char* v = q.SQLValue(0);
  return v ? static_cast<int>(parseWhole(v)) : 0;  // a null maximum: empty table
}

}  // namespace

RatingState::~RatingState() {
  for (auto*& st : stmts) {
    sqlite3_finalize(st);
    st = nullptr;
  }
}

RatingState& state() {
  static RatingState s;
  return s;
}

bool cacheOpen() { return state().cache.IsOpened(); }

void closeCache() {
  RatingState& s = state();
  ++s.generation;
  for (auto*& st : s.stmts) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  s.cache.Close();
}

bool buildCache() {
  RatingState& s = state();
  try {
    closeCache();
    s.cache.Open(":memory:", 2);
    s.cache.ExecSQLF("attach database '%q' as prim", s.mainPath.c_str());
    s.cache.ExecSQL("begin");
    s.cache.ExecSQL(kCreateOperProps);
    s.cache.ExecSQL("insert into coper3_props select * from prim.oper3_props");
    s.cache.ExecSQL("create index IX_COPER3_PROPS_FULLCODE on coper3_props(FullCode)");
    s.cache.ExecSQL(kCreateRegions);
    s.cache.ExecSQL("insert into cregions3 select * from prim.regions3");
    s.cache.ExecSQL("create index IX_CREGIONS3_ID on cregions3(ID)");
    s.cache.ExecSQL("create index IX_CREGIONS3_FILTER on cregions3(FullCode, TelCode, Level, CountID)");
    s.cache.ExecSQL("create table cholidays as select * from prim.holidays");
    s.cache.ExecSQL("create unique index UQ_CHOLIDAYS_DATE on cholidays(Day, Month, Year)");
    s.cache.ExecSQL("commit");
    s.cache.ExecSQL(
        "create table cusers as select u.*, d.Name as DeptName from users u left join departments d "
        "on(u.DeptID = d.ID)");
    s.cache.ExecSQL("create index IX_CUSERS_ALTEXT on cusers(AltExt)");
    s.cache.ExecSQL("detach database prim");
    s.longestOperCode = maxLength(s.cache, "select max(FullCodeLen) from coper3_props");
    s.longestRegionCode = maxLength(s.cache, "select max(FullCodeLen) from cregions3");
    std::string percent = platform::GetProfileString("Parser", "CallSurcharge", "0");
    s.surcharge = 1.0 + 0.01 * parseDecimal(percent.c_str());
    s.lastError.clear();
    return true;
  } catch (const sqlw::CSQLError& e) {
    s.lastError = e.getDescription();
    if (s.lastError.size() > kMaxError) s.lastError.resize(kMaxError);
  } catch (...) {
  }
  closeCache();
  return false;
}

// ---------------------------------------------------------------- lookups

CacheQuery::CacheQuery(Lookup which) : stmt_(nullptr), generation_(state().generation) {
  RatingState& s = state();
  if (!s.cache.IsOpened()) throw sqlw::CSQLError(0, "No database assigned.");
  sqlite3_stmt*& slot = s.stmts[static_cast<int>(which)];
  if (!slot) {
    std::string sql = lookupSql(which);
    int rc = sqlite3_prepare_v2(s.cache.handle(), sql.c_str(), -1, &slot, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(slot);
      slot = nullptr;
      throwCacheError(s.cache.handle(), rc);
    }
  }
  stmt_ = slot;
}

CacheQuery::~CacheQuery() {
  if (state().generation != generation_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void CacheQuery::bind(int index, const std::string& text) {
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throwCacheError(sqlite3_db_handle(stmt_), rc);
}

bool CacheQuery::next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throwCacheError(sqlite3_db_handle(stmt_), rc);
}

const char* CacheQuery::text(int column) const {
  const unsigned char* v = sqlite3_column_text(stmt_, column);
  return v ? reinterpret_cast<const char*>(v) : "null";
}

bool CacheQuery::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace smdr

// ---------------------------------------------------------------- exports

extern "C" int initCache(const char* path) {
  smdr::RatingState& s = smdr::state();
  try {
    s.mainPath = path ? path : "";
    if (s.mainPath.size() > smdr::kMaxPath) s.mainPath.resize(smdr::kMaxPath);
  } catch (...) {
    s.mainPath.clear();
  }
  smdr::closeCache();
  return 1;
}

const char* getLastCacheError() { return smdr::state().lastError.c_str(); }
