// patchwell/schema.h: the main database schema, built and upgraded by a catalogue of steps.
//
// Each step is applied at most once: it runs in a transaction of its own and records its
// tag in table ver3, and a later run skips it. A failed step is rolled back whole, its tag
// stays unrecorded, and the following steps still run, so the next run tries it again.
// The work of the numbered steps is the SQL script resource (type "DBSCRIPT") named by the
// step's operation number, embedded in this library. The scripts hold no BEGIN or COMMIT:
// the transaction is the step's, and a script that ends it fails its step.
#pragma once

#include <patchwell/export.h>

#include <basekit/sqlw.h>

#include <functional>
#include <string>
#include <vector>

namespace patchwell {

class StepContext;

/// One step of the catalogue.
struct SchemaStep {
  /// Recorded in ver3 once the step has run; null for the preparation steps that run on
  /// every pass and guard themselves (the installed tables, the root login).
  const char* tag;
  /// The step's name in log lines ("Unknown exception in <name>").
  const char* name;
  /// Progress title of the step (OperationTitle); 0 when the step reports no progress.
  int operation;
  /// The work, run inside the step's transaction; throws sqlw::CSQLError on failure.
  void (*work)(StepContext& context);
};

/// Progress: operation is a title number, state 3 (checking), 4 (processing) or 1 (final).
using SchemaProgress = std::function<void(int operation, int state)>;

/// A profile value: section, key and the default for a missing key.
using SchemaProfile = std::function<std::string(const char* section, const char* key, const char* def)>;
/// One line for the main log.
using SchemaLog = std::function<void(const char* text)>;

struct SchemaOptions {
  /// The root login of the application identity: when both are set and not empty, it becomes
  /// the one login with access code 255 or 64. An administrator that exists keeps its id and
  /// gets the name and password; the other logins with those codes are deleted.
  const char* rootName = nullptr;
  const char* rootPassword = nullptr;
  /// Receives every progress report; may be empty.
  SchemaProgress progress;
  /// The application's profile, read when a database of the earlier generation moves its PBX
  /// connection into table pabx; may be empty (no profile).
  SchemaProfile profile;
  /// Receives the failures; empty: the process-wide main log.
  SchemaLog log;
};

/// The catalogue in the order it is applied. The vector belongs to the library.
PATCHWELL_API const std::vector<SchemaStep>& SchemaSteps();

/// The title of a progress operation ("regions table"), or null for an unknown number.
/// The text belongs to the library.
PATCHWELL_API const char* OperationTitle(int operation);

/// Brings an open main database to the current schema: runs every step not yet recorded,
/// then drops the work tables a broken earlier run may have left. An empty database becomes
/// a whole main database. Failures are written to the log of options (by default the main
/// log); true when every step succeeded or was done already. *error (when given) receives
/// the first failure.
/// REQUIRES: no transaction is open on db. Never throws.
PATCHWELL_API bool ApplySchemaSteps(sqlw::TSQLDB<sqlw::RSQLite28>& db, std::string* error = nullptr,
                                    const SchemaOptions* options = nullptr);

/// Opens or creates the database file at path (open mode 2) and applies the steps.
/// Never throws; false with *error (when given) set on failure.
PATCHWELL_API bool CreateMainDatabase(const char* path, std::string* error = nullptr);

}  // namespace patchwell
