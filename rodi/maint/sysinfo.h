// maint/sysinfo.h: the system-information database that a support request carries.
//
// Tables of the collection:
//   sysInfoFiles(ID INTEGER PRIMARY KEY, path, data)     small files, one row each
//   sysInfoSchema(sql)                                    schema statements
//   sysInfoFilesHuge(ID INTEGER PRIMARY KEY, path, data, parent)
//       large files as a chain: a head row (path, '', -1), then one row per piece of at
//       most 65536 bytes with an empty path and the id of the row before it as parent
//   sysInfoRequest(name, data)                            the form fields of the request
//   mode 0 only: _raw_calls (the newest 10000 rows of raw_calls), _pabx, _system,
//       _logins, _ver3 (copies of those tables of the main database)
// Mode 1 stores a full dump of the main database as a large file instead.
#pragma once

#include <basekit/sqlw.h>
#include <platform/strmap.h>

#include <string>

struct SysInfoRequest {
  /// The collection is target + ".gz" (replaced once the new one is whole). The
  /// database is built under a name of the scratch folder meanwhile, so a file named
  /// target itself stays as it is.
  std::string target;
  int mode = 0;
  /// The request's form fields; null for none.
  const CMapStringToString* form = nullptr;
  /// The main database file (attached for the copies of mode 0).
  std::string mainDBPath;
  /// The connection that dumps the main database in mode 1.
  sqlw::SQLDB* mainDB = nullptr;
  /// Where the database and the dump of mode 1 are written meanwhile (outside the web
  /// root); the collection fails without one.
  std::string scratchFolder;
};

/// Builds the collection, with the main log and the SMDR log suspended meanwhile. The
/// logs are keys LogPath and SMDRLogPath of section Current_Session, the profile the
/// process's profile file. On failure logs "Error collecting system information: "
/// and the cause, removes the partly written database and returns false. The
/// compressed file takes its name only once it is whole on the disk (an older one of
/// that name stays until then).
/// The cause goes to *why as well.
bool CollectSysInfo(const SysInfoRequest& request, std::string* why = nullptr);
