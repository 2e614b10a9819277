// repman/reports/region_listing.cpp: "DetailedRegions", calls grouped by destination
// region at a chosen level. One query over the calls; the report groups its rows.
#include <basekit/sqlfuncs.h>
#include <basekit/sqlw.h>

#include <cctype>

#include "fixed/sql_text.h"
#include "repman/reports/call_listing.h"
#include "repman/reports/listing_reports.h"
#include "repman/rep_error.h"

namespace folioprint {

namespace {

/// "1,2,3" as integers joined by ","; nothing when any item is not an integer.
std::optional<std::string> integerList(const std::string& text) {
  // Rebuilds the list from the parsed numbers, so nothing but integers and commas gets into the in
  // (...) clauses made from it. "12, 7" gives "12,7"; one bad item rejects the whole text.
  std::string out;
  size_t from = 0;
  // The test is <= so that what follows a trailing comma counts as an item too, an empty one: for
  // "5," from becomes 2, which is also the size.
  while (from <= text.size()) {
    size_t end = text.find(',', from);
    if (end == std::string::npos) end = text.size();
    const std::string_view item = trimBlanks(std::string_view(text).substr(from, end - from));
    const std::optional<int> n = sqlCount(item);
    if (!n) return std::nullopt;
    if (!out.empty()) out += ',';
    out += std::to_string(*n);
    from = end + 1;
  }
  return out;
}

// One heading of the report with its running totals; id decides whether the next call still
// belongs to it.
struct RegionGroup {
  std::string id, name, code, path;
  int count = 0, duration = 0;
  double cost = 0;
  /// The path with "~" as "/", then "/" and the name; the name alone when the path is
  /// empty or the name itself.
  std::string text() const {
    if (path.empty() || path == name) return name;
    // A path "Europe~Spain" with the name "Madrid" comes out as "Europe/Spain/Madrid".
    std::string p = path;
    for (char& c : p)
      if (c == '~') c = '/';
    return p + "/" + name;
  }
};

class CDetailedRegions : public CListingRep {
public:
  CDetailedRegions(CRepContext* ctx, CRepParamHolder* holder)
      : CListingRep(ctx, holder, Family::Detail,
                    {cols::callDate(95), cols::duration("Duration", 40), cols::field("Dial Number", 80, "NUMBER"),
                     {"User/Extension", 120,
                      [](CCallRow& r) {
                        // Half the cell buffer each, cut on character boundaries.
                        return cutUtf8(r.text("USER_NAME"), 127) + "/" + cutUtf8(r.text("USER_EXT"), 128);
                      }},
                     cols::cost("Cost", 35), cols::field("Region Name", 120, "REGION_NAME")}) {}

  std::string reportTitle() override { return "Detailed Call Listing By Region"; }

  void generate(CDBHolder& holder) override {
    // Nothing to draw on: this report writes PDF only.
    if (ctx_->spreadsheetRoute()) throw rl::CRepError(gridcore::E_NOTIMPL, "GRIDCORE generator is not implemented");
    const std::string prop = ctx_->parameter("Prop1");
    // 1 groups by the chosen regions themselves, 0 by their direct children, and 2, for any other
    // value, by the call's own region, which needs no region set.
    const int mode = prop == "TheseRegions" ? 1 : prop == "SubRegions" ? 0 : 2;
    sqlw::SQLDB regions;
    if (mode != 2) buildRegionSet(regions, mode);

    sqlw::SQLDB& main = *holder.database();
    sqlw::SQLQuery q(&main);
    compileOne(q, insertClause(kCallQuery, ctx_->parameter("where")));
    CCallRow call(q);
    std::vector<RegionGroup> groups;
    bool open = false, first = true;
    std::string previousRegion;
    RegionGroup current;
    while (q.SQLNext()) {
      const std::string regionId = call.text("c3.REGION_ID");
      // The lookup runs again only when the region id changes. The flag covers a first call whose
      // id is empty: it equals the initial previousRegion, and without the flag no group would be
      // opened for it.
      if (first || regionId != previousRegion) {
        RegionGroup g{regionId, call.text("REGION_NAME"), call.text("REGION_CODE"), call.text("REGION_FULLNAME")};
        if (mode != 2) levelRegion(regions, call.text("r3.Path"), g);
        // Different regions can lead to the same group: with 5 and 6 both under 2, the step from 5
        // to 6 keeps group 2 open. Only neighbouring calls are compared, so grouping follows the
        // order of the query.
        if (!open || g.id != current.id) {
          if (open) closeGroup(current, groups);
          current = g;
          open = true;
          openGroup(current);
        }
      }
      first = false;
      previousRegion = regionId;
      // Counted after the switch, so a call that opens a group goes into that group's totals and
      // not into those of the one just closed.
      ++current.count;
      current.cost += call.number("GRAND");
      current.duration += call.integer("DURATION_DATETIME");
      std::vector<std::string> texts;
      for (int c = 0; c < static_cast<int>(columns_.size()); ++c) texts.push_back(columnText(columns_, c, call));
      // The same widths, in the same order, as the columns given to the constructor; change both
      // together.
      CTextRow row(std::move(texts), {95, 40, 80, 120, 35, 120});
      drawRow(row);
    }
    // No later row closes the last group. Without calls none is open, and the summary is still
    // drawn, with zero totals.
    if (open) closeGroup(current, groups);
    q.Close();
    drawRegionSummary(groups);
  }

private:
  static constexpr char kCallQuery[] =
      "select ifnull(u.Name, 'unknown') as 'USER_NAME', ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', "
      "DURATION_DATETIME,  PABX_DATETIME, r3.Name as REGION_NAME, NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, "
      "c3.COUNT_ID, r3.FullCode as REGION_CODE, c3.REGION_ID, r3.ParentID, r3.Path from calls3 c3 left join users u "
      "on (c3.USER_EXT=u.Ext and u.Ext<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s order by c3.COUNT_ID, r3.Level, "
      "c3.REGION_ID, c3.PABX_DATETIME desc";

  void buildRegionSet(sqlw::SQLDB& db, int mode) {
    const std::string selected = ctx_->parameter("selectedRegions");
    std::string create;
    if (!selected.empty()) {
      const std::optional<std::string> ids = integerList(selected);
      if (!ids) throw rl::CRepError(0, "selectedRegions is not a list of region ids: " + selected);
      // For "3,8" mode 1 copies the regions with ID in (3,8), mode 0 those with ParentID in (3,8).
      create = std::string("create table cregions3 as select * from calls.regions3 where ") +
               (mode == 1 ? "ID" : "ParentID") + " in (" + *ids + ")";
    } else {
      // With nothing selected, mode 1 takes the regions whose ParentID is -1 and mode 0 the level
      // right below them.
      create = mode == 1 ? "create table cregions3 as select * from calls.regions3 where ParentID=-1"
                         : "create table cregions3 as select * from calls.regions3 where ParentID in (select ID from "
                           "regions3 where ParentID=-1)";
    }
    // The set is copied into a private in-memory database. The main one has to be attached before
    // the copy and can be detached after it, since later lookups read cregions3 alone.
    db.Open(":memory:", 2);
    db.initEx();
    attachMainReadOnly(db, *ctx_);
    execOne(db, create);
    db.ExecSQL("create index IX_CREGIONS3_ID on cregions3(ID)");
    db.ExecSQL("create index IX_CREGIONS3_LEVEL on cregions3(Level)");
    db.ExecSQL("detach database calls");
  }

  /// The region of the set on the call's path, when there is one.
  static void levelRegion(sqlw::SQLDB& db, const std::string& path, RegionGroup& g) {
    const std::optional<std::string> ids = path.empty() ? std::nullopt : integerList(path);
    if (!ids) return;  // no region, or a path that is no id list: the call keeps its own
    sqlw::SQLQuery q(&db);
    // One row is read, the one with the lowest Level. For the path "1,4,17" with 4 and 17 in the
    // set, the call goes to 4 if that has the lower Level.
    q.SQLCompile(("select ID, DispPath, FullCode, Name from cregions3 where ID in (" + *ids + ") order by level asc").c_str());
    if (q.SQLNext()) {
      // A NULL column becomes "", because a std::string must not be built from a null pointer.
      auto text = [&](int c) { return std::string(q.SQLValue(c) ? q.SQLValue(c) : ""); };
      g.id = text(0), g.path = text(1), g.code = text(2), g.name = text(3);
    }
    q.Close();
  }

  void openGroup(const RegionGroup& g) {
    newPageBold(true);
    CTextRow header({"Region:", g.text(), "IDD Code:", g.code}, {35, 230, 50, 80});
    drawRow(header);
    ruleRegular();
  }

  void closeGroup(const RegionGroup& g, std::vector<RegionGroup>& groups) {
    ruleBold(true);
    CTextRow totals({"Region Summary:", durationText(g.duration), "", moneyText(g.cost), "Total Calls:",
                     std::to_string(g.count)},
                    {95, 80, 167, 35, 60, 50});
    drawRow(totals);
    ruleRegular();
    // Copied once the totals are complete; the summary and its chart are drawn from these copies.
    groups.push_back(g);
  }

  void drawRegionSummary(const std::vector<RegionGroup>& groups) {
    const std::vector<int> widths = {250, 90, 90, 90};
    summaryCaption("Summary Table");
    totalsOpening();
    CTextRow header({"Country", "Duration", "Cost Total", "Calls Count"}, widths);
    drawRow(header);
    totalsClosing();
    RegionGroup sum;
    std::vector<std::string> names;
    std::vector<double> costs;
    std::vector<int> counts;
    for (const RegionGroup& g : groups) {
      CTextRow row({g.name, durationText(g.duration), moneyText(g.cost), std::to_string(g.count)}, widths);
      drawRow(row);
      sum.count += g.count, sum.cost += g.cost, sum.duration += g.duration;
      names.push_back(g.name);
      // The chart gets the cost after MoneyUp, while the total line adds up the unconverted costs.
      costs.push_back(MoneyUp(g.cost));
      counts.push_back(g.count);
    }
    ruleBold(true);
    CTextRow total({"Report Summary:", durationText(sum.duration), moneyText(sum.cost), std::to_string(sum.count)},
                   widths);
    drawRow(total);
    ruleRegular();
    drawGroupChart(names, costs, counts, "Calls By Destination Summary", "Destinations", "Totals", false);
  }
};

}  // namespace

CFolioprintRep* createDetailedRegions(CRepContext* ctx, CRepParamHolder* holder) {
  return new CDetailedRegions(ctx, holder);
}

}  // namespace folioprint
