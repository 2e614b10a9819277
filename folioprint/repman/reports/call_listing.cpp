// repman/reports/call_listing.cpp: the call listings' shared pieces.
#include "repman/reports/call_listing.h"

#include <basekit/sqlfuncs.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixed/charts.h"
#include "fixed/doc_drv.h"
#include "fixed/sql_text.h"
#include "repman/data_level.h"
#include "repman/prov_chart.h"
#include "repman/rep_error.h"
#include "repman/rep_man.h"

namespace folioprint {

// ---- call rows and columns ----

const char* CCallRow::raw(const char* field) {
  // Two negative values are kept apart here: -2 means the name was never looked up, -1 that it was
  // and no column matched. Both loops below stop at the first match because they run only while
  // pos is negative.
  int pos = -2;
  for (const auto& [name, p] : positions_)
    if (name == field) pos = p;
  if (pos == -2) {
    const std::string want = field;
    pos = -1;
    for (int i = 0; i < q_.SQLColCount() && pos < 0; ++i)
      if (q_.SQLName(i) && want == q_.SQLName(i)) pos = i;
    for (int i = 0; i < q_.SQLColCount() && pos < 0; ++i) {
      // The second pass accepts a qualified name. For "c3.USER_EXT" (11 bytes) and USER_EXT (8)
      // the compare starts at 2 and sees ".USER_EXT". The size test comes first so that the
      // unsigned subtraction cannot wrap, and the dot keeps a column such as OLD_USER_EXT from
      // matching.
      const std::string n = q_.SQLName(i) ? q_.SQLName(i) : "";
      if (n.size() > want.size() && n.compare(n.size() - want.size() - 1, std::string::npos, "." + want) == 0) pos = i;
    }
    // A miss is stored as well, so an absent column costs one search and not one per row. Stored
    // positions are not dropped again, so a CCallRow belongs to one compiled statement.
    positions_.emplace_back(want, pos);
  }
  return pos < 0 ? nullptr : q_.SQLValue(pos);
}

// Null, an absent column and an empty text all come back as "". A caller that must tell them apart
// uses raw().
std::string CCallRow::text(const char* field) {
  const char* v = raw(field);
  return v ? v : "";
}

double CCallRow::number(const char* field) {
  const char* v = raw(field);
  return v ? std::strtod(v, nullptr) : 0;
}

// Reads the leading whole number only: "3.7" gives 3, and text without a leading number gives 0.
int CCallRow::integer(const char* field) {
  const char* v = raw(field);
  return v ? static_cast<int>(std::strtol(v, nullptr, 10)) : 0;
}

// The comparison uses the full name before its "~" are replaced. "Rome" with "Italy~Rome" gives
// "Rome(Italy/Rome)"; "Rome" with "Rome" stays "Rome".
std::string regionText(const std::string& name, const std::string& fullName) {
  if (fullName.empty() || fullName == name) return name;
  std::string full = fullName;
  for (char& c : full)
    if (c == '~') c = '/';
  return name + "(" + full + ")";
}

std::string durationText(int seconds) {
  char buf[64];
  sqlw::PrintDuration(seconds, buf, sizeof buf);
  return buf;
}

std::string moneyText(double amount) { return ToMoney(amount); }

// A null pointer is formatted as second 0, so a call without a date still gets a date text and not
// an empty cell.
std::string callDateText(const char* seconds) {
  char buf[256];
  sqlw::PrintCurFmtDateTime(seconds ? static_cast<int32_t>(std::strtoll(seconds, nullptr, 10)) : 0, buf, sizeof buf,
                            false);
  return buf;
}

namespace cols {
CallColumn callDate(int width) {
  return {"Call Date", width, [](CCallRow& r) { return callDateText(r.raw("PABX_DATETIME")); }};
}
// The lambda keeps the name pointer, not a copy of the characters, and CallColumn does the same
// with the caption. Both must outlive the column, as string literals do.
CallColumn field(const char* caption, int width, const char* name) {
  return {caption, width, [name](CCallRow& r) { return r.text(name); }};
}
// Call rows carry their seconds in DURATION_DATETIME, while readGroup takes a group's sum from
// DURATION.
CallColumn duration(const char* caption, int width) {
  return {caption, width, [](CCallRow& r) { return durationText(r.integer("DURATION_DATETIME")); }};
}
CallColumn region(const char* caption, int width) {
  return {caption, width, [](CCallRow& r) { return regionText(r.text("REGION_NAME"), r.text("REGION_FULLNAME")); }};
}
CallColumn cost(const char* caption, int width) {
  return {caption, width, [](CCallRow& r) { return moneyText(r.number("GRAND")); }};
}
}  // namespace cols

std::string columnText(const std::vector<CallColumn>& columns, int c, CCallRow& row) {
  if (c < 0 || c >= static_cast<int>(columns.size())) return "unknown field";
  return cutUtf8(columns[c].text(row), 255);
}

// The column count comes from the widths and the cells from the texts, so a row given more widths
// than texts shows "unknown field" in the surplus columns.
void CTextRow::getVal(int column, char* buf, size_t len) {
  checkBuffer(len);
  const std::string text =
      column >= 0 && column < static_cast<int>(texts_.size()) ? cutUtf8(texts_[column], 255) : "unknown field";
  std::snprintf(buf, len, "%s", text.c_str());
}

int CTextRow::columnWidth(int column) {
  return column >= 0 && column < static_cast<int>(widths_.size()) ? widths_[column] : 0;
}

// ---- SQL fragments ----

std::string whereWith(const std::string& where, const std::string& clause) {
  // "where a=1 or b=2" with the clause "c=3" becomes "where (a=1 or b=2) and c=3". The character
  // after the keyword must be a space or "(", so that a longer word beginning with the same five
  // letters is not split.
  const std::string_view w = trimBlanks(where);
  if (w.empty()) return "where " + clause;
  // The page's condition in parentheses, so that an "or" in it cannot reach past the
  // report's own condition.
  if (w.size() > 5 && (w.substr(0, 5) == "where" || w.substr(0, 5) == "WHERE" || w.substr(0, 5) == "Where") &&
      (std::isspace(static_cast<unsigned char>(w[5])) || w[5] == '('))
    return "where (" + std::string(trimBlanks(w.substr(5))) + ") and " + clause;
  return where + " and " + clause;
}

// The search goes on in text behind each placeholder and never enters an inserted value, so a "%s"
// inside a value stays as it is. Placeholders beyond the last value become nothing, and surplus
// values are ignored.
std::string fillSql(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  size_t from = 0, next = 0;
  for (size_t at; (at = text.find("%s", from)) != std::string::npos; from = at + 2) {
    out += text.substr(from, at - from);
    if (next < values.size()) out += values[next++];
  }
  return out + text.substr(from);
}

std::string sqlIdValue(const std::string& id) {
  const std::string_view t = trimBlanks(id);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // Eighteen digits at most, since any such number fits a 64-bit integer; a longer id goes out as
  // quoted text. " 0042" gives 42 and "+5" gives 5, while a lone sign has no digits left and is
  // quoted.
  bool digits = i < t.size() && t.size() - i <= 18;
  for (size_t k = i; k < t.size() && digits; ++k) digits = std::isdigit(static_cast<unsigned char>(t[k]));
  return digits ? std::to_string(std::strtoll(std::string(t).c_str(), nullptr, 10)) : sqlQuote(id);
}

// Works together with CCallRow::text, which turns a null id of a grouping row into "". That
// group's calls are then found with " is null", because an "=" comparison matches no null in SQL.
std::string idFilter(const std::string& column, const std::string& id, const char* nullForm) {
  return id.empty() ? column + nullForm : column + "=" + sqlIdValue(id);
}

std::string extFilter(const std::string& ext) { return "c3.USER_EXT=" + sqlQuote(ext); }

// Sorting does not change the count, so the order is taken off before wrapping. It must match the
// query's end byte for byte, leading space included; otherwise the query is wrapped as it stands.
std::string countOf(const std::string& query, const std::string& order) {
  std::string q = query;
  if (!order.empty() && q.size() >= order.size() && q.compare(q.size() - order.size(), order.size(), order) == 0)
    q.resize(q.size() - order.size());
  return "select count(*) from (" + q + ")";
}

// The order is fixed: open the memory database, attach the main one, run create, detach, then
// compile the read-back. The query keeps a pointer to db, so db must outlive it.
void buildGroupTable(sqlw::SQLDB& db, sqlw::SQLQuery& query, const CRepContext& ctx, const std::string& create,
                     bool logErrors, const std::string& readBack) {
  db.Open(":memory:", 2);
  db.initEx();
  try {
    attachMainReadOnly(db, ctx);
    execOne(db, create);
    // From here on only the memory database is left, so create has to copy what it needs into
    // tables, and readBack cannot refer to "calls".
    db.ExecSQL("detach database calls");
  } catch (sqlw::CSQLError& e) {
    if (!logErrors) throw;
    CRepMan::log(e.getDescriptionEx());
  }
  query.setDB(&db);
  // Outside the try block, so a failure to compile the read-back reaches the caller even with
  // logErrors set.
  compileOne(query, readBack);
}

// Does not open a database as buildGroupTable does: level.db must be open already, and the level
// compiles the read-back itself.
void buildGroupLevel(CLevelCursor& level, const CRepContext& ctx, const std::string& create, bool logErrors,
                     const std::string& readBack) {
  try {
    attachMainReadOnly(level.db, ctx);
    execOne(level.db, create);
    level.db.ExecSQL("detach database calls");
  } catch (sqlw::CSQLError& e) {
    if (!logErrors) throw;
    CRepMan::log(e.getDescriptionEx());
  }
  level.readBack(readBack);
}

// Field c is filled from page column c, so the two lists must run in the same order. Columns
// beyond the fields are not stored. Table and field names enter the SQL unquoted and must be plain
// identifiers.
void storeCallTexts(CLevelCursor& level, const char* table, const std::vector<std::string>& fields,
                    const std::vector<CallColumn>& columns, sqlw::SQLDB& main, const std::string& query) {
  std::string list;
  for (const std::string& f : fields) list += (list.empty() ? "" : ", ") + f;
  level.db.ExecSQL(("create table " + std::string(table) + "(" + list + ")").c_str());
  // An empty query leaves the table without rows but still made, so the read-back compiles and the
  // level simply has no calls.
  if (!query.empty()) {
    sqlw::SQLQuery calls(&main);
    compileOne(calls, query);
    CCallRow call(calls);
    // One transaction around all inserts; without it SQLite would commit each row on its own.
    level.db.ExecSQL("begin");
    while (calls.SQLNext()) {
      std::string values;
      for (size_t c = 0; c < fields.size(); ++c)
        values += (c ? ", " : "") + sqlQuote(columnText(columns, static_cast<int>(c), call));
      level.db.ExecSQL(("insert into " + std::string(table) + " values(" + values + ")").c_str());
    }
    level.db.ExecSQL("commit");
    calls.Close();
  }
  // Rows get rising rowids as they are inserted, so this order repeats the order of the call
  // query.
  level.readBack("select * from " + std::string(table) + " order by rowid");
}

// ---- groups ----

void GroupRecord::add(const GroupRecord& r) {
  // The name is left alone, so a running sum keeps its own.
  duration += r.duration, count += r.count, in += r.in, out += r.out;
  cost += r.cost;
}

GroupRecord readGroup(sqlw::SQLQuery& q, const char* nameField) {
  CCallRow row(q);
  GroupRecord g;
  g.duration = row.integer("DURATION");
  g.count = row.integer("COUNT");
  g.in = row.integer("ICOUNT");
  g.out = row.integer("OCOUNT");
  g.cost = row.number("COST");
  g.name = row.text(nameField);
  return g;
}

// Makes four cells, so widths needs four entries. Outgoing comes before incoming: out 3, in 5 and
// count 8 print as "Total O/I/All - 3/5/8". The count is the group's own value and is not added up
// here.
CTextRow groupTotalsRow(const GroupRecord& g, const std::vector<int>& widths) {
  char totals[96];
  std::snprintf(totals, sizeof totals, "Total O/I/All - %d/%d/%d", g.out, g.in, g.count);
  return CTextRow({"Summary: ", durationText(g.duration), totals, moneyText(g.cost)}, widths);
}

// ---- the listing base ----

CListingRep::CListingRep(CRepContext* ctx, CRepParamHolder* holder, Family family, std::vector<CallColumn> columns)
    : CFolioprintRep(ctx, holder), columns_(std::move(columns)), family_(family) {}

std::string CListingRep::caption(int column, int) {
  return column >= 0 && column < static_cast<int>(columns_.size()) ? columns_[column].caption : "";
}

int CListingRep::columnCount(int* lines) {
  if (lines) *lines = 1;
  return static_cast<int>(columns_.size());
}

int CListingRep::columnWidth(int column) {
  return column >= 0 && column < static_cast<int>(columns_.size()) ? columns_[column].width : 0;
}

// The family's values are set before the base setup runs, so that it works with them. A field that
// a family does not name keeps its earlier value; Detail, for one, sets no margins.
void CListingRep::layoutSetup() {
  switch (family_) {
    case Family::Detail: fontSize = 9; break;
    case Family::Custom: fontSize = 9, leftMargin = 15; break;
    case Family::Categories: fontSize = 8, leftMargin = 30, rightMargin = 15; break;
    case Family::DeptAcc: fontSize = 9, leftMargin = 25, rightMargin = 15, colGap = 5; break;
  }
  CFolioprintRep::layoutSetup();
}

// One CCallRow serves the whole loop, so column positions are searched on the first row only. The
// query must be compiled beforehand and is stepped to its end.
void CListingRep::drawCalls(sqlw::SQLQuery& q) {
  CCallRow call(q);
  while (q.SQLNext()) {
    std::vector<std::string> texts;
    std::vector<int> widths;
    for (int c = 0; c < static_cast<int>(columns_.size()); ++c) {
      texts.push_back(columnText(columns_, c, call));
      widths.push_back(columns_[c].width);
    }
    CTextRow row(std::move(texts), std::move(widths));
    drawRow(row);
  }
}

void CListingRep::drawHeader(const std::string& label, const std::string& name, int labelWidth, int nameWidth) {
  CTextRow row({label, name}, {labelWidth, nameWidth});
  drawRow(row);
}

void CListingRep::summaryCaption(const std::string& text) {
  // Room is checked before the cursor moves. With rowGap 4 and fontSize 9, the steps here put the
  // caption 15 below the old position and add 17 in all.
  newPageIfNeeded();
  yCursor += rowGap + fontSize;
  doc_->setFont("Times-Bold", fontSize);
  yCursor += rowGap / 2;
  textAtCursor(leftMargin + 200, text);
  yCursor += rowGap / 2;
}

// Draws nothing itself: with the cursor at the full page height there is no room left, and the
// page change waits for the next row.
void CListingRep::dropPage() { yCursor = pageHeight; }

// Table and chart are fed by one loop, which keeps names, costs and counts parallel. Each row has
// six cells, so widths needs six entries. With no groups the total row still prints, with zeros.
void CListingRep::drawSummary(const std::vector<GroupRecord>& groups, const char* firstCaption,
                              const std::vector<int>& widths, const char* chartTitle, const char* chartCategory) {
  summaryCaption("Summary Table");
  totalsOpening();
  CTextRow header({firstCaption, "# Outgoing", "# Incoming", "# Total", "Duration", ctx_->moneyCaption("Cost")}, widths);
  drawRow(header);
  totalsClosing();
  GroupRecord sum;
  std::vector<std::string> names;
  std::vector<double> costs;
  std::vector<int> counts;
  for (const GroupRecord& g : groups) {
    CTextRow row({g.name, std::to_string(g.out), std::to_string(g.in), std::to_string(g.count), durationText(g.duration),
                  moneyText(g.cost)},
                 widths);
    drawRow(row);
    // The sum takes the unformatted cost, so the total can differ slightly from adding up the
    // printed amounts. Only the chart gets the value passed through MoneyUp.
    sum.add(g);
    names.push_back(g.name);
    costs.push_back(MoneyUp(g.cost));
    counts.push_back(g.count);
  }
  ruleBold(true);
  CTextRow total({"Report Summary:", std::to_string(sum.out), std::to_string(sum.in), std::to_string(sum.count),
                  durationText(sum.duration), moneyText(sum.cost)},
                 widths);
  drawRow(total);
  ruleRegular();
  drawGroupChart(names, costs, counts, chartTitle, chartCategory);
}

namespace {

// Chart data over lists: categories by name, series of one value per category.
struct CListSeries : IChartSeries {
  std::string label;
  std::vector<double> values;
  size_t at = 0;
  std::string name() override { return label; }
  HRESULT reset() override {
    at = 0;
    return gridcore::S_OK;
  }
  HRESULT nextValue(double* v) override {
    // E_ABORT marks the end of the list here and in the two enumerators below, and the output is
    // left untouched. Reading again needs reset() first.
    if (at >= values.size()) return gridcore::E_ABORT;
    *v = values[at++];
    return gridcore::S_OK;
  }
  std::string valueFormat() override { return "%.2f"; }
};

struct CListSeriesEnum : IChartSeriesEnum {
  std::vector<CListSeries> items;
  size_t at = 0;
  HRESULT reset() override {
    at = 0;
    return gridcore::S_OK;
  }
  HRESULT next(IChartSeries** out) override {
    // Hands out a pointer into items, which stays the owner, so the vector must not be resized
    // while a chart is reading. The series' own position is not reset here.
    if (at >= items.size()) return gridcore::E_ABORT;
    *out = &items[at++];
    return gridcore::S_OK;
  }
  int32_t count() override { return static_cast<int32_t>(items.size()); }
};

struct CListCategories : IChartCategories {
  std::vector<std::string> names;
  size_t at = 0;
  HRESULT reset() override {
    at = 0;
    return gridcore::S_OK;
  }
  HRESULT next(std::string* label) override {
    if (at >= names.size()) return gridcore::E_ABORT;
    *label = names[at++];
    return gridcore::S_OK;
  }
  int32_t count() override { return static_cast<int32_t>(names.size()); }
};

// series() and categories() return pointers to members, so this object must outlive the chart that
// reads it.
struct CListChartData : IChartData {
  std::string titleText, categoriesText, valuesText;
  CListSeriesEnum seriesList;
  CListCategories categoryList;
  std::string title() override { return titleText; }
  std::string categoriesCaption() override { return categoriesText; }
  std::string valuesCaption() override { return valuesText; }
  IChartSeriesEnum* series() override { return &seriesList; }
  IChartCategories* categories() override { return &categoryList; }
};

}  // namespace

// The three lists are matched by index, so they need the same length and order. costFirst chooses
// both the chart classes and the series order: calls then costs when false, costs then calls when
// true.
void CListingRep::drawGroupChart(const std::vector<std::string>& names, const std::vector<double>& costs,
                                 const std::vector<int>& counts, const char* title, const char* category,
                                 const char* valueCaption, bool costFirst) {
  const std::vector<double> calls(counts.begin(), counts.end());
  if (!costFirst) {
    // The region listing draws with the chart classes of the fixed reports.
    CBarChart chart;
    // The order here must match seriesNames below, since values and names are paired by position.
    chart.series = {calls, costs};
    chart.categories = names;
    chart.seriesNames = {"Calls Count", ctx_->moneyCaption("Cost Totals")};
    chart.title = title;
    chart.xCaption = category;
    chart.yCaption = valueCaption;
    chart.valueFormat = "%.2lf";
    CDocDrv driver(doc_.get());
    chart.driver = &driver;
    chart.render();
    return;
  }
  CListChartData data;
  data.titleText = title;
  data.categoriesText = category;
  data.valuesText = valueCaption;
  data.categoryList.names = names;
  // Both series are made before they are filled by index; item 0 is the cost, item 1 the calls.
  data.seriesList.items.resize(2);
  data.seriesList.items[0].label = cutUtf8(ctx_->moneyCaption("Cost Total"), 127);
  data.seriesList.items[0].values = costs;
  data.seriesList.items[1].label = "Calls Count";
  data.seriesList.items[1].values = calls;
  CProvChartDrv driver(doc_.get());
  CProvBarChart chart(&driver, &data);
  chart.draw();
}

void runListingQueries(CFolioprintRep* (*create)(CRepContext*, CRepParamHolder*), CRepContext& ctx,
                       sqlw::SQLDB& main) {
  // The report is made without a parameter holder, so create must accept null, and it is destroyed
  // on return. One that is not a CListingRep is created and dropped without running anything.
  std::unique_ptr<CFolioprintRep> rep(create(&ctx, nullptr));
  if (auto* listing = dynamic_cast<CListingRep*>(rep.get())) listing->runQueries(main);
}

}  // namespace folioprint
