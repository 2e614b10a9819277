// Location and pricing of a call: time normalisation, the operator's tariff tree
// filtered for this call, the region by its longest code, and the rate tiers.
//
// Every lookup is one prepared query against the rating cache, limited to the
// prefixes of the dialled number; the candidate lists are tens of records.
#include "cache.h"
#include "rating_internal.h"
#include "row_internal.h"
#include "textnum.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace smdr {
namespace {

// Kinds of tariff records (oper3PropsLookup ids; stored in oper3_props.PropID).
enum Kind {
  kRegionCode = 2,
  kNumberPrefix = 3,
  kCOLine = 5,
  kUserExt = 6,
  kCallType = 7,
  kNumberLength = 9,
  kSetRegion = 10,
  kExpandRegion = 11,
  kTransparentPrefix = 12,
  kCheckRegion = 13,
  kAccessCode = 32,
  kTimeSlot = 128,
  kRate = 256,
};

// One tariff record read for a call. NULL columns read as "null".
struct Candidate {
  std::string id, parentid, propid, innervalue, fullcode, level, path, prop1, prop2, prop3, operid, dispvalue;
  long long kind = 0;
  long long codeLen = 0;
  long long depth = 0;
  int prop3Class = 0;  // 0 NULL, 1 number, 2 other text
  double prop3Value = 0;
};

using CandidateList = std::vector<Candidate>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool isBlankOrNull(const std::string& text) { return text.empty() || text == "null"; }
long long whole(const std::string& text) { return parseWhole(text.c_str()); }
double decimal(const std::string& text) { return parseDecimal(text.c_str()); }

// The prefixes of the number, longest code first: bound to the code lists of the
// candidate and region lookups. A number shorter than the code repeats itself.
std::vector<std::string> prefixes(const std::string& number, int longest) {
  std::vector<std::string> out;
  out.reserve(longest > 0 ? longest : 0);
  for (int n = longest; n >= 1; --n) out.push_back(number.substr(0, std::min<size_t>(n, number.size())));
  return out;
}

// ---------------------------------------------------------------- time

int clampInt(long long v) {
  // Wide enough for any real date, narrow enough that timegm's own sums cannot overflow.
  constexpr long long kLimit = 1LL << 30;
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

void normalizeCallTime(CallRow& row) {
  if (row.isNull(fld::PABXTime)) {
    long long hour = whole(row.get(fld::THour));
    long long minute = whole(row.get(fld::TMin));
    long long second = whole(row.get(fld::TSec));
    long long day = whole(row.get(fld::DDay));
    long long month = whole(row.get(fld::DMonth));
    long long year = whole(row.get(fld::DYear));
    const std::string& part = row.get(fld::TPart);
    if (equalsNoCase(part, "pm")) {
      if (hour < 12) hour += 12;
    } else if (equalsNoCase(part, "am")) {
      if (hour == 12) hour = 0;
    }
    if (year < 70)
      year += 2000;
    else if (year <= 100)
      year += 1900;
    std::tm tm{};
    tm.tm_year = clampInt(year - 1900);
    tm.tm_mon = clampInt(month - 1);
    tm.tm_mday = clampInt(day);
    tm.tm_hour = clampInt(hour);
    tm.tm_min = clampInt(minute);
    tm.tm_sec = clampInt(second);
    // The PBX's clock is taken as it is: no time zone, no daylight saving.
    time_t t = timegm(&tm);
    if (t != static_cast<time_t>(-1)) {
      long long sinceMidnight = tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
      row.set(fld::WDAY, formatInt(tm.tm_wday));
      row.set(fld::PABXTime, formatInt(t));
      row.set(fld::PBX_TIME, formatInt(sinceMidnight));
      row.set(fld::PBX_DATE, formatInt(t - sinceMidnight));
      row.set(fld::DYear, formatInt(tm.tm_year + 1900LL));
      row.set(fld::THour, formatInt(tm.tm_hour));
      row.set(fld::TPart, "null");
    }
  }

  if (row.isNull(fld::CallDur)) {
    double seconds = (decimal(row.get(fld::DuHour)) * 60 + decimal(row.get(fld::DuMin))) * 60 +
                     decimal(row.get(fld::DuSec)) + 0.1 * decimal(row.get(fld::DuTenths));
    row.set(fld::CallDur, formatG(seconds));
  }

  bool holiday = false;
  try {
    CacheQuery q(Lookup::Holiday);
    q.bind(1, row.get(fld::DYear));
    q.bind(2, row.get(fld::DMonth));
    q.bind(3, row.get(fld::DDay));
    holiday = q.next();
  } catch (const sqlw::CSQLError&) {
    // An unreadable holiday table counts as "no holiday".
  }
  row.set(fld::ISHOLIDAY, holiday ? "1" : "0");

  if (row.isNull(fld::CALL_TYPE)) row.set(fld::CALL_TYPE, row.get(fld::IsIncoming) == "TRUE" ? "I" : "O");
  if (row.isNull(fld::IsIncoming) && equalsNoCase(row.get(fld::CALL_TYPE), "I")) row.set(fld::IsIncoming, "TRUE");

  if (!row.isNull(fld::Ring) && row.isNull(fld::RING_DATETIME)) {
    // Minutes, a point, seconds: "1.25" is 85 seconds.
    const std::string& ring = row.get(fld::Ring);
    size_t point = ring.find('.');
    long long minutes = whole(ring.substr(0, point));
    long long seconds = point == std::string::npos ? 0 : whole(ring.substr(point + 1));
    row.set(fld::RING_DATETIME, formatInt(minutes * 60 + seconds));
  }
}

// ---------------------------------------------------------------- candidates

// SQLite 2.8 order of a typeless column: NULL, then numbers by value, then text.
// Prop3 may be stored as text, which SQLite 3 would sort "120" before "60".
bool prop3Before(const Candidate& a, const Candidate& b) {
  if (a.prop3Class != b.prop3Class) return a.prop3Class < b.prop3Class;
  if (a.prop3Class == 1) return a.prop3Value < b.prop3Value;
  if (a.prop3Class == 2) return a.prop3 < b.prop3;
  return false;
}

CandidateList readCandidates(const std::string& number) {
  CandidateList list;
  const std::vector<std::string> codes = prefixes(number, state().longestOperCode);
  CacheQuery q(Lookup::Candidates);
  for (size_t i = 0; i < codes.size(); ++i) q.bind(static_cast<int>(i + 1), codes[i]);
  while (q.next()) {
    Candidate c;
    c.id = q.text(0);
    c.parentid = q.text(1);
    c.propid = q.text(2);
    c.innervalue = q.text(3);
    c.fullcode = q.text(4);
    c.level = q.text(5);
    // Closed by ",-1" so that every ancestor id in it stands between commas.
    c.path = std::string(q.text(6)) + ",-1";
    c.prop1 = q.text(7);
    c.prop2 = q.text(8);
    c.prop3 = q.text(9);
    c.operid = q.text(10);
    c.dispvalue = q.text(11);
    c.kind = whole(c.propid);
    c.codeLen = parseWhole(q.text(12));
    c.depth = whole(c.level);
    if (q.isNull(9)) {
      c.prop3Class = 0;
    } else if (isNumber(c.prop3)) {
      c.prop3Class = 1;
      c.prop3Value = decimal(c.prop3);
    } else {
      c.prop3Class = 2;
    }
    list.push_back(std::move(c));
  }
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.codeLen != b.codeLen) return a.codeLen > b.codeLen;
    if (a.depth != b.depth) return a.depth > b.depth;
    if (a.kind != b.kind) return a.kind > b.kind;
    return prop3Before(a, b);
  });
  return list;
}

// Every prefix of every operator code (FullCode is text: the lookup compares texts).
std::unordered_set<std::string> codePrefixes() {
  std::unordered_set<std::string> out{""};
  sqlite3_stmt* stmt = nullptr;
  sqlite3* db = state().cache.handle();
  if (sqlite3_prepare_v2(db, "select FullCode from coper3_props where typeof(FullCode)='text'", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw sqlw::CSQLError(sqlite3_errcode(db), sqlite3_errmsg(db));
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string code(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    for (size_t n = 1; n <= code.size(); ++n) out.insert(code.substr(0, n));
  }
  sqlite3_finalize(stmt);
  return out;
}

// A PBX dials the same codes over and over: the candidate lists are kept for as long as
// the cache holds the same tables, by the longest start of the number (up to the longest
// code) that begins some operator code. Numbers that share it bind the same codes that
// exist: longer starts are no code, and a shorter number repeats only itself. Rating
// changes its copy, never the kept list.
void gatherCandidates(const CallRow& row, CandidateList& list) {
  static unsigned generation = 0;
  static std::unordered_set<std::string> prefixSet;
  static std::unordered_map<std::string, CandidateList> kept;
  constexpr size_t kMaxKept = 4096;
  const RatingState& s = state();
  if (generation != s.generation || prefixSet.empty()) {
    kept.clear();
    prefixSet = codePrefixes();
    generation = s.generation;
  }
  const std::string& number = row.get(fld::Number);
  const size_t longest = std::min(number.size(), static_cast<size_t>(std::max(s.longestOperCode, 0)));
  size_t length = 0;
  while (length < longest && prefixSet.count(number.substr(0, length + 1))) ++length;
  std::string key = number.substr(0, length);
  auto it = kept.find(key);
  if (it == kept.end()) {
    CandidateList read = readCandidates(number);
    if (kept.size() >= kMaxKept) kept.clear();
    it = kept.emplace(std::move(key), std::move(read)).first;
  }
  list = it->second;
}

// CO Line and User Ext: the value must be one of the record's comma-separated list.
bool matchList(Candidate& c, const std::string& value) {
  if (isBlankOrNull(c.prop1)) c.prop1 = "," + c.innervalue + ",";
  return contains(c.prop1, "," + value + ",");
}

bool matchProperty(Candidate& c, CallRow& row, bool checkRegion) {
  switch (c.kind) {
    case kTimeSlot: {
      long long day = row.get(fld::ISHOLIDAY) == "1" ? 7 : whole(row.get(fld::WDAY));
      long long mask = whole(c.prop3);
      if (day < 0 || day > 62 || !((mask >> day) & 1)) return false;
      long long second = whole(row.get(fld::PBX_TIME));
      return whole(c.prop1) <= second && second <= whole(c.prop2);
    }
    case kNumberLength: {
      long long length = static_cast<long long>(row.get(fld::Number).size());
      return whole(c.prop1) <= length && length <= whole(c.prop2);
    }
    case kCallType: {
      long long mask = whole(c.prop1);
      const std::string& type = row.get(fld::CALL_TYPE);
      switch (type.empty() ? '\0' : type[0]) {
        case 'I':
        case 'i':
          return (mask & 2) != 0;
        case 'O':
        case 'o':
          return (mask & 1) != 0;
        case 'T':
        case 't':
          return (mask & 4) != 0;
        default:
          return type == c.prop3 && (mask & 8) != 0;
      }
    }
    case kCOLine:
      return matchList(c, row.get(fld::CO));
    case kUserExt:
      return matchList(c, row.get(fld::Ext));
    case kNumberPrefix:
    case kAccessCode: {
      const std::string& accepted = row.get(fld::AccessCode);
      // Once a code is accepted, other codes pass only on its own path.
      if (accepted != "null" && accepted != c.fullcode) return contains(row.get(fld::AcceptedPath), "," + c.id + ",");
      if (c.kind == kNumberPrefix) {
        const std::string& value = c.innervalue;
        bool wildcard = !value.empty() && value.back() == '*';
        if (!wildcard && value != row.get(fld::Number)) return false;
      }
      row.set(fld::AccessCode, c.fullcode);
      row.set(fld::AcceptedPath, "," + c.path + ",");
      return true;
    }
    case kCheckRegion: {
      if (!checkRegion) return true;
      if (isBlankOrNull(c.prop1)) c.prop1 = "," + c.innervalue + ",";
      return contains("," + row.get(fld::REGION_PATH) + ",", c.prop1);
    }
    default:
      return true;
  }
}

// Drops the candidate and every candidate below it.
void pruneSubtree(CandidateList& list, size_t index) {
  const std::string framed = "," + list[index].id + ",";
  list.erase(list.begin() + static_cast<long>(index));
  std::erase_if(list, [&](const Candidate& c) { return contains(c.path, framed); });
}

// Walks from the head; each failure drops a subtree and starts the walk again, since
// the accepted code that later records are checked against may have changed.
void filterCandidates(CandidateList& list, CallRow& row, bool checkRegion) {
  size_t i = 0;
  while (i < list.size()) {
    if (matchProperty(list[i], row, checkRegion)) {
      ++i;
    } else {
      pruneSubtree(list, i);
      i = 0;
    }
  }
}

// ---------------------------------------------------------------- pricing

void applyRateTier(CallRow& row, const Candidate& tier, const Candidate* next) {
  const double price = decimal(tier.prop1);
  const double unit = decimal(tier.prop2);
  const double start = decimal(tier.prop3);
  double end = decimal(row.get(fld::CallDur)) - static_cast<double>(state().durationCorrection);
  if (next && next->kind == kRate) {
    double s = decimal(next->prop3);
    if (-1 < s && s < end) end = s;  // this tier ends where the next one starts
  }
  if (start >= end && start >= 0) return;
  double units = 1;  // one-off charge (start -1 or less)
  if (start > -1) {
    // A unit of 0 seconds would divide by zero: the tier's span is then one unit.
    if (unit > 0) {
      units = std::ceil((end - start) / unit);
      units = std::trunc(std::clamp(units, -9e15, 9e15));
    }
  }
  double sum = decimal(row.get(fld::grand)) + units * price * state().surcharge;
  // Rounded to six significant digits after every tier, as stored costs always were.
  row.set(fld::grand, formatG(sum));
}

// ---------------------------------------------------------------- region

void locateRegion(CallRow& row) {
  std::string number = row.get(fld::Number);
  if (!row.isNull(fld::AccessCode)) {
    size_t k = row.get(fld::AccessCode).size();
    number = k < number.size() ? number.substr(k) : std::string();
  }
  if (row.get(fld::PrependPrefix) == "TRUE") number = row.get(fld::RegionPrefix) + number;
  const bool inCountry = !row.isNull(fld::CountID);
  const std::string country = row.get(fld::CountID);
  const int longest = state().longestRegionCode;
  const std::vector<std::string> codes = prefixes(number, longest);
  try {
    CacheQuery q(inCountry ? Lookup::RegionInCountry : Lookup::Region);
    for (size_t i = 0; i < codes.size(); ++i) q.bind(static_cast<int>(i + 1), codes[i]);
    if (inCountry) q.bind(longest + 1, country);
    if (!q.next()) return;
    const std::string code = q.text(1);
    const long long level = parseWhole(q.text(6));
    row.set(fld::RegionPrefix, code);
    row.set(fld::REGION_PATH, q.text(2));
    row.set(fld::REGION_ID, q.text(0));
    row.set(fld::CityID, q.text(0));
    row.set(fld::CityName, q.text(5));
    const bool setCountry = !inCountry;
    if (setCountry) row.set(fld::CountID, q.text(3));
    if (q.next() && parseWhole(q.text(6)) == level && std::string_view(q.text(1)).size() == code.size()) {
      // Two regions answer equally well: region -2, "Ambiguous Region".
      row.set(fld::RegionPrefix, "");
      row.set(fld::REGION_PATH, "-1");
      row.set(fld::REGION_ID, "-2");
      row.set(fld::CityID, "null");
      row.set(fld::CityName, "null");
      if (setCountry) row.set(fld::CountID, "-2");
    }
  } catch (const sqlw::CSQLError&) {
    // Location ends here; what was written stays.
  }
}

// ---------------------------------------------------------------- operator

void resolveOperator(CallRow& row, const CandidateList& list, int pass) {
  std::string op = "null", branch, rateParent;
  std::string regionId = "null", country = "null", regionPath = "null";
  bool located = false;
  const bool pricing = isBlankOrNull(row.get(fld::grand));  // a driver's own cost is kept
  if (!list.empty()) {
    op = list.front().operid;
    branch = list.front().path;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const Candidate& c = list[i];
    if (c.operid != op) continue;
    // Same branch: one path leads into the other (the closing "-1" left out).
    size_t shorter = std::min(c.path.size(), branch.size());
    size_t common = shorter >= 2 ? shorter - 2 : 0;
    if (c.path.compare(0, common, branch, 0, common) != 0) continue;
    if (c.kind == kRate) {
      if (rateParent.empty()) {
        rateParent = c.parentid;
        row.set(fld::RateCode, c.fullcode);
      }
      if (c.parentid == rateParent && pricing) {
        const Candidate* next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        applyRateTier(row, c, next && next->parentid == c.parentid ? next : nullptr);
      }
    } else if (regionId == "null" &&
               (c.kind == kRegionCode || c.kind == kSetRegion || c.kind == kExpandRegion ||
                c.kind == kTransparentPrefix)) {
      if (c.kind == kRegionCode || c.kind == kSetRegion) {
        regionId = c.innervalue;
        country = c.prop1;
        regionPath = c.prop2;
        row.set(fld::CityID, c.innervalue);
        row.set(fld::CityName, c.dispvalue);
        row.set(fld::RegionNodeID, c.id);
      }
      if (c.kind == kRegionCode) {
        row.set(fld::RegionPrefix, c.fullcode);
      } else {
        row.set(fld::RegionPrefix, c.prop3);
        row.set(fld::PrependPrefix, "TRUE");
      }
      located = true;
    } else if (c.kind == kAccessCode) {
      row.set(fld::AccessCode, c.fullcode);
      located = true;
    }
  }
  if (pass != 0) return;
  row.set(fld::OperID, op);
  row.set(fld::REGION_ID, regionId);
  row.set(fld::CountID, country.empty() ? "null" : country);
  row.set(fld::REGION_PATH, regionPath);
  if (located) locateRegion(row);
}

}  // namespace

int rateCall(sqlw::SQLDB* database, CallRow* rowPtr) {
  CallRow& row = *rowPtr;
  normalizeCallTime(row);
  CandidateList list;
  try {
    gatherCandidates(row, list);
  } catch (const sqlw::CSQLError&) {
    return 0;
  }
  filterCandidates(list, row, false);
  resolveOperator(row, list, 0);
  if (std::any_of(list.begin(), list.end(), [](const Candidate& c) { return c.kind == kCheckRegion; })) {
    // The located region decides which branches stay; the charge starts again from nothing.
    filterCandidates(list, row, true);
    row.set(fld::grand, "null");
    resolveOperator(row, list, 1);
  }
  if (keepsStatements(row)) return keepCalls3Insert(row) ? 1 : 0;
  return database && runCalls3Insert(*database, row) ? 1 : 0;
}

}  // namespace smdr
