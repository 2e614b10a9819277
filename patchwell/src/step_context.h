// What the work of a step may use: the database, the embedded scripts, schema probes and
// the progress reports. Private to patchwell.
#pragma once

#include <patchwell/schema.h>

#include <basekit/sqlw.h>

#include <string>
#include <vector>

namespace platform {
struct ResourceModule;
}

namespace patchwell {

class StepContext {
public:
  StepContext(sqlw::SQLDB& db, const SchemaOptions& options);

  sqlw::SQLDB& db() { return db_; }
  const SchemaOptions& options() const { return options_; }

  void Report(int operation, int state) const;
  /// One line to the options' log, else to the main log.
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  /// Reports (operation, 4) and runs the script resource of that number.
  void Script(int operation);
  /// Script(operation) only when the table does not exist yet.
  void ScriptIfMissing(const char* table, int operation);
  void Exec(const char* sql) { db_.ExecSQL(sql); }

  bool TableExists(const char* name);
  bool ObjectExists(const char* type, const char* name);
  bool HasColumn(const char* table, const char* column);
  /// The columns of a table in their order; empty when it does not exist.
  std::vector<std::string> Columns(const char* table);
  /// The first column of the first row, or def when there is no row or it is NULL.
  std::string QueryValue(const char* sql, const char* def = "");

private:
  sqlw::SQLDB& db_;
  const SchemaOptions& options_;
  const platform::ResourceModule* module_;
};

/// One line to the log of options (null: the main log).
void WriteLog(const SchemaOptions* options, const char* text);

/// A new column of a rebuilt table and the expression over the old table that fills it.
struct ColumnFill {
  const char* column;
  const char* expression;
};

/// Replaces table by a fresh one made by createSql: the columns the two share are copied,
/// through a work table "tmp_<table>", and the new columns of fills are filled. The table's
/// indexes and triggers go with the old table; the caller makes them again.
void RebuildTable(StepContext& context, const char* table, const std::string& createSql,
                  const std::vector<ColumnFill>& fills = {});

/// The name of the work table that RebuildTable uses for a table.
std::string WorkTableName(const char* table);

}  // namespace patchwell
