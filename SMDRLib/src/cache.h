// The rating cache and the library-wide rating parameters.
//
// One set per process, shared without a lock (one thread at a time posts, re-parses
// or resets the cache). The cache is an in-memory SQLite copy of the rating tables of
// the main database; its lookups are prepared once per build and reused, bound to the
// call's texts so that no text of a PBX line ever becomes SQL.
#pragma once

#include <basekit/sqlw.h>

#include <sqlite3.h>

#include <string>

namespace smdr {

/// The lookups that rating runs against the cache.
enum class Lookup {
  UserByExt,         // ?1 extension
  UserByAccCode,     // ?1 account code
  Candidates,        // one parameter per prefix of the number, longest first
  Holiday,           // ?1 year, ?2 month, ?3 day
  Region,            // one parameter per prefix of the number
  RegionInCountry,   // the prefixes, then the country id
  RegionName,        // ?1 region id
  Count_
};

struct RatingState {
  RatingState() = default;
  RatingState(const RatingState&) = delete;
  RatingState& operator=(const RatingState&) = delete;
  ~RatingState();

  sqlw::SQLDB cache;               // open on ":memory:" while the cache exists
  std::string mainPath;            // at most 260 characters
  std::string lastError;           // at most 1024 characters
  int longestOperCode = 0;         // max FullCodeLen of coper3_props
  int longestRegionCode = 0;       // max FullCodeLen of cregions3
  double surcharge = 1.0;          // 1 + CallSurcharge percent / 100
  long long durationCorrection = 0;
  sqlite3_stmt* stmts[static_cast<int>(Lookup::Count_)] = {};
  unsigned generation = 0;         // counts the closes: what was read from the cache before is stale
};

RatingState& state();

bool cacheOpen();
/// Closes the cache and its prepared lookups.
void closeCache();
/// Copies the rating tables anew; false (cache closed, last error set) on failure.
bool buildCache();

/// A prepared lookup with its bindings; reset when it goes out of scope.
class CacheQuery {
public:
  /// Throws sqlw::CSQLError when the cache is closed or the lookup does not compile.
  explicit CacheQuery(Lookup which);
  ~CacheQuery();
  CacheQuery(const CacheQuery&) = delete;
  CacheQuery& operator=(const CacheQuery&) = delete;

  /// Binds text to parameter index (1-based); the text must outlive the query.
  void bind(int index, const std::string& text);
  /// True while a row is ready; throws sqlw::CSQLError on a database error.
  bool next();
  /// Column text of the current row; "null" for SQL NULL.
  const char* text(int column) const;
  bool isNull(int column) const;

private:
  sqlite3_stmt* stmt_;
  unsigned generation_;  // the cache's, when stmt_ was taken: a close finalizes stmt_
};

}  // namespace smdr
