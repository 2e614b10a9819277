// repman/reports/busy_lines.h: the busy-line reports "LoadStatistics" (every start and
// end of a call with the lines busy after it) and "LoadStatistics2" (per source, the
// most lines busy at once in each interval, with charts).
#pragma once

#include <gridcore/dataprov.h>

#include <basekit/sqlw.h>

#include <string>
#include <vector>

namespace folioprint {

class CFolioprintRep;
class CRepContext;
class CRepParamHolder;

CFolioprintRep* createLoadStatistics(CRepContext* ctx, CRepParamHolder* holder);
CFolioprintRep* createLoadStatistics2(CRepContext* ctx, CRepParamHolder* holder);

/// The spreadsheet providers, queried for iid.
gridcore::HRESULT createLoadStatisticsProv(const gridcore::GUID& iid, void** out);
gridcore::HRESULT createLoadStatistics2Prov(const gridcore::GUID& iid, void** out);

/// The event query with the filter in both places.
std::string busyEventQuery(const std::string& filter);

/// The events of the busy-line reports in time order, starts before ends of one
/// second, with the lines busy after each.
class CBusyEventCursor {
public:
  CBusyEventCursor(sqlw::SQLDB& db, const std::string& sql);
  ~CBusyEventCursor();
  CBusyEventCursor(const CBusyEventCursor&) = delete;
  CBusyEventCursor& operator=(const CBusyEventCursor&) = delete;

  /// Reads the next event and applies it; false at the end.
  bool next();
  /// The busy lines joined by "," within capacity bytes (the terminating zero
  /// included); never cut inside a name.
  std::string list(size_t capacity) const;

  long long time = 0;
  std::string line, type, callType;
  int duration = 0;
  int busy = 0;
  std::vector<std::string> lines;  // sorted; one entry per busy call

private:
  sqlw::SQLQuery query_;
  int cTime_ = -1, cLine_ = -1, cDur_ = -1, cType_ = -1, cCallType_ = -1;
};

/// Fixed intervals over one source's events with the most lines busy in each.
class CBusyIntervalCursor {
public:
  CBusyIntervalCursor(sqlw::SQLDB& db, const std::string& sql, int length, bool skipIdle);
  /// The next interval to print; false when none is left.
  bool next();

  long long start = 0;
  int length;
  int maximum = 0;

private:
  bool readEvent();

  sqlw::SQLQuery query_;
  bool skip_;
  bool begun_ = false, more_ = true;
  int running_ = 0;
  long long eventTime_ = 0;
  bool eventStart_ = false;
};

/// "Prop1" as an interval length: a positive integer, else 300 seconds.
int busyIntervalLength(const std::string& prop1);

}  // namespace folioprint
