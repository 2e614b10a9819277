// repman/reports/account_listings.cpp: "DetailedAcc" and "DetailedAccClass", the calls
// that carry an account code, one group per code. "Prop1" "true" masks every code.
// "WithoutCode" "1" lists the calls without a code too (those "where" selects), as one
// group with an empty code.
#include <basekit/sqlfuncs.h>
#include <basekit/sqlw.h>

#include "fixed/sql_text.h"
#include "repman/data_level.h"
#include "repman/rep_error.h"
#include "repman/reports/call_listing.h"
#include "repman/reports/listing_reports.h"

namespace folioprint {

namespace {

// Lists calls grouped by account code, in two variants that differ by an AccountSpec, either drawn
// on pages or handed to the spreadsheet route. accountTable builds the grouping table g1 with one
// row per code, and accountCalls selects the calls behind one of those rows. CAccountListing draws
// both levels, while CAccountLevels feeds the same two queries to a level provider. Both must
// filter and join alike, or a group's totals would not match the calls listed under it.
struct AccountSpec {
  bool classes;  // DetailedAccClass: the contacts join and the "Class" column
  // Widths of the totals row under each group. generate adds colGap to each but the second.
  std::vector<int> totalsPoints;
  // Names of the stored call texts on the spreadsheet route, in the order of accountColumns: eight
  // for kAcc, seven for kAccClass. A column added there needs its name here.
  std::vector<std::string> callFields;
};

// The reports and level objects keep references to these two specs, and CAccountProv takes them as
// template arguments, so they must stay objects of static storage.
const AccountSpec kAcc = {false, {130, 45, 170, 50},
                          {"CALLTIME", "STARTTIME", "CALLDURATION", "NUMBERDIALED", "CALLREGION", "CALLCOST", "CALLDIR",
                           "USER"}};
const AccountSpec kAccClass = {true, {130, 45, 230, 80},
                               {"CALLTIME", "STARTTIME", "CALLDURATION", "NUMBERDIALED", "CALLREGION", "CALLCOST",
                                "CLASS"}};

// Formats a count of seconds as a date or a time of day. A null value counts as 0 and is formatted
// like any other number.
std::string timeText(const char* seconds, bool date) {
  char buf[256];
  const int32_t t = seconds ? static_cast<int32_t>(std::strtoll(seconds, nullptr, 10)) : 0;
  if (date)
    sqlw::PrintCurFmtDate(t, buf, sizeof buf, false);
  else
    sqlw::PrintCurFmtTime(t, buf, sizeof buf, false);
  return buf;
}

// Six shared columns, then either "Class" or "Type" and "Extension". The widths are balanced so
// that both variants add up to 485; widening one column means narrowing another.
std::vector<CallColumn> accountColumns(const AccountSpec& s) {
  std::vector<CallColumn> c = {
      {"Call Date", 95, [](CCallRow& r) { return timeText(r.raw("CALLTIME"), true); }},
      {"Start Time", 35, [](CCallRow& r) { return timeText(r.raw("STARTTIME"), false); }},
      cols::duration("Duration", 45),
      cols::field("Dial Number", s.classes ? 60 : 50, "NUMBER"),
      cols::region("Destination", s.classes ? 170 : 120),
      cols::cost("Cost", s.classes ? 60 : 30)};
  if (s.classes) {
    c.push_back(cols::field("Class", 20, "CLASS"));
  } else {
    c.push_back(cols::field("Type", 20, "c3.CALL_TYPE"));
    c.push_back(cols::field("Extension", 90, "USER_EXT"));
  }
  return c;
}

// One row per code. The condition ACCODE<>'' drops null codes as well, since comparing null yields
// null. The users join accepts a code only when exactly one user holds it: if two users shared
// code 77, each of its calls would join twice and double COUNT and COST, so such a code shows
// 'unknown' instead.
std::string accountTable(const CRepContext& ctx, bool classes) {
  // A call without a code has a null or an empty one: both are the one empty code.
  const std::string filter =
      listsCallsWithoutCode(ctx) ? ctx.parameter("where") : whereWith(ctx.parameter("where"), "ACCODE<>'' ");
  // The two %s take the filter and then the order text, in that sequence.
  return fillSql(std::string("create table g1 as select ifnull(u.Name, 'unknown') AS USERNAME, USER_EXT as USER, "
                             "count(*) as COUNT, xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, "
                             "sum(DURATION_DATETIME) as DURATION, sum(GRAND) as COST, ifnull(c3.ACCODE, '') as "
                             "ACCODE,c3.PBX_TIME as STARTTIME,c3.PABX_DATETIME as CALLTIME") +
                     (classes ? ", case when wl.Name is null then 'P' else 'B' end as CLASS" : "") +
                     " from calls3 c3 left join users u on (c3.ACCODE=u.AccCode and u.AccCode<>'' and u.AccCode in (select AccCode from users group by AccCode having count(*)=1)) left join regions3 r3 on "
                     "(c3.REGION_ID=r3.ID) " +
                     (classes ? "left join whiteList wl on (c3.Number=wl.Phone) " : "") + "%s group by ifnull(c3.ACCODE, '') %s",
                 {filter, ctx.parameter("order")});
}

/// The calls of one account; "0" selects none when there is no account row.
std::string accountCalls(const CRepContext& ctx, bool classes, bool hasRow, const std::string& code) {
  // The empty code needs the same ifnull as the grouping in accountTable, because a plain
  // ACCODE='' would miss the calls whose code is null.
  const std::string where = whereWith(ctx.parameter("where"), !hasRow         ? "0"
                                                              : code.empty() ? "ifnull(c3.ACCODE, '')=''"
                                                                             : "c3.ACCODE=" + sqlQuote(code));
  // Repeats the users join of accountTable, so a code held by several users adds no duplicate call
  // rows here either.
  return std::string("select ifnull(u.Name, '') as 'USER_NAME', ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', "
                  "DURATION_DATETIME,  PABX_DATETIME as CALLTIME, PBX_TIME as STARTTIME, r3.Name as REGION_NAME, "
                  "NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, c3.COUNT_ID, r3.FullCode as REGION_CODE, "
                  "c3.REGION_ID, c3.CO, c3.CALL_TYPE") +
          (classes ? ",case when wl.Name is null then 'P' else 'B' end as CLASS" : "") +
          " from calls3 c3 left join users u on (c3.ACCODE=u.AccCode and u.AccCode<>'' and u.AccCode in (select AccCode from users group by AccCode having count(*)=1)) left join regions3 r3 on (c3.REGION_ID=r3.ID) " +
          (classes ? "left join whiteList wl on (c3.Number=wl.Phone) " : "") + where + " " + ctx.parameter("order");
}

class CAccountListing : public CListingRep {
public:
  // The columns come from the parameter spec and not from spec_, because the base class is built
  // before the member is set.
  CAccountListing(CRepContext* ctx, CRepParamHolder* holder, const AccountSpec& spec,
                  gridcore::HRESULT (*createProv)(const gridcore::GUID&, void**))
      : CListingRep(ctx, holder, Family::Detail, accountColumns(spec)), spec_(spec), createProv_(createProv) {}

  // Runs the statements of the page route without drawing: the grouping, then the calls of each
  // account.
  void runQueries(sqlw::SQLDB& main) override {
    sqlw::SQLDB db;
    sqlw::SQLQuery accounts;
    buildGroupTable(db, accounts, *ctx_, accountTable(*ctx_, spec_.classes), true, "select * from g1 order by USERNAME");
    CCallRow account(accounts);
    while (accounts.SQLNext()) {
      sqlw::SQLQuery calls(&main);
      compileOne(calls, accountCalls(*ctx_, spec_.classes, true, account.text("ACCODE")));
      // The rows are dropped; stepping through them is what carries the query to its end.
      while (calls.SQLNext()) {
      }
      calls.Close();
    }
    accounts.Close();
  }

  void generate(CDBHolder& holder) override {
    // The spreadsheet route does its own grouping through CAccountLevels, so nothing below may run
    // for it.
    if (ctx_->spreadsheetRoute()) {
      runSpreadsheetRoute(createProv_, holder, *ctx_);
      return;
    }
    const bool mask = masksAccountCodes(*ctx_);
    sqlw::SQLDB db;
    sqlw::SQLQuery accounts;
    buildGroupTable(db, accounts, *ctx_, accountTable(*ctx_, spec_.classes), true, "select * from g1 order by USERNAME");
    CCallRow account(accounts);
    std::vector<GroupRecord> groups;
    std::vector<int> widths;
    // For kAcc this gives 130, 170 and 50 plus colGap each, and a plain 45 in second place.
    for (size_t i = 0; i < spec_.totalsPoints.size(); ++i) widths.push_back(spec_.totalsPoints[i] + (i == 1 ? 0 : colGap));
    while (accounts.SQLNext()) {
      // The real code is kept for the query and the shown one for the page. Querying with the
      // shown text would search for the mask itself.
      const std::string code = account.text("ACCODE");
      const std::string shown = shownAccountCode(code, mask);
      newPageBold(true);
      CTextRow header({"Account Code: " + shown,
                       "User Name: " + account.text("USERNAME") + "  Extension: " + account.text("USER")},
                      {100, 365});
      drawRow(header);
      ruleRegular();
      sqlw::SQLQuery calls(holder.database());
      compileOne(calls, accountCalls(*ctx_, spec_.classes, true, code));
      drawCalls(calls);
      calls.Close();
      ruleBold(true);
      GroupRecord g = readGroup(accounts, "USERNAME");
      // The name becomes code/user from the shown code, so the mask also holds in the totals row,
      // the summary table and the chart.
      g.name = shown + "/" + g.name;
      CTextRow totals = groupTotalsRow(g, widths);
      drawRow(totals);
      // Kept for the summary, which is drawn after the accounts query has been closed.
      groups.push_back(g);
      ruleRegular();
    }
    accounts.Close();
    newPageIfNeeded();
    summaryCaption("Summary Table");
    totalsOpening();
    const std::vector<int> summaryWidths = {170, 170, 85, 85};
    CTextRow head({"Account Code/User Name", "Duration", ctx_->moneyCaption("Cost"), "# Total"}, summaryWidths);
    drawRow(head);
    totalsClosing();
    GroupRecord sum;
    std::vector<std::string> names;
    std::vector<double> costs;
    std::vector<int> counts;
    // Fills the table, the report totals and the three chart vectors in one pass, so that entry i
    // of each vector belongs to the same account.
    for (const GroupRecord& g : groups) {
      CTextRow row({g.name, durationText(g.duration), moneyText(g.cost), std::to_string(g.count)}, summaryWidths);
      drawRow(row);
      sum.add(g);
      names.push_back(g.name);
      costs.push_back(MoneyUp(g.cost));
      counts.push_back(g.count);
    }
    ruleBold(true);
    CTextRow total({"Report Summary:", durationText(sum.duration), moneyText(sum.cost), std::to_string(sum.count)},
                   summaryWidths);
    drawRow(total);
    ruleRegular();
    drawGroupChart(names, costs, counts, "Accounts Summary", "Users");
  }

private:
  // A reference, not a copy: the spec must outlive the report.
  const AccountSpec& spec_;
  gridcore::HRESULT (*createProv_)(const gridcore::GUID&, void**);
};

// ---- the spreadsheet route ----

class CAccountLevels : public CLevelSpec {
public:
  explicit CAccountLevels(const AccountSpec& spec) : spec_(spec), columns_(accountColumns(spec)) {}
  // Returned by reference, hence the static vector.
  const std::vector<std::string>& fields() const override {
    static const std::vector<std::string> kFields = {"ACCODE", "DURATION", "OCOUNT", "ICOUNT", "COUNT", "COST", "UNK"};
    return kFields;
  }
  const std::vector<std::string>& secondFields() const override { return spec_.callFields; }
  bool isDuration(const std::string& f) const override { return f == "DURATION"; }
  void fillFirst(CLevelCursor& level, sqlw::SQLDB&, CRepContext& ctx) const override {
    // The group text and the cost are made in the read-back; the code itself stays
    // beside them for the calls of the account.
    const std::string code = masksAccountCodes(ctx) ? "case when ACCODE='' then '' else '****' end" : "ACCODE";
    // ACCODE becomes the group caption, for example "Code: ****   User Name: unknown   Extension:
    // 101" when masking is on. The ifnull calls matter because joining a null with || makes the
    // whole caption null.
    buildGroupLevel(level, ctx, accountTable(ctx, spec_.classes), true,
                    "select 'Code: '||" + code +
                        "||'   User Name: '||ifnull(USERNAME, '')||'   Extension: '||ifnull(USER, '') as ACCODE, "
                        "DURATION, OCOUNT, ICOUNT, COUNT, to_money(ifnull(COST, 0)) as COST, USERNAME, USER, "
                        "STARTTIME, CALLTIME, ACCODE as RAW_ACCODE from g1 order by USERNAME");
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }
  // Reads RAW_ACCODE since ACCODE holds the caption by now. Without a parent row the condition "0"
  // leaves the level empty; parent itself must not be null.
  void fillSecond(CLevelCursor& level, CLevelCursor* parent, sqlw::SQLDB& main, CRepContext& ctx) const override {
    storeCallTexts(level, "rep", spec_.callFields, columns_, main,
                   accountCalls(ctx, spec_.classes, parent->hasRow(), parent->value("RAW_ACCODE")));
  }
  int secondCount(CLevelCursor& level) const override { return level.count("rep"); }

private:
  const AccountSpec& spec_;
  std::vector<CallColumn> columns_;
};

// The spec is a template argument, so each report gets a provider class and a static levels object
// of its own.
template <const AccountSpec& S>
class CAccountProv : public CLevelProv {
public:
  // levels() is static and builds its object on first call, so it can be used before the base
  // class exists.
  CAccountProv() : CLevelProv(levels()) {}
  static const CAccountLevels& levels() {
    static const CAccountLevels kLevels(S);
    return kLevels;
  }
};
using CDetailedAccProv = CAccountProv<kAcc>;
using CDetailedAccClassProv = CAccountProv<kAccClass>;

gridcore::HRESULT createDetailedAccProv(const gridcore::GUID& iid, void** out) {
  return createObject<CDetailedAccProv>(iid, out);
}
gridcore::HRESULT createDetailedAccClassProv(const gridcore::GUID& iid, void** out) {
  return createObject<CDetailedAccClassProv>(iid, out);
}

}  // namespace

// The caller owns the result. Spec and provider creator must belong to the same variant, or the
// pages and the spreadsheet would show different columns.
CFolioprintRep* createDetailedAcc(CRepContext* ctx, CRepParamHolder* holder) {
  return new CAccountListing(ctx, holder, kAcc, createDetailedAccProv);
}
CFolioprintRep* createDetailedAccClass(CRepContext* ctx, CRepParamHolder* holder) {
  return new CAccountListing(ctx, holder, kAccClass, createDetailedAccClassProv);
}

}  // namespace folioprint
