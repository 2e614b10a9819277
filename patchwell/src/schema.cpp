// The runner of the step catalogue: one transaction per step, its tag recorded in ver3.
#include <patchwell/schema.h>

#include "step_context.h"

#include <sqlite3.h>

#include <exception>
#include <string>

namespace patchwell {
namespace {

// Work tables that a rebuild makes and drops inside its step; one is left only by a run
// that broke off in a way a rollback could not undo.
const char* const kWorkTables[] = {"raw_calls", "Lines",    "operators", "users",
                                   "calls",     "incoming", "tasks",     "rtemp3PropsLookup"};

void Remember(std::string* error, const std::string& text) {
  if (error && error->empty()) *error = text;
}

void RollbackIfOpen(sqlw::SQLDB& db) {
  // A trigger's RAISE(ROLLBACK) may have ended the transaction already.
  if (!sqlite3_get_autocommit(db.handle())) db.ExecSQL_("rollback", nullptr, nullptr, 0);
}

bool RunStep(StepContext& context, const SchemaStep& step, std::string* error) {
  sqlw::SQLDB& db = context.db();
  context.Report(step.operation, 3);
  if (step.tag && sqlw::DDLQuery(db).checkVerTag(step.tag)) return true;
  try {
    db.ExecSQL("begin");
    step.work(context);
    if (step.tag) sqlw::DDLQuery(db).putVerTag(step.tag);
    db.ExecSQL("commit");
    return true;
  } catch (sqlw::CSQLError& e) {
    const char* text = e.getDescriptionEx();
    context.Log("%s", text);
    Remember(error, std::string(step.tag ? step.tag : step.name) + ": " + text);
  } catch (...) {
    context.Log("Unknown exception in %s", step.name);
    Remember(error, std::string("Unknown exception in ") + step.name);
  }
  RollbackIfOpen(db);
  return false;
}

}  // namespace

bool ApplySchemaSteps(sqlw::SQLDB& db, std::string* error, const SchemaOptions* options) {
  if (error) error->clear();
  try {
    if (!db.IsOpened()) {
      Remember(error, "No database assigned.");
      return false;
    }
    // Each step's rollback must undo that step alone.
    if (!sqlite3_get_autocommit(db.handle())) {
      Remember(error, "A transaction is open on the database.");
      return false;
    }
    const SchemaOptions none;
    StepContext context(db, options ? *options : none);
    bool ok = true;
    for (const SchemaStep& step : SchemaSteps()) ok = RunStep(context, step, error) && ok;
    for (const char* table : kWorkTables)
      db.ExecSQLF("drop table if exists \"%w\"", WorkTableName(table).c_str());
    return ok;
  } catch (sqlw::CSQLError& e) {
    const char* text = e.getDescriptionEx();
    WriteLog(options, text);
    Remember(error, text);
  } catch (const std::exception& e) {
    WriteLog(options, e.what());
    Remember(error, e.what());
  } catch (...) {
    WriteLog(options, "Unknown exception");
    Remember(error, "Unknown exception");
  }
  return false;
}

bool CreateMainDatabase(const char* path, std::string* error) {
  try {
    sqlw::SQLDB db;
    db.Open(path, 2);
    return ApplySchemaSteps(db, error);
  } catch (sqlw::CSQLError& e) {
    if (error) *error = e.getDescriptionEx();
  } catch (...) {
    if (error) *error = "Unknown exception";
  }
  return false;
}

}  // namespace patchwell
