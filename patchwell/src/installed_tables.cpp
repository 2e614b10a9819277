// The installed tables (script resource 0), created where a database lacks them.
#include "installed_tables.h"

#include "step_context.h"

#include <basekit/sqlw.h>
#include <platform/resource.h>

#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <set>

namespace patchwell {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The identifiers of a statement in order, lower-cased, with comments skipped; enough to
// tell what a create or insert statement makes.
std::vector<std::string> Words(std::string_view sql) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < sql.size()) {
    if (sql.compare(i, 2, "--") == 0) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql[i] == '\'') {
      for (++i; i < sql.size() && sql[i] != '\''; ++i) {
      }
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_') {
      size_t start = i;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) ++i;
      out.push_back(Lower(std::string(sql.substr(start, i - start))));
    } else {
      ++i;
    }
  }
  return out;
}

[[noreturn]] void Unplaced(const std::string& sql) {
  throw sqlw::CSQLError(0, ("Installed tables: cannot place statement " + sql.substr(0, 80)).c_str());
}

}  // namespace

InstalledTables::InstalledTables(std::string_view script) {
  std::set<std::string> tables;
  size_t start = 0;
  while (start < script.size()) {
    // A statement ends at the first semicolon after which the text is complete SQL, so that
    // the semicolons inside a trigger body do not cut it.
    size_t end = start;
    std::string sql;
    for (;;) {
      end = script.find(';', end);
      if (end == std::string_view::npos) {
        end = script.size();
        sql = std::string(script.substr(start));
        break;
      }
      ++end;
      sql = std::string(script.substr(start, end - start));
      if (sqlite3_complete(sql.c_str())) break;
    }
    start = end;
    std::vector<std::string> w = Words(sql);
    if (w.empty()) continue;  // comments and blanks only
    Statement st;
    st.sql = sql;
    if (w.size() >= 3 && w[0] == "create" && w[1] == "table") {
      st.kind = Kind::Table;
      st.name = st.table = w[2];
      tables.insert(st.table);
    } else if (w.size() >= 5 && w[0] == "create" && (w[1] == "index" || (w[1] == "unique" && w[2] == "index"))) {
      size_t at = w[1] == "index" ? 2 : 3;
      if (w.size() < at + 3 || w[at + 1] != "on") Unplaced(sql);
      st.kind = Kind::Index;
      st.name = w[at];
      st.table = w[at + 2];
    } else if (w.size() >= 5 && w[0] == "create" && w[1] == "trigger") {
      st.kind = Kind::Trigger;
      st.name = w[2];
      for (size_t i = 3; i + 1 < w.size() && st.table.empty(); ++i)
        if (w[i] == "on") st.table = w[i + 1];
    } else if (w.size() >= 3 && w[0] == "insert" && w[1] == "into") {
      st.kind = Kind::Row;
      st.name = st.table = w[2];
    } else {
      Unplaced(sql);
    }
    if (!tables.count(st.table)) Unplaced(sql);
    statements_.push_back(std::move(st));
  }
}

const InstalledTables& InstalledTables::Embedded() {
  static const InstalledTables tables = [] {
    const platform::ResourceEntry* e =
        platform::FindResource(platform::FindResourceModule("patchwell"), "DBSCRIPT", "0");
    if (!e) throw sqlw::CSQLError(0, "Unable to load resource");
    return InstalledTables(std::string_view(reinterpret_cast<const char*>(e->data), e->size));
  }();
  return tables;
}

void InstalledTables::CreateMissing(StepContext& context) const {
  std::set<std::string> created;
  for (const Statement& st : statements_) {
    if (st.kind == Kind::Table) {
      if (context.TableExists(st.table.c_str())) continue;
      created.insert(st.table);
    } else if (!created.count(st.table)) {
      continue;
    }
    context.Exec(st.sql.c_str());
  }
}

void InstalledTables::Rebuild(StepContext& context, const char* table, const std::vector<ColumnFill>& fills) const {
  const std::string name = Lower(table);
  bool rebuilt = false;
  for (const Statement& st : statements_) {
    if (st.table != name) continue;
    if (st.kind == Kind::Table) {
      RebuildTable(context, table, st.sql, fills);
      rebuilt = true;
    } else if (rebuilt && st.kind != Kind::Row) {
      context.Exec(st.sql.c_str());
    }
  }
  if (!rebuilt) throw sqlw::CSQLError(0, ("Installed tables: no table " + name).c_str());
}

void InstalledTables::CreateIfMissing(StepContext& context, const char* name) const {
  const std::string wanted = Lower(name);
  for (const Statement& st : statements_) {
    if (st.name != wanted || (st.kind != Kind::Index && st.kind != Kind::Trigger)) continue;
    if (!context.ObjectExists(st.kind == Kind::Index ? "index" : "trigger", name)) context.Exec(st.sql.c_str());
    return;
  }
  throw sqlw::CSQLError(0, ("Installed tables: no index or trigger " + wanted).c_str());
}

}  // namespace patchwell
