// repman/reports/custom_listings.cpp: "DetailedCustom" (eight fixed call columns and a
// summary row) and "DetailedCustom2" (the caller's columns, captions and widths).
#include <basekit/sqlw.h>

#include <cstdio>
#include <cstdlib>

#include "fixed/sql_text.h"
#include "repman/data_level.h"
#include "repman/rep_error.h"
#include "repman/reports/call_listing.h"
#include "repman/reports/listing_reports.h"

namespace folioprint {

namespace {

// Lists calls in two reports, each either drawn row by row on the page or handed to a spreadsheet
// provider when spreadsheetRoute() says so. The first builds its cells from customColumns() on
// both routes. The second reads its columns from parameters into settings_, which the layout, the
// drawing and the provider share, so they must be read before a width or caption is asked for;
// they are cleared at the end. On its spreadsheet route the second report puts itself into the
// context as "thisRep", where the level and the provider find it.
constexpr char kCustomQuery[] =
    "select ifnull(u.Name, 'unknown') as 'USER_NAME', ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', "
    "DURATION_DATETIME,  PABX_DATETIME, r3.Name as REGION_NAME, NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, "
    "c3.COUNT_ID, r3.FullCode as REGION_CODE, c3.REGION_ID, c3.CO, c3.CALL_TYPE from calls3 c3 left join users u on "
    "(c3.USER_EXT=u.Ext and u.Ext<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s %s";

// The order is tied by position to kFields in CCustomLevels and to the row widths in
// CDetailedCustom::generate, so a column added or moved here must change there too. Position 2,
// for example, is "USEREXT" there and 100 wide. That cell holds at most 126 + 1 + 126 = 253 bytes.
std::vector<CallColumn> customColumns() {
  return {cols::callDate(95),
          cols::field("CO", 30, "c3.CO"),
          {"Extension/User", 100,
           [](CCallRow& r) {
             // Half the cell each, cut on character boundaries.
             return cutUtf8(r.text("USER_EXT"), 126) + "/" + cutUtf8(r.text("USER_NAME"), 126);
           }},
          cols::duration("Duration", 40),
          cols::region("Region Name", 110),
          cols::field("Dial Number", 90, "NUMBER"),
          cols::cost("Cost", 30),
          cols::field("Type", 20, "c3.CALL_TYPE")};
}

std::string customQuery(const CRepContext& ctx) {
  // The two parameters fill the %s places in this order. The query text has no keyword of its own
  // there, so a non-empty "where" or "order" must bring its own.
  return fillSql(kCustomQuery, {ctx.parameter("where"), ctx.parameter("order")});
}

class CCustomLevels : public CLevelSpec {
public:
  const std::vector<std::string>& fields() const override {
    static const std::vector<std::string> kFields = {"CALLTIME",   "COLINE",       "USEREXT",  "CALLDURATION",
                                                     "CALLREGION", "NUMBERDIALED", "CALLCOST", "CALLDIR"};
    return kFields;
  }
  bool isDuration(const std::string&) const override { return false; }
  void fillFirst(CLevelCursor& level, sqlw::SQLDB& main, CRepContext& ctx) const override {
    storeCallTexts(level, "g1", fields(), customColumns(), main, customQuery(ctx));
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }
  // One level only: the child set stays empty.
  void fillSecond(CLevelCursor& level, CLevelCursor*, sqlw::SQLDB& main, CRepContext&) const override {
    storeCallTexts(level, "rep", fields(), customColumns(), main, "");
  }
  int secondCount(CLevelCursor&) const override { return 0; }
};

class CDetailedCustomProv : public CLevelProv {
public:
  CDetailedCustomProv() : CLevelProv(levels()) {}
  static const CCustomLevels& levels() {
    // One shared instance is enough because this level keeps no state between calls; CCustom2Level
    // does, and is therefore a member of its provider.
    static const CCustomLevels kLevels;
    return kLevels;
  }
};

gridcore::HRESULT createDetailedCustomProv(const gridcore::GUID& iid, void** out) {
  return createObject<CDetailedCustomProv>(iid, out);
}

class CDetailedCustom : public CListingRep {
public:
  CDetailedCustom(CRepContext* ctx, CRepParamHolder* holder)
      : CListingRep(ctx, holder, Family::Custom, customColumns()) {}

  // Runs the same statement as the page route to its last row without drawing anything.
  void runQueries(sqlw::SQLDB& main) override {
    sqlw::SQLQuery q(&main);
    compileOne(q, customQuery(*ctx_));
    while (q.SQLNext()) {
    }
    q.Close();
  }

  void generate(CDBHolder& holder) override {
    if (ctx_->spreadsheetRoute()) {
      runSpreadsheetRoute(createDetailedCustomProv, holder, *ctx_);
      return;
    }
    sqlw::SQLQuery q(holder.database());
    compileOne(q, customQuery(*ctx_));
    // Built once, before the first row: it reads through q, so in each pass of the loop it gives
    // the values of the current row.
    CCallRow call(q);
    int count = 0, duration = 0;
    double cost = 0;  // double: a float loses cents over many calls
    while (q.SQLNext()) {
      std::vector<std::string> texts;
      for (int c = 0; c < static_cast<int>(columns_.size()); ++c) texts.push_back(columnText(columns_, c, call));
      CTextRow row(std::move(texts), {95, 30, 100, 40, 110, 90, 30, 20});
      drawRow(row);
      ++count;
      duration += call.integer("DURATION_DATETIME");
      cost += call.number("GRAND");
    }
    q.Close();
    // The bold rule comes before the summary and ruleRegular() after it, so that only the summary
    // is drawn in that state.
    ruleBold(true);
    // The summary has five cells with widths of its own, since its labels do not line up with the
    // eight call columns.
    CTextRow summary({"Report Summary: ", "Total Calls - ", std::to_string(count), durationText(duration), moneyText(cost)},
                     {95, 54, 76, 254, 60});
    drawRow(summary);
    ruleRegular();
  }
};

// ---- DetailedCustom2 ----

/// The caller's column settings: "fieldCount", "colW<i>" and "col<i>" (i decimal).
struct CustomColumns {
  std::vector<int> widths;
  std::vector<std::string> captions;

  // Sets both vectors to one common size, which the other methods rely on. A missing "fieldCount"
  // means no columns; text that sqlCount rejects, or a number outside the range, throws before the
  // old settings are touched. With "2" it reads "colW0", "col0", "colW1" and "col1".
  void read(const CRepContext& ctx) {
    const std::string text = ctx.parameter("fieldCount");
    const std::optional<int> n = text.empty() ? std::optional<int>(0) : sqlCount(text);
    // The sheet has 256 columns; a page has no use for more.
    if (!n || *n < 0 || *n > 256) throw rl::CRepError(gridcore::E_INVALIDARG, "fieldCount must be 0 to 256: " + text);
    widths.assign(*n, 0);
    captions.assign(*n, "");
    for (int i = 0; i < *n; ++i) {
      // atoi turns a missing or non-numeric width into 0, and layoutSetup copes with a sum of 0.
      widths[i] = std::atoi(ctx.parameter("colW" + std::to_string(i)).c_str());
      captions[i] = ctx.parameter("col" + std::to_string(i));
    }
  }
  void clear() {
    widths.clear();
    captions.clear();
  }
};

// Without ordered the last place stays empty. The record count uses that form, because the order
// does not change the number of rows.
std::string custom2Query(const CRepContext& ctx, bool ordered) {
  return fillSql("select %s from %s %s %s", {ctx.parameter("colList"), ctx.parameter("fromList"),
                                                         ctx.parameter("where"), ordered ? ctx.parameter("order") : ""});
}

class CDetailedCustom2;
// Declared ahead because generate() needs the creator, while the provider needs the complete
// report class.
gridcore::HRESULT createDetailedCustom2Prov(const gridcore::GUID& iid, void** out);

class CDetailedCustom2 : public CListingRep {
public:
  CDetailedCustom2(CRepContext* ctx, CRepParamHolder* holder) : CListingRep(ctx, holder, Family::Custom, {}) {}

  std::string caption(int column, int) override {
    return column >= 0 && column < static_cast<int>(settings_.captions.size()) ? settings_.captions[column] : "";
  }
  int columnCount(int* lines) override {
    if (lines) *lines = 1;
    return static_cast<int>(settings_.widths.size());
  }
  int columnWidth(int column) override {
    return column >= 0 && column < static_cast<int>(settings_.widths.size()) ? settings_.widths[column] : 0;
  }

  void layoutSetup() override {
    fontSize = 9;
    leftMargin = 25;
    settings_.read(*ctx_);
    const int count = static_cast<int>(settings_.widths.size());
    long long sum = 0;
    for (int w : settings_.widths) sum += w;
    // What is left after margins, gaps and the requested widths. Suppose a page of 600, margins of
    // 25, a gap of 5 and widths 100 and 300: 600 - 15 - 50 - 400 = 135 is spare. It is shared in
    // proportion, 33 and 101, giving 133 and 401; rounding down keeps the columns within the page.
    // If all widths are 0, the spare is split evenly. The 64-bit type keeps w * spare from
    // overflowing int.
    const long long spare = pageWidth - (count + 1LL) * colGap - rightMargin - leftMargin - sum;
    if (spare < 1) {
      // The page widens; the columns keep their widths.
      pageWidth = static_cast<int>(pageWidth - spare + static_cast<long long>(count) * colGap);
    } else if (count > 0) {
      for (int& w : settings_.widths)
        w += static_cast<int>(sum > 0 ? w * spare / sum : spare / count);
    }
    // Comes last so that the base setup sees the final page width and column widths.
    CFolioprintRep::layoutSetup();
  }

  bool finish() override {
    settings_.clear();
    return true;
  }

  void generate(CDBHolder& holder) override {
    if (ctx_->spreadsheetRoute()) {
      settings_.read(*ctx_);
      // The provider is created through a plain function and can't be given the report, so it is
      // passed through the context. The guard below takes it out again when the block is left,
      // also by an exception, so that no pointer to this report stays behind.
      ctx_->setObject("thisRep", this);
      struct Done {
        CDetailedCustom2& rep;
        ~Done() {
          rep.context().removeObject("thisRep");
          rep.settings_.clear();
        }
      } done{*this};
      runSpreadsheetRoute(createDetailedCustom2Prov, holder, *ctx_);
      return;
    }
    sqlw::SQLDB& main = *holder.database();
    const std::string from = ctx_->parameter("fromList"), where = ctx_->parameter("where");
    sqlw::SQLQuery q(&main);
    compileOne(q, custom2Query(*ctx_, true));
    int durationCol = -1, costCol = -1;
    std::string count, durationTotal, costTotal;
    const int n = static_cast<int>(settings_.widths.size());
    bool first = true;
    while (q.SQLNext()) {
      // The totals are queried once, and only if there is a row; otherwise all three texts stay
      // empty. The query names c3, so "fromList" must define that alias. The columns that receive
      // totals are recognised by the result names "clDuration" and "clCost".
      if (first) {
        first = false;
        sqlw::SQLQuery totals(&main);
        compileOne(totals, fillSql("select count(*), PrintDuration(sum(c3.DURATION_DATETIME)), "
                                                "to_money(sum(c3.GRAND)) from %s %s",
                                                {from, where}));
        if (totals.SQLNext()) {
          auto text = [&](int c) { return std::string(totals.SQLValue(c) ? totals.SQLValue(c) : ""); };
          count = text(0), durationTotal = text(1), costTotal = text(2);
        }
        totals.Close();
        for (int c = 0; c < q.SQLColCount(); ++c) {
          const std::string name = q.SQLName(c) ? q.SQLName(c) : "";
          if (name == "clDuration") durationCol = c;
          if (name == "clCost") costCol = c;
        }
      }
      std::vector<std::string> texts;
      // A null value becomes an empty cell, and long text is cut to 255 bytes on a character
      // boundary.
      for (int c = 0; c < n; ++c) texts.push_back(q.SQLValue(c) ? cutUtf8(q.SQLValue(c), 255) : "");
      CTextRow row(std::move(texts), settings_.widths);
      drawRow(row);
    }
    q.Close();
    ruleBold(true);
    if (durationCol >= 0 || costCol >= 0) {
      std::vector<std::string> texts(n);
      // The query may return more columns than "fieldCount" asks for. With 3 columns and "clCost"
      // at index 4 there is no cell for the total, and it is left out.
      if (durationCol >= 0 && durationCol < n) texts[durationCol] = durationTotal;
      if (costCol >= 0 && costCol < n) texts[costCol] = costTotal;
      CTextRow totals(std::move(texts), settings_.widths);
      drawRow(totals);
      ruleRegular();
      newPageBold(true);
      yCursor -= 3 * rowGap / 4;
    }
    CTextRow records({"Number of records: ", count}, {85, 100});
    drawRow(records);
  }

  // Public because the provider reads the widths from here.
  CustomColumns settings_;
  /// The spreadsheet route's result-column names, empty without a record.
  std::vector<std::string> names;
};

// The caller's query as one level "ReportBodyEx": it runs in the level's database with
// the main database attached, so that the generator reads its rows by column name.
class CCustom2Level : public CLevelSpec {
public:
  const std::vector<std::string>& fields() const override {
    static const std::vector<std::string> kNone;
    return kNone;
  }
  bool isDuration(const std::string&) const override { return false; }
  // Attaches the main database first, since the query names its tables but runs in level.db. A
  // first run takes just the column names from row one; the second, through readBack, supplies the
  // rows. Throws if no report is in the context.
  void fillFirst(CLevelCursor& level, sqlw::SQLDB&, CRepContext& ctx) const override {
    auto* rep = static_cast<CDetailedCustom2*>(ctx.object("thisRep"));
    if (!rep) throw rl::CRepError(gridcore::E_INVALIDARG, "No report pointer provied in Intialize method");
    attachMainReadOnly(level.db, ctx);
    sqlw::SQLQuery q(&level.db);
    compileOne(q, custom2Query(ctx, true));
    rep->names.clear();
    if (q.SQLNext())
      for (int c = 0; c < q.SQLColCount(); ++c) rep->names.push_back(q.SQLName(c) ? q.SQLName(c) : "");
    q.Close();
    level.readBack(custom2Query(ctx, true));
    // Kept for firstCount, which puts it in parentheses and counts it like a table; fillFirst must
    // therefore have run before.
    records_ = custom2Query(ctx, false);
  }
  // The rows the query gives, whatever tables its clauses name.
  int firstCount(CLevelCursor& level) const override { return level.count(("(" + records_ + ")").c_str()); }
  void fillSecond(CLevelCursor& level, CLevelCursor*, sqlw::SQLDB& main, CRepContext&) const override {
    storeCallTexts(level, "rep", {"UNK"}, {}, main, "");
  }
  int secondCount(CLevelCursor&) const override { return 0; }

private:
  // Mutable because the fill methods are const in the base class.
  mutable std::string records_;
};

class CDetailedCustom2Prov : public CLevelProv {
public:
  // The base is constructed before level_, so its constructor may keep the reference but must not
  // call the level yet.
  CDetailedCustom2Prov() : CLevelProv(level_) {}

  // Looks up the report before the base binds, so that the overrides below can already answer.
  // Without a report they give 0 or empty text.
  HRESULT Bind(CDBHolder* holder, CRepContext* ctx) override {
    rep_ = ctx ? static_cast<CDetailedCustom2*>(ctx->object("thisRep")) : nullptr;
    return CLevelProv::Bind(holder, ctx);
  }
  HRESULT FieldCount(int32_t* count) override {
    if (!count) return gridcore::E_POINTER;
    *count = rep_ ? static_cast<int32_t>(rep_->settings_.widths.size()) : 0;
    return gridcore::S_OK;
  }
  HRESULT ColumnWidth(int32_t index, int32_t* width) override {
    if (!width) return gridcore::E_POINTER;
    *width = rep_ ? rep_->columnWidth(index) : 0;
    return gridcore::S_OK;
  }
  // A negative index asks for a caption: -1 is column 0, -2 is column 1. Other indexes ask for the
  // query's column name. Without records no names were collected, so the index itself serves as
  // the name; an index past the last name gives empty text.
  HRESULT FieldName(int32_t index, std::string* name) override {
    if (!name) return gridcore::E_POINTER;
    name->clear();
    if (!rep_) return gridcore::S_OK;
    if (index < 0) {
      *name = rep_->caption(-1 - index, 0);
    } else {
      int32_t records = 0;
      RecordCount(&records);
      if (records == 0)
        *name = std::to_string(index);
      else if (index < static_cast<int32_t>(rep_->names.size()))
        *name = rep_->names[index];
    }
    return gridcore::S_OK;
  }
  HRESULT BodyName(std::string* name) override {
    if (!name) return gridcore::E_POINTER;
    *name = "ReportBodyEx";
    return gridcore::S_OK;
  }
  HRESULT ValueText(const std::string& field, std::string* value) override {
    const HRESULT hr = CLevelProv::ValueText(field, value);
    if (value) *value = cutUtf8(*value, 255);
    return hr;
  }

private:
  CCustom2Level level_;
  // Borrowed from the context, not owned: the report must outlive its use here.
  CDetailedCustom2* rep_ = nullptr;
};

gridcore::HRESULT createDetailedCustom2Prov(const gridcore::GUID& iid, void** out) {
  return createObject<CDetailedCustom2Prov>(iid, out);
}

}  // namespace

CFolioprintRep* createDetailedCustom(CRepContext* ctx, CRepParamHolder* holder) {
  return new CDetailedCustom(ctx, holder);
}
CFolioprintRep* createDetailedCustom2(CRepContext* ctx, CRepParamHolder* holder) {
  return new CDetailedCustom2(ctx, holder);
}

}  // namespace folioprint
