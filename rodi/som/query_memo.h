// som/query_memo.h: the values of read-only queries, kept with their connection.
//
// A page of a long list asked for by its number alone has to walk every row above it to
// find where it starts. Where it starts is a query's value like any other: kept with
// the connection that computed it, it is given again without running the query while
// that connection sees the database as it was, that is while
//   - no other connection has committed anything (PRAGMA data_version),
//   - the connection has changed no row itself (sqlite3_total_changes64),
//   - the schema is the same (PRAGMA schema_version),
// and never while the connection has a write transaction of its own open (what it
// reads then may yet be rolled back), other databases attached (their commits are
// not seen) or temporary tables or views (its changes to them may show in no stamp).
// Statements that write are run, never kept.
// A value kept this way is as fresh as one the query gives: the query's result can
// only have changed through a commit or a change that the checks see.
#pragma once

#include <basekit/sqlw.h>

#include <string>

namespace querymemo {

/// The first column of the first row of sql ("" for no row or NULL), from what the
/// connection keeps when it may, else by running the first statement of sql. The
/// query must read the database alone: its value may not depend on the clock or on
/// chance. Throws sqlw::CSQLError.
std::string Value(sqlw::SQLDB& db, const std::string& sql);

}  // namespace querymemo
