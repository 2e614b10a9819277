// basekit/report_bound.cpp: the authorizer and views that bound a report connection.
#include <basekit/report_bound.h>

#include <basekit/hex_text.h>
#include <basekit/keyed_digest.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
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
  // A small table that reports join to each call: a TEMP copy of its rows within the
  // grant, made once, costs nothing per joined row, where a view tests the grant at each.
  bool copied;
};
const std::vector<BoundedTable>& Bounded() {
  static const std::vector<BoundedTable> tables = {
      {"calls3", Keep::Extensions, "USER_EXT", {"ACCODE", "USER_ACCCODE"}, "RAW_DATA", true, false},
      {"calls", Keep::Extensions, "Ext", {"Code"}, "RawData", true, false},
      {"incoming", Keep::Extensions, "ext", {"code"}, "rawdata", true, false},
      {"raw_calls", Keep::Nothing, nullptr, {}, nullptr, false, false},
      {"users", Keep::Extensions, "Ext", {"AccCode"}, nullptr, false, true},
      {"departments", Keep::Departments, "ID", {}, nullptr, false, true},
      {"lines", Keep::Departments, "DeptID", {}, nullptr, false, true}};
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

// The masked form of a non-empty code: the reports' mask and a keyed digest of this
// process, the same in every connection of a report, so that a masked code names its
// group and its owner without showing itself, and no text can work back to it.
std::string MaskedCode(const std::string& code) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t h = ProcessDigest(code);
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

// The items of an SQL list of quoted or bare values ("'101', 102"), unquoted.
std::vector<std::string> ListItems(const std::string& list) {
  std::vector<std::string> items;
  for (size_t i = 0; i <= list.size();) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
    std::string item;
    if (i < list.size() && list[i] == '\'') {
      for (++i; i < list.size(); ++i) {
        if (list[i] == '\'' && (i + 1 >= list.size() || list[i + 1] != '\'')) break;
        if (list[i] == '\'') ++i;
        item += list[i];
      }
      i = list.find(',', i);
    } else {
      const size_t end = list.find(',', i);
      item = list.substr(i, end == std::string::npos ? std::string::npos : end - i);
      item.erase(item.find_last_not_of(" \t") + 1);
      i = end;
    }
    items.push_back(item);
    if (i == std::string::npos) break;
    ++i;
  }
  return items;
}

// Whether a value is one of the grant's extensions: for a wide grant, which reads every
// call, a hash lookup where IN would search a tree of the list at each call.
void GrantedExtensionFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* granted = static_cast<const std::unordered_set<std::string>*>(sqlite3_user_data(ctx));
  const unsigned char* v = sqlite3_value_type(argv[0]) == SQLITE_NULL ? nullptr : sqlite3_value_text(argv[0]);
  sqlite3_result_int(ctx, v && granted->count(std::string(reinterpret_cast<const char*>(v), sqlite3_value_bytes(argv[0]))));
}

struct BoundState : SQLDB::Extension {
  ~BoundState() override {
    if (db) sqlite3_set_authorizer(db, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
  ReportGrant grant;
  std::string secret;                 // part of the hidden views' names, fresh per connection
  std::set<std::string> viewSchemas;  // schemas the views were made for
  std::unordered_set<std::string> extensions;  // a wide grant's, for ExtensionFunction
  int trusted = 0;

  std::string HiddenView(const char* table) const { return "bound_" + secret + "_" + table; }
  // The function that masks codes in the views; its name is as hidden as the views'.
  std::string CodeFunction() const { return "bound_" + secret + "_code"; }
  std::string ExtensionFunction() const { return "bound_" + secret + "_ext"; }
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

// The rows of sql, each a list of its columns' texts (run by our own code, trusted).
std::vector<std::vector<std::string>> Rows(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    sqlite3_finalize(q);
    return out;
  }
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::vector<std::string>& row = out.emplace_back();
    for (int c = 0; c < sqlite3_column_count(q); ++c) {
      const unsigned char* v = sqlite3_column_text(q, c);
      row.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
    }
  }
  sqlite3_finalize(q);
  return out;
}

// The number in the first column of the first row of sql; 0 when there is none.
long long Count(sqlite3* db, const std::string& sql) {
  const auto rows = Rows(db, sql);
  return rows.empty() || rows[0].empty() ? 0 : std::atoll(rows[0][0].c_str());
}

// The grant's departments as an SQL list; anything but a list of ids reaches none.
std::string DepartmentList(const std::string& ids) {
  size_t digits = 0;
  for (size_t i = 0; i <= ids.size(); ++i) {
    const char c = i < ids.size() ? ids[i] : ',';
    if (c >= '0' && c <= '9' && ++digits <= 15) continue;
    if (c == '-' && digits == 0 && (i == 0 || ids[i - 1] == ',')) continue;
    if (c == ',' && digits > 0) {
      digits = 0;
      continue;
    }
    return "NULL";
  }
  return ids;
}

// Whether the grant reaches a large part of the calls. Through an index SQLite fetches
// each row of a listed extension on its own, which beats reading the whole table only
// while the list is a small part of it; beyond, the condition must not offer the index.
bool WideGrant(sqlite3* db, const std::string& schema, const std::string& extensions) {
  const std::string users = Quoted(schema) + ".users";
  return Count(db, "select (select count(*) from " + users + " where Ext in (" + extensions + ")) * 4 > (select count(*) from " +
                       users + " where Ext<>'')") != 0;
}


// A table's rows within the grant, codes masked for a level that sees them masked: the
// names of its columns and the select that gives them.
struct BoundedRows {
  std::string names;
  std::string select;
};
BoundedRows BoundedSelect(sqlite3* db, const std::string& schema, const BoundedTable& t, const ReportGrant& grant,
                          const std::string& codeFunction, const std::string& departments,
                          const std::string& wideFunction) {
  const bool masked = AccountCodesMasked(grant.privs);
  // A wide grant reads its calls in one pass (wideFunction, when given, tests its
  // extensions): neither that nor "+column" in a report's own condition on the column
  // is an index choice.
  const bool unindexed = !wideFunction.empty() && t.calls;
  BoundedRows out;
  std::string columns, firstPlain;
  for (const auto& info : Rows(db, "select name, pk from pragma_table_info(" + QuotedWith(t.name, '\'') + ", " +
                                       QuotedWith(schema, '\'') + ")")) {
    const std::string& c = info[0];
    if (firstPlain.empty() && info[1] == "0") firstPlain = c;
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
    out.names += (out.names.empty() ? "" : ", ") + q;
    columns += (columns.empty() ? "" : ", ") + value + " as " + q;
  }
  if (columns.empty()) columns = "*";
  // The condition reads a column that is no row id: a read of the view that names none
  // of its columns (count(*)) then still reaches the table as a read within the view.
  // No row: a condition that reads its column, which a constant would not.
  std::string keep = firstPlain.empty() ? "0" : Quoted(firstPlain) + " is null and " + Quoted(firstPlain) + " is not null";
  if (t.keep == Keep::Extensions)
    keep = unindexed ? wideFunction + "(" + Quoted(t.keepColumn) + ")"
                     : Quoted(t.keepColumn) + " in (" + grant.extensions + ")";
  else if (t.keep == Keep::Departments)
    keep = Quoted(t.keepColumn) + " in (" + departments + ")";
  out.select = "select " + columns + " from " + Quoted(schema) + "." + Quoted(t.name) + " where " + keep;
  return out;
}

// The statements that make a TEMP copy of a table: the table as the schema makes it
// (its columns' types and keys), its indexes, and its rows within the grant; none when
// the schema holds no such table.
std::string CopiedTable(sqlite3* db, const std::string& schema, const BoundedTable& t, const BoundedRows& rows) {
  const std::string master = Quoted(schema) + ".sqlite_master";
  const std::string named = " and tbl_name=" + QuotedWith(t.name, '\'') + " collate nocase and sql is not null";
  const auto table = Rows(db, "select sql from " + master + " where type='table'" + named);
  const size_t open = table.empty() ? std::string::npos : table[0][0].find('(');
  if (open == std::string::npos) return "";  // not in this schema: a later one may hold it
  std::string sql = "create temp table " + Quoted(t.name) + table[0][0].substr(open) + ";\n";
  for (const auto& index : Rows(db, "select name, sql from " + master + " where type='index'" + named)) {
    const size_t columns = index[1].find('(');
    if (columns == std::string::npos) continue;
    const bool unique = Lowered(index[1].substr(0, columns).c_str()).find("unique") != std::string::npos;
    sql += std::string("create ") + (unique ? "unique " : "") + "index temp." + Quoted(index[0]) + " on " +
           Quoted(t.name) + index[1].substr(columns) + ";\n";
  }
  return sql + "insert into temp." + Quoted(t.name) + "(" + rows.names + ") " + rows.select + ";\n";
}

bool InTemp(sqlite3* db, const char* table) {
  return sqlite3_table_column_metadata(db, "temp", table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
         SQLITE_OK;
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
  // Two views per table of calls: the one of the table's name, which the report's text
  // finds first, and a hidden one below it. The authorizer names the innermost view that
  // reads a table, and a text can give its own sub-selects any name it knows: the
  // hidden name is known to this connection alone. The small tables are copies, made
  // for the first schema (a later one is the same file attached again).
  ++state->trusted;
  // A connection that only reads (query_only) makes its TEMP objects all the same.
  const bool queryOnly = Count(db.handle(), "pragma query_only") != 0;
  sqlite3* h = db.handle();
  try {
    if (queryOnly) db.ExecSQL("pragma query_only=0");
    // One transaction: the file is locked once, not at each statement.
    db.ExecSQL("savepoint bound");
    try {
      const ReportGrant& g = state->grant;
      const std::string departments = DepartmentList(g.departments);
      const bool wide = WideGrant(h, schema, g.extensions);
      if (state->MasksCodes())
        sqlite3_create_function(h, state->CodeFunction().c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                MaskedCodeFunction, nullptr, nullptr);
      if (wide && state->extensions.empty()) {
        for (std::string& e : ListItems(g.extensions)) state->extensions.insert(std::move(e));
        sqlite3_create_function(h, state->ExtensionFunction().c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                &state->extensions, GrantedExtensionFunction, nullptr, nullptr);
      }
      std::string script;
      for (const BoundedTable& t : Bounded()) {
        const BoundedRows rows =
            BoundedSelect(h, schema, t, g, state->CodeFunction(), departments, wide ? state->ExtensionFunction() : "");
        if (t.copied) {
          if (!InTemp(h, t.name)) script += CopiedTable(h, schema, t, rows);
          continue;
        }
        const std::string hidden = Quoted(state->HiddenView(t.name));
        script += "drop view if exists temp." + hidden + ";\ncreate temp view " + hidden + " as " + rows.select +
                  ";\ncreate temp view if not exists " + Quoted(t.name) + " as select * from temp." + hidden + ";\n";
      }
      db.ExecSQL((script + "release bound;").c_str());
    } catch (...) {
      sqlite3_exec(h, "rollback to bound; release bound", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (...) {
    if (queryOnly) sqlite3_exec(h, "pragma query_only=1", nullptr, nullptr, nullptr);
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
  for (const std::string& item : ListItems(list)) {
    if (!out.empty()) out += ",";
    // -1 stands for calls without a code.
    out += item == "-1" ? item : QuotedWith(MaskedCode(item), '\'');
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
