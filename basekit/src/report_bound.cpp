// basekit/report_bound.cpp: the authorizer and views that bound a report connection.
#include <basekit/report_bound.h>

#include <basekit/hex_text.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace sqlw {

bool AccountCodesMasked(int privs) { return privs <= 1; }

std::string AccountCodeSql(const std::string& column, int privs) {
  return AccountCodesMasked(privs) ? "'****'" : column;
}

namespace {

// What bounds the rows of a table for a restricted session.
enum class Keep { Extensions, Departments, Nothing };

// A bounded table of a restricted session: the column its grant bounds, its account
// code columns, and the raw line that holds the code in clear.
struct BoundedTable {
  const char* name;
  Keep keep;
  const char* keepColumn;
  std::vector<const char*> codeColumns;
  const char* rawColumn;  // with the code of codeColumns[0] masked in it
  bool calls;             // a table of calls, large: the bound's plan matters
};
const std::vector<BoundedTable>& Bounded() {
  static const std::vector<BoundedTable> tables = {
      {"calls3", Keep::Extensions, "USER_EXT", {"ACCODE", "USER_ACCCODE"}, "RAW_DATA", true},
      {"calls", Keep::Extensions, "Ext", {"Code"}, "RawData", true},
      {"incoming", Keep::Extensions, "ext", {"code"}, "rawdata", true},
      {"raw_calls", Keep::Nothing, nullptr, {}, nullptr, false},
      {"users", Keep::Extensions, "Ext", {"AccCode"}, nullptr, false},
      {"departments", Keep::Departments, "ID", {}, nullptr, false},
      {"lines", Keep::Departments, "DeptID", {}, nullptr, false}};
  return tables;
}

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

// SipHash-2-4: a keyed digest, so that a masked code names its group and its owner
// without showing itself, and no text can work back to it.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
uint64_t SipHash(const uint64_t key[2], const std::string& text) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1, v1 = Rotl(v1, 13), v1 ^= v0, v0 = Rotl(v0, 32);
    v2 += v3, v3 = Rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotl(v1, 17), v1 ^= v2, v2 = Rotl(v2, 32);
  };
  const size_t n = text.size();
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(text[i + k]);
    v3 ^= m, round(), round(), v0 ^= m;
  }
  for (int k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
  v3 ^= last, round(), round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The masked form of a non-empty code: the reports' mask and a digest under a key of
// this process, the same in every connection of a report.
std::string MaskedCode(const std::string& code) {
  static const auto key = [] {
    std::array<uint64_t, 2> k{};
    sqlite3_randomness(sizeof k, k.data());
    return k;
  }();
  static const char kHex[] = "0123456789abcdef";
  uint64_t h = SipHash(key.data(), code);
  std::string out = AccountCodeSql("", 1);  // the quoted mask
  out = out.substr(1, out.size() - 2);
  for (int k = 0; k < 16; ++k, h >>= 4) out += kHex[h & 15];
  return out;
}

void MaskedCodeFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* v = sqlite3_value_text(argv[0]);
  if (!v || !*v) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const std::string masked = MaskedCode(reinterpret_cast<const char*>(v));
  sqlite3_result_text(ctx, masked.c_str(), static_cast<int>(masked.size()), SQLITE_TRANSIENT);
}

std::string Lowered(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string QuotedWith(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) out += c == quote ? std::string(2, c) : std::string(1, c);
  return out + quote;
}
std::string Quoted(const std::string& name) { return QuotedWith(name, '"'); }

struct BoundState : SQLDB::Extension {
  ~BoundState() override {
    if (db) sqlite3_set_authorizer(db, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
  ReportGrant grant;
  std::string secret;                 // part of the hidden views' names, fresh per connection
  std::set<std::string> viewSchemas;  // schemas the views were made for
  int trusted = 0;

  std::string HiddenView(const char* table) const { return "bound_" + secret + "_" + table; }
  // The function that masks codes in the views; its name is as hidden as the views'.
  std::string CodeFunction() const { return "bound_" + secret + "_code"; }
  bool MasksCodes() const { return grant.restricted && AccountCodesMasked(grant.privs); }

  // Whether the schema is a database file (not the connection's own memory or temp).
  bool FileBacked(const char* schema) const {
    if (!schema || !*schema || !std::strcmp(schema, "temp")) return false;
    const char* file = sqlite3_db_filename(db, schema);
    return file && *file;
  }

  // The schema in which SQLite finds a table named without one: temp, main, then the
  // attached ones in their order; null when none holds it (a CTE, a sub-select).
  const char* SchemaHolding(const char* table) const {
    for (int i = 1;; i = i == 1 ? 0 : i == 0 ? 2 : i + 1) {
      const char* schema = sqlite3_db_name(db, i);
      if (!schema) return nullptr;
      if (sqlite3_table_column_metadata(db, schema, table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
          SQLITE_OK)
        return schema;
    }
  }

  // SQLite names the schema of a column it reads; a table none of whose columns is
  // read (count(*), exists) comes with the schema as the text wrote it, often none.
  int Read(const char* table, const char* column, const char* schema, const char* view) const {
    const std::string name = Lowered(table);
    // SQLite's catalogue would name the hidden views. Making a table reads its row id there.
    if (name.rfind("sqlite_", 0) == 0) return Lowered(column) == "rowid" ? SQLITE_OK : SQLITE_DENY;
    if (name.rfind("pragma_", 0) == 0) return SQLITE_DENY;
    if (!FileBacked(schema ? schema : SchemaHolding(table))) return SQLITE_OK;  // the report's own tables, the views
    if (name == "pabx") return ReadablePbxColumns().count(Lowered(column)) ? SQLITE_OK : SQLITE_IGNORE;
    if (!ReadableTables().count(name)) return SQLITE_DENY;
    if (!grant.restricted) return SQLITE_OK;
    for (const BoundedTable& t : Bounded())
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
  return HexText(bytes, sizeof bytes);
}

// The first column of each row of sql (run by our own code, trusted).
std::vector<std::string> Column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    sqlite3_finalize(q);
    return out;
  }
  while (sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* v = sqlite3_column_text(q, 0);
    out.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
  }
  sqlite3_finalize(q);
  return out;
}

long long Count(sqlite3* db, const std::string& sql) {
  const std::vector<std::string> v = Column(db, sql);
  return v.empty() ? 0 : std::atoll(v[0].c_str());
}

// The grant's departments as an SQL list; anything but a list of ids reaches none.
std::string DepartmentList(const std::string& ids) {
  static const std::regex list("-?[0-9]{1,15}(,-?[0-9]{1,15})*");
  return std::regex_match(ids, list) ? ids : "NULL";
}

// Whether the grant reaches a large part of the calls. Through an index SQLite fetches
// each row of a listed extension on its own, which beats reading the whole table only
// while the list is a small part of it; beyond, the condition must not offer the index.
bool WideGrant(sqlite3* db, const std::string& schema, const std::string& extensions) {
  const std::string users = Quoted(schema) + ".users";
  const long long all = Count(db, "select count(*) from " + users + " where Ext<>''");
  const long long granted = Count(db, "select count(*) from " + users + " where Ext in (" + extensions + ")");
  return granted * 4 > all;
}

bool QueryOnly(sqlite3* db) {
  sqlite3_stmt* q = nullptr;
  bool on = false;
  if (sqlite3_prepare_v2(db, "pragma query_only", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    on = sqlite3_column_int(q, 0) != 0;
  sqlite3_finalize(q);
  return on;
}

// The select of a table's hidden view: its rows within the grant, codes masked for a
// level that sees them masked.
std::string BoundedSelect(sqlite3* db, const std::string& schema, const BoundedTable& t, const ReportGrant& grant,
                          const std::string& codeFunction, const std::string& departments, bool wide) {
  const std::string source = Quoted(schema) + "." + Quoted(t.name);
  const bool masked = AccountCodesMasked(grant.privs);
  // A wide grant reads its calls in one pass: "+column" is no index choice, in the
  // view's condition nor in a report's own condition on the column.
  const bool unindexed = wide && t.calls;
  std::string columns;
  for (const std::string& c : Column(db, "select name from pragma_table_info(" + QuotedWith(t.name, '\'') + ", " + QuotedWith(schema, '\'') + ")")) {
    const std::string q = Quoted(c);
    const std::string lower = Lowered(c.c_str());
    std::string value = q;
    for (const char* code : t.codeColumns)
      if (masked && lower == Lowered(code)) value = codeFunction + "(" + q + ")";
    if (masked && t.rawColumn && lower == Lowered(t.rawColumn)) {
      const std::string code = Quoted(t.codeColumns[0]);
      value = "case when ifnull(" + code + ", '')='' then " + q + " else replace(" + q + ", " + code + ", " +
              AccountCodeSql(code, grant.privs) + ") end";
    }
    if (unindexed && t.keepColumn && lower == Lowered(t.keepColumn)) value = "+" + q;
    columns += (columns.empty() ? "" : ", ") + value + " as " + q;
  }
  if (columns.empty()) columns = "*";
  // A read of the view that names no column of it (count(*)) reaches the table as a
  // read of no column, which the authorizer sees outside the view, unless the
  // condition reads a column; the row id (an INTEGER PRIMARY KEY) is none.
  const std::vector<std::string> plain = Column(
      db, "select name from pragma_table_info(" + QuotedWith(t.name, '\'') + ", " + QuotedWith(schema, '\'') +
              ") where pk=0 limit 1");
  const std::string touch = plain.empty() ? "" : " and (" + Quoted(plain[0]) + " is null or 1)";
  // No row: a condition that reads its column, which a constant would not.
  std::string keep = plain.empty() ? "0" : Quoted(plain[0]) + " is null and " + Quoted(plain[0]) + " is not null";
  if (t.keep == Keep::Extensions)
    keep = std::string(unindexed ? "+" : "") + Quoted(t.keepColumn) + " in (" + grant.extensions + ")";
  else if (t.keep == Keep::Departments)
    keep = Quoted(t.keepColumn) + " in (" + departments + ")";
  return "select " + columns + " from " + source + " where " + keep + touch;
}

}  // namespace

ReportGrant ReportGrantOf(const CMapStringToString& params) {
  ReportGrant grant;
  std::string privs;
  params.Lookup("_privs", privs);
  params.Lookup("_exts", grant.extensions);
  params.Lookup("_depts", grant.departments);
  grant.restricted = privs == "1";
  grant.privs = std::atoi(privs.c_str());
  return grant;
}

void BoundReportConnection(SQLDB& db, const char* dataSchema, const ReportGrant& grant) {
  BoundState* state = StateOf(db);
  if (!state) {
    auto made = std::make_unique<BoundState>();
    made->db = db.handle();
    made->grant = grant;
    if (made->grant.extensions.empty()) made->grant.extensions = "-1";
    made->secret = NewSecret();
    state = static_cast<BoundState*>(db.SetExtension(&kStateKey, std::move(made)));
    sqlite3_set_authorizer(db.handle(), Authorize, state);
  }
  const std::string schema = dataSchema ? dataSchema : "main";
  if (!state->grant.restricted || state->viewSchemas.count(schema)) return;
  // Two views per table: the one of the table's name, which the report's text finds
  // first, and a hidden one below it. The authorizer names the innermost view that
  // reads a table, and a text can give its own sub-selects any name it knows: the
  // hidden name is known to this connection alone.
  ++state->trusted;
  // A connection that only reads (query_only) makes its TEMP views all the same.
  const bool queryOnly = QueryOnly(db.handle());
  if (queryOnly) db.ExecSQL("pragma query_only=0");
  try {
    const ReportGrant& g = state->grant;
    const std::string departments = DepartmentList(g.departments);
    const bool wide = WideGrant(db.handle(), schema, g.extensions);
    if (state->MasksCodes())
      sqlite3_create_function(db.handle(), state->CodeFunction().c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                              nullptr, MaskedCodeFunction, nullptr, nullptr);
    for (const BoundedTable& t : Bounded()) {
      const std::string hidden = state->HiddenView(t.name);
      db.ExecSQL(("drop view if exists temp." + Quoted(hidden)).c_str());
      db.ExecSQL(("create temp view " + Quoted(hidden) + " as " + BoundedSelect(db.handle(), schema, t, g, state->CodeFunction(), departments, wide)).c_str());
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
  BoundReportConnection(db, "main", ReportGrantOf(params));
}

bool IsReportBounded(const SQLDB& db) { return StateOf(db) != nullptr; }

std::string BoundAccountCodes(const SQLDB& db, const std::string& list) {
  const BoundState* state = StateOf(db);
  if (!state || !state->MasksCodes()) return list;
  std::string out;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    const size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    item = a == std::string::npos ? "" : item.substr(a, b - a + 1);
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
      std::string text;
      for (size_t i = 1; i + 1 < item.size(); ++i) {
        text += item[i];
        if (item[i] == '\'' && item[i + 1] == '\'') ++i;
      }
      item = text;
    }
    if (!out.empty()) out += ",";
    // -1 stands for calls without a code.
    out += item == "-1" ? item : QuotedWith(MaskedCode(item), '\'');
    start = end + 1;
  }
  return out;
}

CReportBoundTrust::CReportBoundTrust(SQLDB& db) : state_(StateOf(db)) {
  if (state_) ++static_cast<BoundState*>(state_)->trusted;
}

CReportBoundTrust::~CReportBoundTrust() {
  if (state_) --static_cast<BoundState*>(state_)->trusted;
}

}  // namespace sqlw
