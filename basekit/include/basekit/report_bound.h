// basekit/report_bound.h: what the SQL of a report may read, held by the connection.
//
// Report SQL is made of text that pages hand over (filters, column lists, sources),
// so the bound of a session is kept by the connection rather than by that text:
//
//   sqlw::BoundReportConnection(db, "main", sqlw::ReportGrantOf(params));
//
// From then on every statement on db is checked by an SQLite authorizer:
// - tables that hold logins, sessions, rights, tasks and SQLite's own catalogue are
//   never read, nor any table of the database file that reports do not use; of the
//   PBX table only its name columns are read (the rest reads as NULL). A table is
//   judged by its name and the schema that holds it, whether or not a column of it
//   is read (a name without schema is found as SQLite finds it: temp, main, then the
//   attached ones);
// - for a restricted session the call tables (calls3, calls, incoming, raw_calls) are
//   TEMP views limited to its extensions; users, departments and lines are TEMP copies,
//   made at the bound, of the users of its extensions and of the departments (and their
//   lines) its grant reaches. The tables themselves are read only through those views
//   and copies, whatever name, schema or sub-select the text uses. For a level that sees
//   account codes masked, the views give every code masked as the reports mask them,
//   followed by a keyed digest: a code still names its group and its owner, and a
//   report compares a page's chosen codes through BoundAccountCodes;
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

/// Whether a privilege level sees account codes masked (levels 1 and below).
BASEKIT_API bool AccountCodesMasked(int privs);
/// The SQL of an account code column as a privilege level sees it: the column, or the
/// masked text.
BASEKIT_API std::string AccountCodeSql(const std::string& column, int privs);

/// What a session may read in a report.
struct ReportGrant {
  bool restricted = false;
  /// The session's extensions as a quoted SQL list ("'101','102'"); read when restricted.
  std::string extensions;
  /// The departments its grant reaches as a list of ids ("1,3"); read when restricted.
  std::string departments;
  /// The session's privilege level.
  int privs = 0;
};

/// The grant a library's session step wrote into params: "_privs" "1" restricts to
/// "_exts" and "_depts".
BASEKIT_API ReportGrant ReportGrantOf(const CMapStringToString& params);

/// Bounds db for the rest of its life. dataSchema: the schema that holds the main
/// database. Throws CSQLError when the views cannot be made.
BASEKIT_API void BoundReportConnection(SQLDB& db, const char* dataSchema, const ReportGrant& grant);

/// The bound of ReportGrantOf(params) on the main database opened as "main".
BASEKIT_API void BoundReportToSession(SQLDB& db, const CMapStringToString& params);

/// A list of account codes (an SQL list of quoted or bare codes, as a page's choice
/// gives it) as the bound views of db show the codes: masked for a level that sees them
/// masked, else as it is.
BASEKIT_API std::string BoundAccountCodes(const SQLDB& db, const std::string& list);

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
