// fixed/unknown_detail.cpp: "UnknownDetail", the calls that carry no cost, with their
// count and duration and a pie of unknown against processed calls.
#include "fixed/unknown_detail.h"

#include <cstdlib>

#include "fixed/charts.h"
#include "fixed/doc_drv.h"


namespace folioprint {

// Prints each call whose Grand is null or empty as one table row, then a totals line and a pie
// chart. spec() describes the query and columns, and generate() passes that to openListing, walks
// statement 2 row by row while adding up calls and seconds, then uses statement 3 for the count
// behind the chart. closeListing comes last, once the chart is drawn.
UnknownDetail::UnknownDetail() : CGroupedListing("UnknownDetail") {}

const ListingSpec& UnknownDetail::spec() const {
  // Built on the first call and shared by all later ones, so nothing in it may depend on a single
  // run.
  static const ListingSpec sp = [] {
    ListingSpec s;
    s.captions = {"Call Date", "Start Time", "Duration", "User/Extension", "Dial Number", "Destination", "Call Type"};
    // Positions are read by number, so the repeated aliases do no harm.
    s.select =
        "date_to_str(DDay, DMonth, DYear, '%s') as '0', "
        "time_to_str(THour, TMin, TSec, TPart, '%s') as '1', "
        "DuHour||':'||DuMin||':'||DuSec as '2', "
        "get_dest(UserID, UserName)||'/'||Ext as '3', "
        "Number as '4', "
        "get_dest(OperID, CityName)||get_city_part(OperID, CountName) as '5', "
        "OperTypeName as '7', "
        "UserID as '8', "
        "UserName as '9', "
        "Ext as '9', "
        "UserDeptID as '10', "
        "UserDeptName as '11', "
        "time_to_int(DuHour,DuMin,DuSec, '') as '12', "
        "date_to_int(DDay, DMonth, DYear) as date, "
        "grand '14', "
        "time_to_int(THour, TMin, TSec, TPart) as 'time'";
    // One fill for each "%s" of the select text, in the same order: date first, then time.
    s.fills = {Fill::DateCode, Fill::TimeCode};
    s.from = "calls";
    s.order = " order by UserName, Ext, date desc, time  desc; ";
    s.restrict = [](std::string& where, const CLegRep&) { appendCondition(where, "(Grand is null or Grand='')"); };
    s.spacingA = true;
    s.moneyCaption = false;
    s.fitted = {3, 4, 5};
    return s;
  }();
  return sp;
}

void UnknownDetail::generate(SQLAccess* db) {
  const ListingSpec& sp = spec();
  long long total = 0;
  if (!openListing(db, sp, total)) return;
  long long calls = 0, seconds = 0;
  ListingRow row;
  std::string progress;
  if (firstRow(db, total, progress)) {
    // firstRow has already fetched a row, so the body reads before it advances; an empty result
    // skips the loop and both totals stay 0.
    do {
      row.read(db, 2);
      publishRow(++calls, total, progress);
      seconds += rowSeconds(row, sp);
      drawRow(row, sp.fitted, sp.columnPos);
    } while (db->SQLNext2(2));
  }
  // "Report summary:    Calls count=%d      Total duration=%02d:%02d:%02d"
  drawTotalLine("Report summary:    Calls count=" + std::to_string(calls) + "      Total duration=" +
                formatDuration(seconds));

  // Every stored outgoing call, whatever the filter chose.
  if (db->SQLCompile2(3, "select count(*) from calls") && db->SQLNext2(3)) {
    const char* v = db->GetSQLValue2(3, 0);
    const double all = v ? std::atof(v) : 0;
    CDocDrv driver(&doc());
    CPieChart pie;
    pie.driver = &driver;
    pie.categories = {"Unknown Calls", "Processed Calls"};
    // With 40 listed calls and 1000 stored ones the slices are 40 and 960.
    pie.series = {{static_cast<double>(calls), all - static_cast<double>(calls)}};
    pie.xCaption = pie.yCaption = "none";
    pie.title = "Unknown Calls Summary";
    pie.valueFormat = "%.2lf";
    pie.render();
    pie.drawSeries();
  }
  db->SQLDone2(3);
  closeListing(db);
}

}  // namespace folioprint
