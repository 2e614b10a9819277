// Posting of rated calls: user lookup, rating, and the pair of inserts that keeps a
// call either in calls3 and calls/incoming or in neither.
#include <smdr/rating.h>

#include "cache.h"
#include "rating_internal.h"
#include "row_internal.h"
#include "textnum.h"

#include <string>

namespace {

using smdr::CacheQuery;
using smdr::Lookup;
namespace fld = smdr::fld;

// Removes the half of a call that was stored when the other half failed. The id went
// into the inserts bare, so it is a number here; anything else is not run.
void deleteCall(sqlw::SQLDB& database, const char* table, const std::string& id) {
  if (!smdr::isBareValue(id) || smdr::equalsNoCase(id, "null")) return;
  std::string sql = std::string("delete from ") + table + " where id=" + id;
  database.ExecSQL_(sql.c_str(), nullptr, nullptr, 0);
}

}  // namespace

int getUserByExt3(sqlw::SQLDB*, CallRow* row) {
  if (!row) return 0;
  int found = 0;
  try {
    {
      const std::string ext = row->get(fld::Ext);
      CacheQuery q(Lookup::UserByExt);
      q.bind(1, ext);
      if (q.next()) {
        found = 1;
        row->set(fld::UserID, q.text(0));
        row->set(fld::UserName, q.text(1));
        row->set(fld::UserDeptID, q.text(2));
        row->set(fld::Ext, q.text(4));  // the user's main extension replaces the one dialled from
        row->set(fld::UserDeptName, q.text(5));
      }
    }
    const std::string& code = row->get(fld::Code);
    if (!code.empty() && code != "null") {
      CacheQuery q(Lookup::UserByAccCode);
      q.bind(1, code);
      if (q.next()) row->set(fld::USER_ACCCODE, q.text(0));
    }
  } catch (const sqlw::CSQLError&) {
    // The call is posted without its user.
  }
  return found;
}

int getCountAndCity3(sqlw::SQLDB*, CallRow* row) {
  if (!row) return 0;
  int found = 0;
  try {
    const std::string country = row->get(fld::CountID);
    CacheQuery q(Lookup::RegionName);
    q.bind(1, country);
    if (q.next()) {
      found = 1;
      row->set(fld::CountName, q.text(0));
    }
  } catch (const sqlw::CSQLError&) {
  }
  const std::string type = smdr::callTypeOf(*row);
  row->set(fld::OperType, type);
  row->set(fld::OperTypeName, type == "5" ? "SPEC" : type == "1" ? "IDD" : "Local");
  if (type == "0") row->set(fld::OperID, "0");
  if (row->get(fld::CityID) == row->get(fld::CountID)) {
    row->set(fld::CityID, "null");
    row->set(fld::CityName, "null");
  }
  row->set(fld::OperCode, row->get(fld::AccessCode));
  return found;
}

int PostRow(sqlw::SQLDB* database, CallRow* row) {
  if (!row) return 0;
  try {
    if (!smdr::cacheOpen() && !smdr::buildCache()) return 0;
    row->set(fld::ID, row->get(fld::RAW_ID));
    InitParameters(row);
    getUserByExt3(database, row);
    const int rated = smdr::rateCall(database, row);
    const bool incoming = row->get(fld::IsIncoming) == "TRUE";
    const char* table = incoming ? "incoming" : "calls";
    getCountAndCity3(database, row);

    const bool keep = smdr::keepsStatements(*row);
    bool stored = false;
    if (keep) {
      // An unsafe statement is not handed on: the caller would run it elsewhere.
      stored = smdr::keepFlatInsert(*row, incoming);
    } else {
      stored = database && smdr::runFlatInsert(*database, *row, incoming);
    }
    if (rated && stored) return 1;
    if (!keep && database) {
      if (rated) deleteCall(*database, "calls3", row->get(fld::ID));
      if (stored) deleteCall(*database, table, row->get(fld::ID));
    }
    return 0;
  } catch (...) {
    return 0;
  }
}
