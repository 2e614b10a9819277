// ports/odbc_worker.h: the ODBC driver ("ODBC..." and "Asterisk-MySQL..." ports).
//
// On a fixed period the worker runs a query through the ODBC driver manager
// (unixODBC, loaded on first use), turns each result row into one line
// "name=value&name=value" followed by the connection's line end, and passes it to
// the listener. The first column of the last row passed is kept as key LastKey of a
// profile section; every "?" of the next query stands for it, with its single quotes
// doubled, so that a key cannot end the quoted text it is put in.
//
// Settings (pabx columns): CommDTRDSR the connection string, CommXONXOFF and ExProps
// the period, CommRTSCTS the profile section (default "Scheduled"), CommStopBits the
// query (default "Rename"), CommRowLimit the line end (default CR LF).
#pragma once

#include <functional>
#include <string>

namespace ports {

/// What one pass needs.
struct COdbcSettings {
  std::string connect;                // the ODBC connection string
  std::string section = "Scheduled";  // the profile section of LastKey
  std::string query = "Rename";       // "?" stands for the last key
  std::string rowEnd = "\r\n";        // appended to each row's line
};

/// Takes one row's line (line end included); false when it was not taken, which ends
/// the pass without moving the key past that row.
using OdbcRowSink = std::function<bool(const std::string& line)>;

/// One poll: reads the last key, runs the query, passes every row, writes the key.
/// The number of rows passed, or -1 when the pass failed (logged). The key of the rows
/// passed is written even after a failure midway, so that they are not passed twice.
int RunOdbcPass(const COdbcSettings& settings, const OdbcRowSink& sink);

/// The query of a pass: every "?" of text replaced by key, its single quotes doubled.
std::string OdbcQueryText(const std::string& text, const std::string& key);

/// A text fit for the log: every value of a secret-bearing attribute ("name=value", the
/// name's case and the blanks around it free; names holding pwd, pass, secret, token,
/// key, auth, credential or signature, and "sig") replaced by "***", up to the next ';'
/// (inside a braced value, the next '&' or '#'), a braced {...;...} or quoted "..." or
/// '...' value whole; the password of every "scheme://user:password@host" and of every
/// "user:password@host", and the token of every "scheme://token@host", wherever they
/// stand. A braced or quoted value is one value: a ';', quote or blank in it is part of
/// the password. Driver, database, host and port stay. Any text that may hold a
/// connection string goes through it on its way to a log: a whole string, a driver's
/// message, a settings row.
std::string OdbcConnectionForLog(const std::string& connect);

/// The driver manager library to load ("libodbc.so.2" unless set). Tests point it at a
/// missing library; a library already loaded stays loaded.
void SetOdbcLibraryName(const std::string& name);

}  // namespace ports
