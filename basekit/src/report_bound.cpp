// basekit/report_bound.cpp: the authorizer and views that bound a report connection.
#include <basekit/report_bound.h>
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace sqlw {

namespace {

// A bounded table of a restricted session and the condition that keeps its rows.
struct BoundedTable {
  const char* name;
  const char* extColumn;  // null: no row is seen
};
constexpr BoundedTable kBounded[] = {
    {"calls3", "USER_EXT"}, {"calls", "Ext"}, {"incoming", "ext"}, {"raw_calls", nullptr}, {"users", "Ext"}};

// Tables of the database file that reports read; anything else there is refused.
const std::set<std::string>& ReadableTables() {
  static const std::set<std::string> tables = {
      "calls3", "calls", "incoming", "raw_calls", "users", "departments", "regions3",
      "regions3_codes", "regiontype3", "whitelist", "callcats", "optypes", "operators", "oper3", "oper3_props",
      "oper3propslookup", "lines", "operlines", "rtemp3", "rtemp3_props", "rtemp3propslookup", "rtemp3_order",
      "rtemp3types", "countries", "cities", "rates", "holidays", "other"};
  return tables;
}
// The PBX table holds port settings; a report only names the PBX.
const std::set<std::string>& ReadablePbxColumns() {
  static const std::set<std::string> columns = {"pbxid", "pbxname", "isdeleted", ""};
  return columns;
}

std::string Lowered(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct BoundState : SQLDB::Extension {
  ~BoundState() override {
    if (db) sqlite3_set_authorizer(db, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
  bool restricted = false;
  std::string extensions;
  std::string secret;                 // part of the hidden views' names, fresh per connection
  std::set<std::string> viewSchemas;  // schemas the views were made for
  int trusted = 0;

  std::string HiddenView(const char* table) const { return "bound_" + secret + "_" + table; }

  // Whether the schema is a database file (not the connection's own memory or temp).
  bool FileBacked(const char* schema) const {
    if (!schema || !std::strcmp(schema, "temp")) return false;
    const char* file = sqlite3_db_filename(db, schema);
    return file && *file;
  }

  int Read(const char* table, const char* column, const char* schema, const char* view) const {
    const std::string name = Lowered(table);
    // SQLite's catalogue would name the hidden views. Making a table reads its row id there.
    if (name.rfind("sqlite_", 0) == 0) return Lowered(column) == "rowid" ? SQLITE_OK : SQLITE_DENY;
    if (name.rfind("pragma_", 0) == 0) return SQLITE_DENY;
    if (!FileBacked(schema)) return SQLITE_OK;  // the report's own tables and the views
    if (name == "pabx") return ReadablePbxColumns().count(Lowered(column)) ? SQLITE_OK : SQLITE_IGNORE;
    if (!ReadableTables().count(name)) return SQLITE_DENY;
    if (!restricted) return SQLITE_OK;
    for (const BoundedTable& t : kBounded)
      if (name == t.name) return view && Lowered(view) == Lowered(HiddenView(t.name).c_str()) ? SQLITE_OK : SQLITE_DENY;
    return SQLITE_OK;
  }

  int Check(int action, const char* a1, const char* a2, const char* schema, const char* view) const {
    if (trusted) return SQLITE_OK;
    switch (action) {
      case SQLITE_SELECT:
      case SQLITE_FUNCTION:
      case SQLITE_RECURSIVE:
      case SQLITE_DETACH:  // gives nothing
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
        return SQLITE_OK;
      case SQLITE_READ:
        return Read(a1, a2, schema, view);
      // The report's own tables in memory or temp.
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_INDEX:
      case SQLITE_DROP_TABLE:
      case SQLITE_DROP_INDEX:
      case SQLITE_INSERT:
      case SQLITE_UPDATE:
      case SQLITE_DELETE:
      case SQLITE_ALTER_TABLE:
      case SQLITE_REINDEX:  // asked when an index is made
        return FileBacked(schema) ? SQLITE_DENY : SQLITE_OK;
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_CREATE_TEMP_INDEX:
      case SQLITE_DROP_TEMP_TABLE:
      case SQLITE_DROP_TEMP_INDEX:
        return SQLITE_OK;
      default:  // attach, views, triggers, pragmas, virtual tables, analyze, ...
        return SQLITE_DENY;
    }
  }
};

int Authorize(void* state, int action, const char* a1, const char* a2, const char* schema, const char* view) {
  return static_cast<const BoundState*>(state)->Check(action, a1, a2, schema, view);
}

const char kStateKey = 0;

BoundState* StateOf(const SQLDB& db) { return static_cast<BoundState*>(db.GetExtension(&kStateKey)); }

std::string NewSecret() {
  unsigned char bytes[16];
  sqlite3_randomness(sizeof bytes, bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool QueryOnly(sqlite3* db) {
  sqlite3_stmt* q = nullptr;
  bool on = false;
  if (sqlite3_prepare_v2(db, "pragma query_only", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    on = sqlite3_column_int(q, 0) != 0;
  sqlite3_finalize(q);
  return on;
}

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

void BoundReportConnection(SQLDB& db, const char* dataSchema, bool restricted, const std::string& extensions) {
  BoundState* state = StateOf(db);
  if (!state) {
    auto made = std::make_unique<BoundState>();
    made->db = db.handle();
    made->restricted = restricted;
    made->extensions = extensions.empty() ? "-1" : extensions;
    made->secret = NewSecret();
    state = static_cast<BoundState*>(db.SetExtension(&kStateKey, std::move(made)));
    sqlite3_set_authorizer(db.handle(), Authorize, state);
  }
  const std::string schema = dataSchema ? dataSchema : "main";
  if (!state->restricted || state->viewSchemas.count(schema)) return;
  // Two views per table: the one of the table's name, which the report's text finds
  // first, and a hidden one below it. The authorizer names the innermost view that
  // reads a table, and a text can give its own sub-selects any name it knows: the
  // hidden name is known to this connection alone.
  ++state->trusted;
  // A connection that only reads (query_only) makes its TEMP views all the same.
  const bool queryOnly = QueryOnly(db.handle());
  if (queryOnly) db.ExecSQL("pragma query_only=0");
  try {
    for (const BoundedTable& t : kBounded) {
      const std::string hidden = state->HiddenView(t.name);
      const std::string keep =
          t.extColumn ? std::string(t.extColumn) + " in (" + state->extensions + ")" : std::string("0");
      const std::string source = Quoted(schema) + "." + Quoted(t.name);
      db.ExecSQL(("drop view if exists temp." + Quoted(hidden)).c_str());
      db.ExecSQL(("create temp view " + Quoted(hidden) + " as select * from " + source + " where " + keep).c_str());
      db.ExecSQL(("create temp view if not exists " + Quoted(t.name) + " as select * from temp." + Quoted(hidden)).c_str());
    }
  } catch (...) {
    if (queryOnly) sqlite3_exec(db.handle(), "pragma query_only=1", nullptr, nullptr, nullptr);
    --state->trusted;
    throw;
  }
  if (queryOnly) db.ExecSQL("pragma query_only=1");
  --state->trusted;
  state->viewSchemas.insert(schema);
}

void BoundReportToSession(SQLDB& db, const CMapStringToString& params) {
  std::string privs, exts;
  params.Lookup("_privs", privs);
  params.Lookup("_exts", exts);
  BoundReportConnection(db, "main", privs == "1", exts);
}

bool IsReportBounded(const SQLDB& db) { return StateOf(db) != nullptr; }

CReportBoundTrust::CReportBoundTrust(SQLDB& db) : state_(StateOf(db)) {
  if (state_) ++static_cast<BoundState*>(state_)->trusted;
}

CReportBoundTrust::~CReportBoundTrust() {
  if (state_) --static_cast<BoundState*>(state_)->trusted;
}

}  // namespace sqlw
