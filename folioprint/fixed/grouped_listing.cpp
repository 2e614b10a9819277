// fixed/grouped_listing.cpp: the grouped-listing engine and its drawing pieces.
#include "fixed/grouped_listing.h"

#include <basekit/priced_by.h>
#include <basekit/sqlfuncs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fixed/catalogue.h"
#include "fixed/charts.h"
#include "fixed/filter.h"
#include "fixed/report_numbers.h"
#include "fixed/sql_text.h"

namespace folioprint {

// ---------------------------------------------------------------- rows and keys

void ListingRow::read(SQLAccess* db, short slot) {
  // The row object is reused for the whole listing, so a NULL has to reset its slot; otherwise the
  // value of the previous row would show through.
  const int n = db->GetSQLColCount2(slot);
  values_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* v = db->GetSQLValue2(slot, i);
    if (v)
      values_[static_cast<size_t>(i)] = v;
    else
      values_[static_cast<size_t>(i)].reset();
  }
}

// The pointer leads into values_ and is good only until the next read. Negative positions are
// answered with null too, like NULL values.
const std::string* ListingRow::raw(int pos) const {
  if (pos < 0 || static_cast<size_t>(pos) >= values_.size() || !values_[static_cast<size_t>(pos)]) return nullptr;
  return &*values_[static_cast<size_t>(pos)];
}

std::string ListingRow::text(int pos) const {
  const std::string* v = raw(pos);
  return v ? *v : "unknown";
}

std::string ListingRow::textOrEmpty(int pos) const {
  const std::string* v = raw(pos);
  return v ? *v : std::string();
}

double ListingRow::number(int pos) const {
  const std::string* v = raw(pos);
  return v ? readDecimal(v->c_str()) : 0;
}

long long ListingRow::integer(int pos) const {
  const std::string* v = raw(pos);
  return v ? readInteger(v->c_str()) : 0;
}

// The prefixes are kept as bare pointers inside the returned function, so they must outlive it;
// string literals do. The masked flag is ignored here, so a text that has to hide account codes
// needs its own function.
RowText rowText(std::vector<std::pair<const char*, int>> parts) {
  return [parts](const ListingRow& row, bool) {
    std::string text;
    for (auto& [prefix, pos] : parts) text += prefix + row.text(pos);
    return text;
  };
}

// With three positions the values are hours, minutes and seconds: 1, 2 and 5 give 3600 + 120 + 5 =
// 3725. With fewer than three the first position alone is taken as seconds, so durationPos must
// not be empty.
long long rowSeconds(const ListingRow& row, const ListingSpec& sp) {
  const long long first = row.integer(sp.durationPos[0]);
  if (sp.durationPos.size() < 3) return first;
  return 3600 * first + 60 * row.integer(sp.durationPos[1]) + row.integer(sp.durationPos[2]);
}

// Integer parts are compared by value: NULL becomes "0" and falls into the same group as a real 0.
// Text parts keep NULL as an empty optional, which differs from an empty string and so forms a
// group of its own.
GroupKey readKey(const ListingRow& row, const std::vector<KeyPart>& parts) {
  GroupKey key;
  for (const KeyPart& part : parts) {
    if (part.kind == KeyKind::Integer)
      key.emplace_back(std::to_string(row.integer(part.pos)));
    else if (const std::string* v = row.raw(part.pos))
      key.emplace_back(*v);
    else
      key.emplace_back();
  }
  return key;
}

// ---------------------------------------------------------------- SQL pieces

void appendCondition(std::string& where, const std::string& condition) {
  where += where.empty() ? "where " : " and ";
  where += condition;
}

// Compares whole tokens, so "-10" does not match. For "3, -1" the first token is "3", the second "
// -1", which matches once its blanks are trimmed. The bound includes list.size() so that an empty
// last token still ends the loop normally.
bool listHasMinusOne(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (trimBlanks(std::string_view(list).substr(start, comma - start)) == "-1") return true;
    start = comma + 1;
  }
  return false;
}

// orNull is pasted inside the outer parentheses right after the in-list, so it must bring its own
// "or". Those parentheses keep that "or" from swallowing the conditions joined with " and " around
// it.
std::string listCondition(const std::string& column, const std::string& list, const char* orNull) {
  std::string text = "(" + column + " in (" + sqlIdList(list) + ") ";
  if (listHasMinusOne(list)) text += orNull;
  return text + " ) ";
}

// 3725 gives h = 1, m = 125 / 60 = 2 and sec = 5, hence "01:02:05"; 90000 gives "25:00:00".
std::string formatDuration(long long seconds) {
  const long long h = seconds / 3600, m = (seconds - 3600 * h) / 60, sec = seconds % 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", h, m, sec);
  return buf;
}

namespace {

// Fills "%s" markers in order; "%" followed by anything else stays as it is.
std::string fillPlaceholders(const std::string& text, const std::vector<std::string>& values) {
  size_t next = 0;
  std::string out;
  out.reserve(text.size() + 128);
  for (size_t i = 0; i < text.size(); ++i) {
    // Once the values are used up, further "%s" markers are copied through as text, and surplus
    // values are dropped without notice.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The member's restriction after the base clause (or the contact-list clause).
template <class Base>
class MemberFilter : public Base {
public:
  // Both the spec and the report are held by reference, so the filter must not outlive either of
  // them.
  MemberFilter(CMapStringToString* params, const ListingSpec& sp, const CLegRep& rep)
      : Base(params, rep.ctx.bound), sp_(sp), rep_(rep) {}
  int buildWhere() override {
    // The base clause has to exist before restrict runs, because restrict appends to it and the
    // joining word depends on whether the clause is still empty.
    Base::buildWhere();
    if (sp_.restrict) sp_.restrict(this->where(), rep_);
    return 1;
  }

private:
  const ListingSpec& sp_;
  const CLegRep& rep_;
};

}  // namespace

// Each fill yields one value, pushed in the order of sp.fills; that order must match the order of
// the "%s" markers in sp.select, or a column receives another column's expression.
std::string CGroupedListing::fillSelect(const ListingSpec& sp) const {
  std::vector<std::string> values;
  for (Fill fill : sp.fills) switch (fill) {
      case Fill::DateCode: values.push_back(dateCode()); break;
      case Fill::TimeCode: values.push_back(timeCode()); break;
      case Fill::DisplayedCost: values.push_back(callDir.costColumn()); break;
      case Fill::DirectionPrefix: values.push_back(callDir.dirColumn()); break;
      case Fill::SummedCost: values.push_back(callDir.costValue()); break;
    }
  return fillPlaceholders(sp.select, values);
}

std::string CGroupedListing::fromClause(const ListingSpec& sp) const {
  return fillPlaceholders(sp.from, {callDir.table()});
}

// Both branches wrap the base filter in MemberFilter, so spec().restrict applies with or without
// the contact list.
std::unique_ptr<CLegRepFilter> CGroupedListing::makeFilter(const ListingSpec& sp) const {
  if (sp.contactFilter) return std::make_unique<MemberFilter<CContactListFilter>>(ctx.params, sp, *this);
  return std::make_unique<MemberFilter<CLegRepFilter>>(ctx.params, sp, *this);
}

long long CGroupedListing::countRows(SQLAccess* db, const std::string& from, const std::string& where) {
  const std::string sql =
      "select count(*), date_to_int(dday, dmonth, dyear) as 'date', time_to_int(THour, TMin, TSec, TPart) as 'time' "
      "from " +
      from + " " + where;
  long long total = 0;
  // The count uses slot 5 and is released before the listing is compiled on slot 2. A failure is
  // not reported; the total of 0 merely leaves the progress without a percentage.
  if (db->SQLCompile2(5, sql.c_str()) && db->SQLNext2(5)) {
    const char* v = db->GetSQLValue2(5, 0);
    total = v ? std::atoll(v) : 0;
  }
  db->SQLDone2(5);
  return total;
}

// ---------------------------------------------------------------- drawing pieces

CGroupedListing::CGroupedListing(const char* reportName)
    : CLegRep(catalogueEntry(reportName)), name_(reportName) {}

CGroupedListing::~CGroupedListing() {
  // progressOpen_ is still set only if closeListing was not reached. The progress map in ctx must
  // therefore still exist when the report is destroyed.
  if (progressOpen_) progressFinish(name_);
}

void CGroupedListing::drawColumnHeader(const std::vector<std::string>& caps, bool spacingA, bool money) {
  // The page check comes before the font is chosen, here and in the other drawing methods, because
  // a new page draws its frame and leaves Times-Roman set.
  newPageIfNeeded();
  PdfDoc& d = doc();
  d.setFont("Times-Bold", f);
  double x = L;
  const double y = pageTop() - curY;
  for (size_t i = 0; i < caps.size(); ++i) {
    // Only the caption at index 5 gets the currency symbol.
    d.textOut(x, y, money && i == 5 ? moneyCaption(caps[i]) : caps[i]);
    x += colWidths[i] + g;
  }
  d.endText();
  curY += s / 2;
  drawRule();
  // In whole numbers the two spacings are 10 + 14 = 24 and 21 / 4 + 10 = 15.
  curY += spacingA ? f + 2 * s : 3 * s / 4 + f;
  d.setFont("Times-Roman", f);
}

void CGroupedListing::drawRow(const ListingRow& row, const std::vector<int>& fitted, const std::vector<int>& columnPos) {
  PdfDoc& d = doc();
  double x = L;
  const double y = pageTop() - curY;
  for (int i = 0; i < colCount; ++i) {
    // Position is where the value sits in the result, i is the column on paper. The fitted list
    // and colWidths go by column, so remapping columnPos does not change which cells are cut.
    const int pos = columnPos.empty() ? i : columnPos[static_cast<size_t>(i)];
    std::string v = row.text(pos);
    for (int c : fitted)
      if (c == i) v = fitCell(v, colWidths[static_cast<size_t>(i)]);
    d.textOut(x, y, v);
    x += colWidths[static_cast<size_t>(i)] + g;
  }
  d.endText();
  curY += s + f;
  // Checking after the row means the next row, or a subtotal that steps back upwards, starts on a
  // page that has room.
  newPageIfNeeded();
}

// curY grows downwards and text is placed at pageTop() - curY. The styles differ in the rule above
// the text and in the font; the rule below and the closing gap of 3 + 15 are common to all.
void CGroupedListing::drawHeader(HeaderStyle style, const std::string& text) {
  PdfDoc& d = doc();
  switch (style) {
    case HeaderStyle::Single:
      newPageIfNeeded();
      // Steps back 17, the advance of one row, so that the upper rule lies close under what was
      // drawn before; the text follows 10 further down.
      curY -= s + f;
      drawRule();
      curY += 3 * s / 2;
      d.setFont("Times-Bold", f);
      break;
    case HeaderStyle::Outer:
      curY += s;
      newPageIfNeeded();
      d.setFont("Times-Bold", f);
      break;
    case HeaderStyle::Inner:
      newPageIfNeeded();
      d.setFont("Times-Roman", f);
      break;
    case HeaderStyle::Contact:
    case HeaderStyle::ContactRoman:
      newPageIfNeeded();
      curY -= s;
      drawRule();
      curY += f;
      d.setFont(style == HeaderStyle::Contact ? "Times-Bold" : "Times-Roman", f);
      break;
  }
  d.textAt(L, pageTop() - curY, text);
  curY += s / 2;
  drawRule();
  curY += 3 * s / 4 + f;
  d.setFont("Times-Roman", f);
}

// The format must take one string and then three int values, in that order, since snprintf cannot
// check a format passed at run time. The casts to int match "%d" style conversions. Text beyond
// 1023 characters is cut.
std::string CGroupedListing::fillTotals(const char* format, double cost, long long seconds) {
  const long long h = seconds / 3600, m = (seconds - 3600 * h) / 60, sec = seconds % 60;
  const std::string money = formatMoney(cost);
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, money.c_str(), static_cast<int>(h), static_cast<int>(m),
                static_cast<int>(sec));
  return buf;
}

// Moves back by 10, draws the rule, goes down 10 for the text and then 24, so the line takes up 24
// in all. The font returns to Times-Roman for the rows that follow.
void CGroupedListing::drawSummaryLine(const char* format, double cost, long long seconds, bool roman) {
  PdfDoc& d = doc();
  newPageIfNeeded();
  curY -= f;
  drawRule();
  curY += 3 * s / 2;
  d.setFont(roman ? "Times-Roman" : "Times-Bold", f);
  d.textAt(L, pageTop() - curY, fillTotals(format, cost, seconds));
  d.setFont("Times-Roman", f);
  curY += f + 2 * s;
}

void CGroupedListing::drawOuterSummaryLine(const char* format, double cost, long long seconds) {
  PdfDoc& d = doc();
  newPageIfNeeded();
  // In a two-level listing this line follows drawSummaryLine, which left a gap of 24; going back
  // 17 places the outer rule just below the inner subtotal.
  curY -= s + f;
  drawRule();
  curY += 3 * s / 2;
  d.setFont("Times-Bold", f);
  d.textAt(L, pageTop() - curY, fillTotals(format, cost, seconds));
  d.setFont("Times-Roman", f);
  curY += s / 2;
  drawRule();
  curY += 3 * s / 4 + f;
}

void CGroupedListing::drawSummaryTableHead(const char* title, const char* firstCaption) {
  PdfDoc& d = doc();
  newPageIfNeeded();
  curY += s + f;
  d.setFont("Times-Bold", f);
  curY += s / 2;
  d.textAt(L + 200, pageTop() - curY, title);
  curY += s / 2;
  drawRule();
  curY += 3 * s / 2;
  newPageIfNeeded();
  // The page check above may have started a page and reset the font, so bold is set again for the
  // captions.
  d.setFont("Times-Bold", f);
  drawTableCells(pageTop() - curY, {firstCaption, "Total Duration", moneyCaption("Cost Total"), "Calls Count"});
  curY += s / 2;
  drawRule();
  curY += 3 * s / 4 + f;
  d.setFont("Times-Roman", f);
}

void CGroupedListing::drawTableCells(double y, const std::string (&cells)[4], double indent) {
  PdfDoc& d = doc();
  d.textOut(L + indent, y, cells[0]);
  // With L = 50 and g = 10 the last three cells start at 260, 370 and 480. The indent shifts the
  // name only, which keeps the figures aligned across indented rows.
  for (int c = 1; c < 4; ++c) d.textOut(L + 200 + g + (c - 1) * (100 + g), y, cells[c]);
  d.endText();
}

void CGroupedListing::drawSummaryRow(const std::string& name, long long seconds, double cost, int calls,
                                     double indent) {
  newPageIfNeeded();
  drawTableCells(pageTop() - curY, {name, formatDuration(seconds), ToMoney(cost), std::to_string(calls)}, indent);
  curY += s + f;
}

// Leaves the bold font set and curY on the text's own baseline; whoever draws next has to set the
// font and move down.
void CGroupedListing::drawTotalLine(const std::string& text) {
  PdfDoc& d = doc();
  newPageIfNeeded();
  d.setFont("Times-Bold", f);
  curY -= s;
  drawRule();
  curY += f;
  d.textAt(L, pageTop() - curY, text);
}

void CGroupedListing::drawErrorText(SQLAccess* db) { doc().textAt(10, pageTop() - curY, db->GetLastError()); }

// Row 3 of 8 gives 300 / 8 = 37, as the division drops the fraction. The text is passed by
// reference so that the last value survives a total of 0.
void CGroupedListing::publishRow(long long k, long long total, std::string& text) {
  // Calls stored after the count was taken would carry the figure past 100.
  if (total != 0) text = std::to_string(std::min(100LL, 100 * k / total));
  progressPublish(name_, text);
}

// ---------------------------------------------------------------- the listing

void CGroupedListing::drawSummaryTable(const ListingSpec& sp, const std::vector<GroupRecord>& groups,
                                       double reportCost, long long reportDuration) {
  drawSummaryTableHead(sp.summaryTitle, sp.firstCaption);
  std::vector<std::string> names;
  std::vector<double> costs;
  std::vector<int> calls;
  for (const GroupRecord& r : groups) {
    // The table cuts names to the 200 wide first column, while the chart below receives them
    // whole.
    drawSummaryRow(sp.shortenNames ? fitCell(r.name, 200) : r.name, r.duration, r.cost, r.calls);
    names.push_back(r.name);
    // names, costs and calls stay parallel: entry i of each describes the same group, which the
    // charts depend on.
    costs.push_back(MoneyUp(r.cost));
    calls.push_back(r.calls);
  }
  drawTotalLine(fillTotals(sp.reportSummary, reportCost, reportDuration));
  // drawTotalLine leaves bold set, and this is the place where a spec can ask for the normal font
  // again.
  if (sp.romanAfterTotal) doc().setFont("Times-Roman", f);
  if (sp.chart == ChartKind::Summary) {
    drawSummaryChart(doc(), names, costs, calls, static_cast<int>(names.size()), {sp.chartX, "Totals"},
                     {moneyCaption(sp.costSeries), "Calls Count"}, sp.summaryTitle);
  } else if (sp.chart == ChartKind::Bar) {
    drawContactChart(names, costs, calls);
  }
}

CGroupedListing::ListingQuery CGroupedListing::buildQuery(const ListingSpec& sp) const {
  ListingQuery q;
  q.from = fromClause(sp);
  // A restricted login reads account-code owners among its own users only.
  if (getParam("_privs") == "1") q.from = ownersWithin(q.from, sqlIdList(getParam("_exts")));
  q.filter = makeFilter(sp);
  q.filter->buildWhere();
  q.filter->where() = sqlw::CallIdFor(q.filter->where(), q.from);
  // order is joined without a space, so a spec that sorts must begin it with one.
  q.listing = "select " + fillSelect(sp) + " from " + q.from + " " + q.filter->where() + sp.order;
  return q;
}

std::string CGroupedListing::listingSql() const { return buildQuery(spec()).listing; }

bool CGroupedListing::openListing(SQLAccess* db, const ListingSpec& sp, long long& total) {
  drawReportHeading(title());
  // A missing "_privs" reads as 0 and so counts as below 254, which masks the codes.
  masked_ = sp.maskCodes && std::atoi(getParam("_privs").c_str()) < 254;
  const ListingQuery q = buildQuery(sp);
  q.filter->printFilter(this);
  drawColumnHeader(sp.captions, sp.spacingA, sp.moneyCaption);
  const std::string& listing = q.listing;
  // The count takes the same source and clause as the listing, so the percentage refers to the
  // rows that will be drawn.
  total = countRows(db, q.from, q.filter->where());

  if (!db->SQLCompile2(2, listing.c_str())) {
    if (sp.errorText) drawErrorText(db);
    return false;
  }
  progressStart(name_);
  progressOpen_ = true;
  return true;
}

bool CGroupedListing::firstRow(SQLAccess* db, long long total, std::string& progress) {
  if (!db->SQLNext2(2)) return false;
  // Assigns one "0" when there is a total and an empty text otherwise; publishRow then keeps that
  // empty text.
  progress.assign(total != 0 ? 1 : 0, '0');
  progressPublish(name_, progress);
  return true;
}

void CGroupedListing::closeListing(SQLAccess* db) {
  progressFinish(name_);
  // Clearing the flag keeps the destructor from removing the entry a second time.
  progressOpen_ = false;
  db->SQLDone2(2);
}

// Detects groups by comparing the keys of neighbouring rows, so the listing must arrive sorted by
// them; an unsorted result would split a group into several. Only one of the two totals objects is
// used, depending on the number of levels. Without rows the headings and a summary table with zero
// totals are still drawn.
void CGroupedListing::generate(SQLAccess* db) {
  const ListingSpec& sp = spec();
  long long total = 0;
  if (!openListing(db, sp, total)) return;
  const bool twoLevels = sp.levels.size() == 2;
  GroupTotals one;
  TwoLevelTotals two;
  ListingRow row;
  GroupKey outerKey, innerKey;

  // Works from the current row, so it must run after that row is read, and after closeGroup, which
  // still needs the old group name.
  auto openGroup = [&](bool outerToo) {
    if (outerToo) {
      (twoLevels ? two.outerName : one.groupName) = sp.groupName(row, masked_);
      drawHeader(sp.levels[0].style, sp.levels[0].header(row, masked_));
    }
    if (twoLevels) drawHeader(sp.levels[1].style, sp.levels[1].header(row, masked_));
  };
  auto closeGroup = [&] {
    if (twoLevels) {
      // The inner subtotal comes first on paper, and closeOuter runs last because it clears the
      // sums both lines print.
      drawSummaryLine(sp.levels[1].summary, two.innerCost, two.innerDuration);
      drawOuterSummaryLine(sp.levels[0].summary, two.outerCost, two.outerDuration);
      two.closeOuter();
    } else {
      drawSummaryLine(sp.levels[0].summary, one.groupCost, one.groupDuration);
      one.closeGroup();
    }
  };

  std::string progress;
  if (firstRow(db, total, progress)) {
    row.read(db, 2);
    // Seeding the keys from the first row keeps the loop from seeing a change there; the loop then
    // reads that same row again before stepping on.
    outerKey = readKey(row, sp.levels[0].key);
    if (twoLevels) innerKey = readKey(row, sp.levels[1].key);
    openGroup(true);
    long long k = 0;
    do {
      row.read(db, 2);
      publishRow(++k, total, progress);
      GroupKey outer = readKey(row, sp.levels[0].key);
      GroupKey inner = twoLevels ? readKey(row, sp.levels[1].key) : GroupKey();
      // The outer key is tested first. If the outer group changes while the inner value happens to
      // stay equal, both levels must still close.
      if (outer != outerKey) {
        closeGroup();
        openGroup(true);
      } else if (twoLevels && inner != innerKey) {
        drawSummaryLine(sp.levels[1].summary, two.innerCost, two.innerDuration);
        two.resetInner();
        openGroup(false);
      }
      // Added only after any close, so the row that reveals a new group counts towards that group
      // and not the old one.
      if (twoLevels)
        two.addRow(row.number(sp.costPos), rowSeconds(row, sp));
      else
        one.addRow(row.number(sp.costPos), rowSeconds(row, sp));
      drawRow(row, sp.fitted, sp.columnPos);
      outerKey = std::move(outer);
      innerKey = std::move(inner);
    } while (db->SQLNext2(2));
    // No key change follows the last row, so the last group is closed here.
    closeGroup();
  }
  if (twoLevels)
    drawSummaryTable(sp, two.closed, two.reportCost, two.reportDuration);
  else
    drawSummaryTable(sp, one.closed, one.reportCost, one.reportDuration);
  closeListing(db);
}

}  // namespace folioprint
