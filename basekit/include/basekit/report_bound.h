// basekit/report_bound.h: what the SQL of a report may read, held by the connection.
//
// Report SQL is made of text that pages hand over (filters, column lists, sources),
// so the bound of a session is kept by the connection rather than by that text:
//
//   sqlw::BoundReportConnection(db, "main", restricted, "'101','102'");
//
// From then on every statement on db is checked by an SQLite authorizer:
// - tables that hold logins, sessions, rights, tasks and SQLite's own catalogue are
//   never read, nor any table of the database file that reports do not use; of the
//   PBX table only its name columns are read (the rest reads as NULL);
// - for a restricted session the call tables (calls3, calls, incoming, raw_calls) and
//   users are TEMP views limited to its extensions; the tables themselves are read only
//   through those views, whatever name, schema or sub-select the text uses;
// - nothing is attached, no view or trigger is made or dropped, no pragma runs, and
//   nothing is written into the database file (a report's own in-memory tables are
//   its own).
//
// A connection of its own in-memory tables that attaches the database file calls this
// again after each attach, naming the schema it attached (the views are made once).
// The caller's own setup statements run inside a CReportBoundTrust.
#pragma once

#include <basekit/sqlw.h>
#include <platform/strmap.h>

#include <string>

namespace sqlw {

/// Bounds db for the rest of its life. dataSchema: the schema that holds the main
/// database; extensions: the session's extensions as a quoted SQL list ("'101','102'",
/// "-1" for none), read only when restricted. Throws CSQLError when the views cannot
/// be made.
BASEKIT_API void BoundReportConnection(SQLDB& db, const char* dataSchema, bool restricted,
                                       const std::string& extensions);

/// The bound of the rights that a library's session step wrote into params ("_privs"
/// "1" restricts to "_exts"), on the main database opened as "main".
BASEKIT_API void BoundReportToSession(SQLDB& db, const CMapStringToString& params);

/// Whether db is bounded already.
BASEKIT_API bool IsReportBounded(const SQLDB& db);

/// While it lives, the statements of our own code on a bounded connection (attach of the
/// main database) pass the bound.
class BASEKIT_API CReportBoundTrust {
public:
  explicit CReportBoundTrust(SQLDB& db);
  ~CReportBoundTrust();
  CReportBoundTrust(const CReportBoundTrust&) = delete;
  CReportBoundTrust& operator=(const CReportBoundTrust&) = delete;

private:
  void* state_;
};

}  // namespace sqlw
