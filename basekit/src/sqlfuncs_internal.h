// Registration of the two SQL function sets on a raw handle (sqlfuncs.cpp).
#pragma once

struct sqlite3;

namespace sqlw::detail {

/// The report set (TSQLAccess::AuxInit). True when every registration succeeded.
bool registerReportSet(sqlite3* db);
/// The connection set (TSQLDB::initEx). Attempts all; true when every one succeeded.
bool registerConnectionSet(sqlite3* db);

}  // namespace sqlw::detail
