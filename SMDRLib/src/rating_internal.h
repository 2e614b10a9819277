// Steps of rating and posting shared between the library's files.
#pragma once

#include <basekit/sqlw.h>

#include <string>

struct CallRow;
struct sqlite3_stmt;

namespace smdr {

struct KeptInserts;

/// Locates and prices the row and posts (or, in mode "0", keeps) its calls3 insert.
/// 1 when rated and stored, 0 on a database error or an unsafe bare field.
int rateCall(sqlw::SQLDB* database, CallRow* row);

/// The call type that rating decides for the row: "5" (SPEC) for a located call with a
/// prefix put in front, "1" (IDD) for any other located call, "0" (Local) otherwise.
const char* callTypeOf(const CallRow& row);

/// Mode "0" (field 30 begins with "0"): statements are built, not executed.
bool keepsStatements(const CallRow& row);

/// Mode "0": checks an insert and keeps it in the row (CallRow::kept) for its field to
/// show as text when read. False, the field left as it was, when a field written bare
/// is neither a number nor "null": such text would otherwise run as SQL.
bool keepCalls3Insert(CallRow& row);
bool keepFlatInsert(CallRow& row, bool incoming);
/// Runs a kept insert (field 70 or 45) with its values bound: the row its text would
/// store. False when the database refuses it.
bool runKeptInsert(sqlw::SQLDB& database, const CallRow& row, int field);

/// Mode "1": the same inserts run as statements prepared once per connection, the
/// values bound as the text above would have given them. False when a bare field is
/// unsafe or the database refuses the row. With oper, calls3 takes the operator and the
/// call type from there (a kept insert's own copy); without, the row's operator and
/// callTypeOf(row).
bool runCalls3Insert(sqlw::SQLDB& database, const CallRow& row, const KeptInserts* oper = nullptr);
bool runFlatInsert(sqlw::SQLDB& database, const CallRow& row, bool incoming);

/// Runs an insert text of the library's making (its head, then
/// literals only) as a statement prepared once per connection, the literals bound as
/// the SQL parser reads them: the rows are those the text gives, without parsing it
/// each time. NotMine for any other text, which the caller runs as it is.
enum class TextRun { Done, Failed, NotMine };
TextRun runInsertText(sqlw::SQLDB& database, const char* sql);
/// Binds what sqlValue(text) writes into a statement's text, as the parser reads it.
bool bindSqlValue(sqlw::SQLDB& database, sqlite3_stmt* stmt, int index, const char* text);

}  // namespace smdr
