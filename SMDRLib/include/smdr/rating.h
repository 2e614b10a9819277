// smdr/rating.h: rating and posting of calls.
//
// The library keeps one rating cache per process: an in-memory copy of the tariff
// tree, regions, holidays and users of the main database, built by the first PostRow
// after initCache. The cache and the rating parameters are shared without a lock:
// one thread at a time may post, re-parse or call initCache.
#pragma once

#include <basekit/sqlw.h>
#include <smdr/export.h>
#include <smdr/row.h>

extern "C" {

/// Remembers the main database path (cut to 260 characters) and drops the cache, so
/// that the next PostRow copies the rating data anew. Always 1.
SMDR_API int initCache(const char* path);

}  // extern "C"

/// Completes the user fields, locates and prices the call and stores it in calls3 and
/// in calls or incoming (the latter when field 36 is exactly "TRUE"). With field 30
/// beginning with "0" nothing is executed: the two statements are left in fields 70
/// and 45. 1 when both records were stored (or built), else 0; a call is never left in
/// one table only, as far as the compensating delete succeeds. Never throws; writes
/// its results back into the row.
SMDR_API int PostRow(sqlw::SQLDB* database, CallRow* row);

/// User of the row's extension (field 2) and of its account code (field 28), from the
/// cache. 1 when the extension's user was found. database is not used.
SMDR_API int getUserByExt3(sqlw::SQLDB* database, CallRow* row);
/// Country name and operator type of the located call, from the cache. 1 when the
/// country (field 11) was found. database is not used.
SMDR_API int getCountAndCity3(sqlw::SQLDB* database, CallRow* row);

/// Description of the last failed cache build (empty when there was none); valid
/// until the next build.
SMDR_API const char* getLastCacheError();
