// The helpers that the steps' work uses.
#include "step_context.h"

#include <basekit/textlog.h>
#include <platform/resource.h>

#include <sqlite3.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>

namespace patchwell {

StepContext::StepContext(sqlw::SQLDB& db, const SchemaOptions& options)
    : db_(db), options_(options), module_(platform::FindResourceModule("patchwell")) {}

void StepContext::Report(int operation, int state) const {
  if (options_.progress && operation) options_.progress(operation, state);
}

void StepContext::Log(const char* format, ...) const {
  char text[bsv::CTextLog::kMaxText + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  WriteLog(&options_, text);
}

void WriteLog(const SchemaOptions* options, const char* text) {
  if (options && options->log)
    options->log(text);
  else
    CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt().Write("%s", text);
}

void StepContext::Script(int operation) {
  Report(operation, 4);
  // Only our own scripts: a module of the same type elsewhere must not stand in for them.
  if (!module_) throw sqlw::CSQLError(0, "Unable to load resource");
  db_.ExecSQLRes("DBSCRIPT", operation, module_);
  // A script that committed would have left its step half applied, outside the step's
  // transaction: the scripts hold no BEGIN or COMMIT.
  if (sqlite3_get_autocommit(db_.handle()))
    throw sqlw::CSQLError(0, ("Script " + std::to_string(operation) + " ended the step's transaction").c_str());
}

void StepContext::ScriptIfMissing(const char* table, int operation) {
  if (!TableExists(table)) Script(operation);
}

bool StepContext::TableExists(const char* name) { return sqlw::DDLQuery(db_).TableExists(name); }

bool StepContext::ObjectExists(const char* type, const char* name) {
  return sqlw::DDLQuery(db_).objectExists(type, name);
}

bool StepContext::HasColumn(const char* table, const char* column) {
  for (const std::string& c : Columns(table))
    if (strcasecmp(c.c_str(), column) == 0) return true;
  return false;
}

std::vector<std::string> StepContext::Columns(const char* table) {
  std::vector<std::string> out;
  sqlw::SQLQuery q(db_);
  q.SQLCompileF("pragma table_info('%q')", table);
  while (q.SQLNext()) out.emplace_back(q.SQLValue(1) ? q.SQLValue(1) : "");
  return out;
}

std::string StepContext::QueryValue(const char* sql, const char* def) {
  sqlw::SQLQuery q(db_);
  q.SQLCompile(sql);
  std::string out = def;
  if (q.SQLNext() && q.SQLValue(0)) out = q.SQLValue(0);
  q.Close();
  return out;
}

std::string WorkTableName(const char* table) { return std::string("tmp_") + table; }

void RebuildTable(StepContext& context, const char* table, const std::string& createSql,
                  const std::vector<ColumnFill>& fills) {
  const std::vector<std::string> old = context.Columns(table);
  const std::string work = WorkTableName(table);
  sqlw::SQLDB& db = context.db();
  db.ExecSQLF("create table \"%w\" as select * from \"%w\"", work.c_str(), table);
  db.ExecSQLF("drop table \"%w\"", table);
  db.ExecSQL(createSql.c_str());
  std::string columns, values;
  auto add = [&](const std::string& column, const std::string& value) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += "\"" + column + "\"";
    values += value;
  };
  for (const std::string& c : context.Columns(table)) {
    bool found = false;
    for (const std::string& o : old) found = found || strcasecmp(o.c_str(), c.c_str()) == 0;
    if (found) {
      add(c, "\"" + c + "\"");
      continue;
    }
    for (const ColumnFill& f : fills)
      if (strcasecmp(f.column, c.c_str()) == 0) add(c, f.expression);
  }
  if (!columns.empty())
    db.ExecSQLF("insert into \"%w\"(%s) select %s from \"%w\"", table, columns.c_str(), values.c_str(), work.c_str());
  db.ExecSQLF("drop table \"%w\"", work.c_str());
}

}  // namespace patchwell
