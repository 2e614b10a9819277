// repman/field_catalogue.cpp: field catalogue, template store and SQL builder.
#include "repman/field_catalogue.h"

#include <basekit/report_bound.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "repman/rep_context.h"

namespace folioprint {

using namespace gridcore;

namespace {

// Describes the fields a template report can show, loads one stored template as references to
// them, and turns it into SQL text. CFieldCatalogue fills itself on the first lookup and owns the
// entries; CTemplateStore borrows pointers, so the catalogue must outlive it. The calls go in the
// order load, applyUserOverrides, buildSQL, insertFilter, since load clears earlier values and
// buildSQL leaves a placeholder for the filter. Select aliases equal catalogue keys, which lets
// columnList map result columns back to entries and combineTotals find their aggregate letters.
struct JoinClause {
  unsigned bit;
  const char* clause;
};

// Order matters: d reads u, and da reads both ua and u, so those aliases must come first. The
// regions3 joins are inner, so a call without a matching region or country drops out once that bit
// is set; the left joins keep it. The count(*)=1 test limits ua to account codes held by one user,
// so that join cannot multiply calls.
constexpr JoinClause kJoins[] = {
    {kJoinRegions, " join regions3 r3 on (c3.REGION_ID=r3.ID)"},
    {kJoinUsers, " left join users u on (c3.USER_EXT=u.Ext and u.Ext<>'')"},
    {kJoinAccUsers, " left join users ua on (c3.ACCODE=ua.AccCode and ua.AccCode<>'' and ua.AccCode in (select AccCode from users group by AccCode having count(*)=1))"},
    {kJoinDepts, " left join departments d on (u.DeptID=d.ID)"},
    {kJoinAccDepts, " left join departments da on (ifnull(ua.DeptID, u.DeptID)=da.ID)"},
    {kJoinWhiteList, " left join whitelist wl on (c3.NUMBER=wl.Phone)"},
    {kJoinLines, " left join lines co on (c3.CO=co.CO)"},
    {kJoinCountries, " join regions3 rc3 on (c3.COUNT_ID=rc3.ID)"},
    {kJoinCallCats, " left join callcats cc on (c3.PROP6=cc.ID)"},
};

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// An empty string is fine here: s[0] is then the terminator, and allDigits refuses it, as it
// refuses a lone "-".
bool isInteger(const std::string& s) { return allDigits(s[0] == '-' ? s.substr(1) : s); }

bool isDirection(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "asc" || s == "desc";
}

}  // namespace

// ---- catalogue ----

void CFieldCatalogue::add(CFieldEntry e) {
  auto owned = std::make_unique<CFieldEntry>(std::move(e));
  // A new entry can collide with two others, one holding its key and one its number, so both are
  // looked up before anything is removed. count comes first because operator[] would insert a null
  // pointer.
  CFieldEntry* earlier[2] = {nullptr, nullptr};
  if (!owned->key.empty() && byKey_.count(owned->key)) earlier[0] = byKey_[owned->key];
  if (byProp_.count(owned->propId)) earlier[1] = byProp_[owned->propId];
  for (CFieldEntry* old : earlier) {
    if (!old) continue;
    // Out of both maps first, then freed: neither map may keep it.
    if (!old->key.empty() && byKey_[old->key] == old) byKey_.erase(old->key);
    if (byProp_.count(old->propId) && byProp_[old->propId] == old) byProp_.erase(old->propId);
    owned_.erase(std::remove_if(owned_.begin(), owned_.end(), [old](const auto& p) { return p.get() == old; }),
                 owned_.end());
    // When key and number belong to the same entry, it was just freed; clearing the second slot
    // keeps the loop from touching it again.
    if (earlier[1] == old) earlier[1] = nullptr;
  }
  if (!owned->key.empty()) byKey_[owned->key] = owned.get();
  byProp_[owned->propId] = owned.get();
  owned_.push_back(std::move(owned));
}

void CFieldCatalogue::field(const char* key, int propId, const char* caption, int width, char aggregate,
                            unsigned joins, std::string sql) {
  CFieldEntry e;
  e.width = width, e.caption = caption, e.key = key, e.sql = std::move(sql), e.propId = std::to_string(propId);
  e.kind = key[0], e.aggregate = aggregate, e.joins = joins;
  add(std::move(e));
}

// The key goes into sql because buildSQL groups and orders by select aliases: number 4101 yields
// "group by sUSERNAME", the column selected under that name.
void CFieldCatalogue::reference(int propId, const char* key, unsigned joins) {
  CFieldEntry e;
  e.sql = key, e.propId = std::to_string(propId), e.joins = joins;
  add(std::move(e));
}

// Runs once, so the cost caption and the privileges are those of the first lookup; without a
// context they are "Cost" and 0. Fields must be registered before references, since ref copies the
// join bits of the field it names.
void CFieldCatalogue::fill() {
  const std::string cost = ctx_ ? ctx_->moneyCaption("Cost") : "Cost";
  const int privs = ctx_ ? std::atoi(ctx_->parameter("_privs_").c_str()) : 0;
  const std::string accode = "ifempty(" + sqlw::AccountCodeSql("c3.ACCODE", privs) + ", 'Empty')";
  field("sUSERNAMEEXT", 2050, "User Name/Ext", 200, 0, 0x03, "ifnull(u.Name, 'Unknown')||'/'||ifnull(c3.USER_EXT, 'Unknown')");
  field("sUSERNAME", 2057, "User Name", 200, 0, 0x02, "ifnull(u.Name, 'Unknown')");
  field("sTYPE", 2055, "Call Type", 100, 0, 0x01, "ifnull(c3.CALL_TYPE, 'Unknown')");
  field("sCATEGORY", 2063, "Call Category", 200, 0, 0x101, "ifnull(cc.Name, 'Unknown')");
  field("sCOUNTRY", 2081, "Country", 200, 0, 0x81, "ifnull(rc3.Name, 'Unknown')");
  field("sREGION", 2052, "Region", 200, 0, 0x11,
        "r3.Name||ReplaceChar((case when r3.DispPath='' or r3.DispPath is null then '' else ' ('||r3.DispPath||')' "
        "end), '~', '/')");
  field("sSHORTREGION", 2056, "Short Region", 200, 0, 0x11, "r3.Name");
  field("nTCOUNT", 2072, "# Total", 50, 's', 0x01, "count(*)");
  field("nICOUNT", 2073, "# Incom.", 50, 's', 0x01, "xcount(c3.CALL_TYPE like 'I%')");
  field("nOCOUNT", 2074, "# Outg.", 50, 's', 0x01, "xcount(c3.CALL_TYPE like 'O%')");
  field("dTDURATION", 2075, "Tot. Dur.", 50, 's', 0x01, "sum(c3.DURATION_DATETIME)");
  field("dADURATION", 2076, "Avg. Dur.", 50, 'g', 0x01, "avg(c3.DURATION_DATETIME)");
  field("dMINDURATION", 2077, "Min. Dur.", 50, 'i', 0x01, "min(c3.DURATION_DATETIME)");
  field("dMAXDURATION", 2078, "Max. Dur.", 50, 'a', 0x01, "max(c3.DURATION_DATETIME)");
  // The sum of the stored costs: a row shows it rounded, the totals round the sum of these.
  field("mCOST", 2079, cost.c_str(), 55, 's', 0x01, "sum(c3.GRAND)");
  field("sNUMBER", 2053, "Number", 200, 0, 0x01, "ifnull(c3.NUMBER, 'Unknown')");
  field("sDEPARTMENT", 2080, "Department", 200, 0, 0x07, "ifnull(d.Name, 'Unknown')");
  field("sUSEREXT", 2058, "Ext.", 100, 0, 0x01, "ifnull(c3.USER_EXT, 'Unknown')");
  field("sCONTACT", 2060, "Contact Name", 200, 0, 0x09, "ifnull(wl.Name, 'Unknown')");
  field("sCOLINE", 2061, "CO(Trunk)/Line", 200, 0, 0x21, "ifnull(c3.CO, 'Unknown')||'/'||ifnull(co.TelNo, 'Unknown')");
  field("sACCODE", 2071, "Account Code", 100, 0, 0x01, accode);
  field("sUSERACNAME", 2066, "User Actual Name", 200, 0, 0x43, "ifnull(ifnull(ua.Name, u.Name), 'Unknown')");
  // 0x243 is 0x200, 0x40, 0x02 and 0x01: the da join falls back from ua.DeptID to u.DeptID, so
  // both user joins have to be present.
  field("sDEPTACNAME", 2082, "Department Actual Name", 200, 0, 0x243, "ifnull(da.Name, 'Unknown')");
  field("sCITY", 2083, "City", 200, 0, 0x11, "(case when r3.Name is null or r3.ID=r3.CountID then 'Unknown' else r3.Name end)");

  auto ref = [this](int propId, const char* key) {
    auto it = byKey_.find(key);
    // A key with no field of its own, such as sCO or sGRAND, gets only the calls bit.
    reference(propId, key, it == byKey_.end() ? kJoinCalls : it->second->joins);
  };
  const std::pair<int, const char*> grouping[] = {
      {4097, "sUSERNAMEEXT"}, {4101, "sUSERNAME"}, {4099, "sNUMBER"},   {4110, "sDEPARTMENT"},
      {4102, "sUSEREXT"},     {4104, "sCONTACT"},  {4105, "sCOLINE"},   {4109, "sACCODE"},
      {4111, "sCOUNTRY"},     {4098, "sREGION"},   {4112, "sSHORTREGION"}, {4107, "sCATEGORY"},
      {4100, "sTYPE"},        {4113, "sUSERACNAME"}, {4114, "sDEPTACNAME"}, {4115, "sCITY"}};
  for (const auto& [id, key] : grouping) ref(id, key);
  ref(1024, "sUSEREXT");
  ref(1025, "sCO");
  ref(1026, "sNUMBER");
  ref(1027, "sPABX_DATETIME");
  ref(1028, "sDURATION_DATETIME");
  ref(1029, "sOPERATOR");
  ref(1030, "sGRAND");
  ref(1031, "sREGION");
  ref(1139, "sCOUNTRY");
  ref(1140, "sSHORTREGION");
  ref(1032, "sACCODE");
  reference(1064, "sUSERNAME", 0x03);
  ref(1128, "nTCOUNT");
  ref(1129, "nICOUNT");
  ref(1130, "nOCOUNT");
  reference(1143, "mCOST/1", kJoinCalls);
  ref(1131, "dTDURATION");
  ref(1132, "dADURATION");
  ref(1133, "dMINDURATION");
  ref(1134, "dMAXDURATION");
  ref(1135, "sDEPARTMENT");
  ref(1136, "sUSERNAMEEXT");
  reference(1064, "sUSERNAME", 0x02);  // replaces the first
  ref(1137, "sCONTACT");
  ref(1138, "sCOLINE");
  ref(1132, "sACCODE");  // replaces dADURATION
  ref(1141, "sTYPE");
  ref(1142, "sCATEGORY");
  ref(1144, "sUSERACNAME");
  ref(1145, "sDEPTACNAME");
  ref(1146, "sCITY");
  // Registered so that load accepts property 200; buildSQL takes its value from properties.
  reference(200, "limit", 0);
}

HRESULT CFieldCatalogue::entry(const std::string& key, const CFieldEntry** out) {
  if (byKey_.empty()) fill();
  auto it = byKey_.find(key);
  if (out) *out = it == byKey_.end() ? nullptr : it->second;
  return it == byKey_.end() ? E_NOINTERFACE : S_OK;
}

HRESULT CFieldCatalogue::caption(const std::string& key, std::string* out) {
  const CFieldEntry* e = nullptr;
  const HRESULT hr = entry(key, &e);
  if (out) *out = e ? e->caption : "";
  return hr;
}

const CFieldEntry* CFieldCatalogue::byPropId(const std::string& propId) {
  if (byKey_.empty()) fill();
  auto it = byProp_.find(propId);
  return it == byProp_.end() ? nullptr : it->second;
}

// ---- template store ----

void CTemplateStore::clear() {
  columns.clear(), grouping.clear(), ordering.clear(), limit.clear();
  properties.clear();
  joins = 0;
}

// Reads the template in four passes, one per number range, each in the stored Prop5 order. A
// single unknown number empties the store again, so no half-loaded template is left behind.
HRESULT CTemplateStore::load(const std::string& id) {
  clear();
  // The id is pasted into the statement unquoted, so it has to be a plain integer.
  if (!isInteger(id)) return E_INVALIDARG;
  struct Range {
    int low, high;
    std::vector<const CFieldEntry*>* list;
  } ranges[] = {{2048, 4095, &columns}, {4096, 8191, &grouping}, {1024, 2047, &ordering}, {200, 200, &limit}};
  for (const Range& r : ranges) {
    sqlw::SQLQuery q(db_);
    q.SQLCompileF(
        "select PropID, InnerValue from rtemp3_props where RootID=%s and PropID>=%d and PropID<=%d order by Prop5/1 "
        "asc",
        id.c_str(), r.low, r.high);
    while (q.SQLNext()) {
      const std::string propId = q.SQLValue(0) ? q.SQLValue(0) : "";
      const CFieldEntry* e = catalogue_.byPropId(propId);
      if (!e) {
        clear();
        return E_NOINTERFACE;
      }
      r.list->push_back(e);
      joins |= e->joins;
      const std::string value = q.SQLValue(1) ? q.SQLValue(1) : "";
      // A value starting with AskUser is left out, so the property stays without a value until an
      // override supplies one.
      if (!value.empty() && value.rfind("AskUser", 0) != 0) properties[propId] = value;
    }
  }
  return S_OK;
}

// Call after load, which clears properties. "~1024~desc~" has tildes at 0, 5 and 10, which gives
// number 1024 and value desc. A piece with fewer than three tildes is ignored, and a later value
// replaces an earlier one, so UserFilter wins over UserOrder.
HRESULT CTemplateStore::applyUserOverrides(const CRepContext& ctx) {
  for (const char* key : {"UserOrder", "UserFilter"}) {
    const std::string text = ctx.parameter(key);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('&', start);
      if (end == std::string::npos) end = text.size();
      const std::string piece = text.substr(start, end - start);
      const size_t t1 = piece.find('~');
      const size_t t2 = t1 == std::string::npos ? t1 : piece.find('~', t1 + 1);
      const size_t t3 = t2 == std::string::npos ? t2 : piece.find('~', t2 + 1);
      if (t3 != std::string::npos) properties[piece.substr(t1 + 1, t2 - t1 - 1)] = piece.substr(t2 + 1, t3 - t2 - 1);
      start = end + 1;
    }
  }
  return S_OK;
}

HRESULT CTemplateStore::buildSQL(std::string* out) {
  if (!out) return E_POINTER;
  out->clear();
  std::string select;
  for (const CFieldEntry* e : columns) select += (select.empty() ? "" : ", ") + e->sql + " as " + e->key;
  std::string doubled;
  // One "%s" must remain for the filter, so percent signs in the fields are doubled: like 'I%'
  // becomes like 'I%%', and insertFilter turns it back.
  for (char c : select) doubled += c == '%' ? "%%" : std::string(1, c);
  std::string from = "calls3 c3";
  for (const JoinClause& j : kJoins)
    if (joins & j.bit) from += j.clause;
  std::string sql = "select " + doubled + " from " + from + " %s ";
  std::string group;
  for (const CFieldEntry* e : grouping) group += (group.empty() ? "" : ", ") + e->sql;
  if (!group.empty()) sql += " group by " + group;
  std::string order;
  for (const CFieldEntry* e : ordering) {
    auto it = properties.find(e->propId);
    // An ordering entry without a value takes no part in sorting; an override with an empty value
    // does count and is refused below.
    if (it == properties.end()) continue;
    // Values come from the page: only a direction may follow a column.
    if (!isDirection(it->second)) return E_INVALIDARG;
    order += (order.empty() ? "" : ", ") + e->sql + " " + it->second;
  }
  if (!order.empty()) sql += " order by " + order;
  // Read from the values, not from the limit list, so an override can add a limit to a template
  // that has none. Empty and negative values are refused; SQLite would take a negative limit as no
  // limit.
  auto lim = properties.find("200");
  if (lim != properties.end()) {
    if (!allDigits(lim->second)) return E_INVALIDARG;
    sql += " limit " + lim->second;
  }
  *out = sql;
  return S_OK;
}

// Tests the doubled percent first, so "%%s" comes out as the text "%s" and does not take the
// filter. The filter itself is not scanned, so its percent signs stay as they are. A second "%s"
// is copied unchanged.
std::string insertFilter(const std::string& built, const std::string& filter) {
  std::string out;
  bool inserted = false;
  for (size_t i = 0; i < built.size(); ++i) {
    if (built[i] == '%' && i + 1 < built.size() && built[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (built[i] == '%' && i + 1 < built.size() && built[i + 1] == 's' && !inserted) {
      out += filter;
      inserted = true;
      ++i;
    } else {
      out += built[i];
    }
  }
  return out;
}

// ---- rows ----

HRESULT columnList(CFieldCatalogue& catalogue, const sqlw::SQLQuery& query, std::vector<const CFieldEntry*>* out) {
  if (!out) return E_POINTER;
  out->clear();
  for (int i = 0; i < query.SQLColCount(); ++i) {
    const CFieldEntry* e = nullptr;
    const char* name = query.SQLName(i);
    // Works because buildSQL names each column by its key. One unknown name empties the list, so
    // positions cannot drift from the columns.
    if (!name || Failed(catalogue.entry(name, &e))) {
      out->clear();
      return E_NOINTERFACE;
    }
    out->push_back(e);
  }
  return S_OK;
}

HRESULT rowSnapshot(const sqlw::SQLQuery& query, std::vector<std::string>* out) {
  if (!out) return E_POINTER;
  out->clear();
  for (int i = 0; i < query.SQLColCount(); ++i) {
    const char* v = query.SQLValue(i);
    out->push_back(v ? v : "");
  }
  return S_OK;
}

// Averages ("g") fall into the sum branch, and count tells how many rows went in: 30 and then 10
// leave 40 with count 2.
HRESULT combineTotals(std::vector<CTotalsCell>& cells, const sqlw::SQLQuery& query,
                      const std::vector<const CFieldEntry*>& columns) {
  const int n = query.SQLColCount();
  const bool first = cells.empty();
  if (!first && static_cast<int>(cells.size()) != n) return E_INVALIDARG;
  if (first) cells.resize(n);
  for (int i = 0; i < n; ++i) {
    CTotalsCell& c = cells[i];
    const char* name = query.SQLName(i);
    const char* v = query.SQLValue(i);
    const std::string text = v ? v : "";
    const long long integer = std::strtoll(text.c_str(), nullptr, 10);
    const double money = std::strtod(text.c_str(), nullptr);
    if (first) {
      c.type = name ? name[0] : 0;
      // A column beyond the list, or with a null entry, gets aggregate 0 and is added up if its
      // type is numeric.
      c.aggregate = i < static_cast<int>(columns.size()) && columns[i] ? columns[i]->aggregate : 0;
      c.text = text, c.integer = integer, c.money = money, c.count = 1;
      continue;
    }
    switch (c.type) {
      case 'd':
      case 'n':
      case 't':
        c.integer = c.aggregate == 'a' ? std::max(c.integer, integer)
                    : c.aggregate == 'i' ? std::min(c.integer, integer)
                                         : c.integer + integer;
        break;
      case 'm':
        c.money = c.aggregate == 'a' ? std::max(c.money, money)
                  : c.aggregate == 'i' ? std::min(c.money, money)
                                       : c.money + money;
        break;
      default:
        // Skips the count as well, so a text cell keeps the first row's text and count 1.
        continue;  // text does not combine
    }
    ++c.count;
  }
  return S_OK;
}

}  // namespace folioprint
