// sheetprint/src/summary.cpp: the eleven one-row-per-group reports: totals by
// department, user, destination, extension, account and contact, the top-N lists and
// the contact list. Row 8 of the template is the data row, row 9 a spare row that goes,
// row 10 the totals row.
#include <basekit/priced_by.h>

#include "reports.h"
#include "sql_texts.h"

namespace sheetprint {

namespace {

// Selects the steps in which a report departs from the common path of generate and writeRow; Plain
// has none.
enum class Kind { Plain, Extension, Account, Outside, TopN, TopN2, TopContact, Contacts };

struct Member {
  const char* name;
  const char* progressKey;
  const char* title;
  Kind kind;
  bool followsDirection;
};

// Reports keep a reference to their row here, so the table must live as long as they do. Progress
// is published under the second text, which can differ from the name: ContactList uses
// ContactsList.
const Member kMembers[] = {
    {"DepartmentTotal", "DepartmentTotal", "Summary Department Report ", Kind::Plain, true},
    {"UserTotal", "UserTotal", "Summary User Report", Kind::Plain, true},
    {"DestinationTotal", "DepartmentTotal", "Summary Destination Report ", Kind::Plain, true},
    {"AccountTotal", "AccountTotal", "Accounts Code Summary Report", Kind::Account, false},
    {"ExtensionTotal", "ExtensionTotal", "Summary Extension Report", Kind::Extension, true},
    {"CustomerTotal", "CustomerTotal", "Contacts Summary Report", Kind::Plain, false},
    {"OutsideCustomerTotal", "OutsideCustomerTotal", "Calls Outside Contacts Summary Report", Kind::Outside, false},
    {"TopContactCalls", "TopContactCalls", "Top Contact Calls Report", Kind::TopContact, false},
    {"TopNCalls", "TopNCalls", "Top %s Users Report", Kind::TopN, true},
    {"TopNCalls2", "TopNCalls2", "Top %s Numbers Report", Kind::TopN2, true},
    {"ContactList", "ContactsList", "Contacts List Report ", Kind::Contacts, false},
};

class CSheetRepSummary : public CSheetRep {
public:
  explicit CSheetRepSummary(const Member& m) : CSheetRep(m.kind == Kind::Contacts ? 2 : 4), m_(m) {}

  int initLayout() override {
    // sheetRows must match the template's ten rows, since copyRows counts on from it. The first
    // group fills row 8 and each further one adds a row, so 65527 groups fit and one more throws.
    dataRow = 8;
    currentRow = 8;
    sheetRows = 10;
    return 1;
  }

  void generate(SQLAccess* db) override;

private:
  bool topN() const { return m_.kind == Kind::TopN || m_.kind == Kind::TopN2 || m_.kind == Kind::TopContact; }
  void writeRow(SQLAccess* db);

  const Member& m_;
  int privilegeLevel_ = -1;
};

void CSheetRepSummary::writeRow(SQLAccess* db) {
  for (int i = 0; i < columnCount; ++i) {
    if (m_.kind != Kind::Contacts && i == 2) {
      // The query sums the stored costs; the row shows them rounded, the total rounds their sum.
      cellFloat(currentRow, 3, MoneyUp(columnNumber(db, 2, i)));
    } else if (m_.kind != Kind::Contacts && i == 3) {
      cellInt(currentRow, 4, static_cast<int>(columnNumber(db, 2, i)));
    } else if (m_.kind == Kind::Account && i == 0) {
      // Below level 254 the code is masked, though the group keeps its own row. At 255, code 55
      // with a user gives "55/" and the user's name.
      std::string text = privilegeLevel_ >= 254 ? columnOr(db, 2, 0, "unknown") : "****";
      const std::string user = columnOr(db, 2, 7, "");
      if (!user.empty()) text += "/" + user;
      cell(currentRow, 1, text);
    } else {
      cell(currentRow, i + 1, columnOr(db, 2, i, "unknown"));
    }
  }
}

void CSheetRepSummary::generate(SQLAccess* db) {
  const SqlTexts& sql = sqlTexts(m_.name);
  const std::string table = m_.followsDirection ? sourceTable() : "calls";
  std::string where;
  std::string nrows = getParam("nrows");
  // nrows goes unquoted into the limit, so it must be a plain count before the statement is built.
  if (m_.kind == Kind::TopN || m_.kind == Kind::TopN2 || m_.kind == Kind::TopContact)
    requireValid(isCount(nrows), "nrows");
  if (m_.kind == Kind::Account) privilegeLevel_ = std::atoi(getParam("_privs").c_str());
  std::string title = m_.title;
  if (m_.kind == Kind::TopN || m_.kind == Kind::TopN2) title = formatSql(title, {nrows});
  if (m_.kind != Kind::Contacts) {
    CSheetRepFilter filter(params, boundDb);
    filter.buildWhere();
    if (m_.kind == Kind::Account) {
      // The search text must match the one buildWhere writes. The prefix ties Ext to c, as in the
      // Code test below.
      filter.whereClause = replaceAll(filter.whereClause, " Ext in (", " c.Ext in (");
      filter.whereClause += filter.whereClause.empty() ? " where (c.Code is not null and c.Code<>'') "
                                                       : " and (c.Code is not null and c.Code <>'') ";
    }
    if (m_.kind == Kind::Outside) filter.addCondition("(w.ID is null) ");
    where = filter.whereClause;
    cell(1, 1, title);
    writeTimestamp(2, 1);
    if (m_.kind == Kind::Extension)
      filter.fillCells(this, {{{3, 1}, {3, 3}, {3, 5}, {4, 1}, {4, 3}, {4, 5}, {5, 1}, {5, 3}}});
    else
      filter.fillHeader(this);
    writeCostHeader(true);
  } else {
    cell(1, 1, title);
    writeTimestamp(2, 1);
  }

  std::string tail = sql.tail ? sql.tail : "";
  if (topN()) {
    // The parameter picks one of three fixed column names and does not enter the SQL itself. Order
    // 3 with nrows 10 appends "cnt desc limit 10; ", so tail must end where the sort column
    // belongs.
    const std::string order = getParam("order");
    const char* column = order == "3" ? "cnt" : order == "2" ? "dur" : "sum_grand";
    cell(5, 4, order == "3" ? "Number of calls" : order == "2" ? "Duration" : "Grand");
    tail += std::string(column) + " desc limit " + nrows + "; ";
  }
  // A null pointer cannot become a std::string, so each name in kMembers needs a count query in
  // sqlTexts.
  std::string countText = sql.countQuery;
  if (m_.kind == Kind::Extension || m_.kind == Kind::TopN) countText += table + ")";
  if (m_.kind == Kind::TopN2) countText = formatSql(countText, {nrows});
  long long count = 0;
  // The count serves the percentage alone; if the query fails it stays 0 and the rows are still
  // written.
  if (db->SQLCompile2(5, countText.c_str()) && db->SQLNext2(5)) count = static_cast<long long>(columnNumber(db, 5, 0));
  db->SQLDone2(5);

  // Places are filled before where is added, so a %s inside a parameter is not taken for one.
  // ownersInSession comes last to see the whole statement.
  const std::string text =
      ownersInSession(formatSql(sql.query, {costNumber(), table}) + sqlw::CallIdFor(where, sql.query) + tail);
  if (!db->SQLCompile2(2, text.c_str())) {
    db->SQLDone2(2);
    return;
  }
  startProgress(m_.progressKey);
  ProgressScope progress(this);
  double cost = 0;
  long long calls = 0, seconds = 0;
  long long r = 0;
  std::string percentText;
  while (db->SQLNext2(2)) {
    if (r == 0 && count != 0) percentText.assign(1, '0');
    if (count != 0) percentText = percent(r, count);
    setProgress(percentText);
    if (m_.kind != Kind::Contacts) {
      cost += columnNumber(db, 2, 2);
      calls += static_cast<long long>(columnNumber(db, 2, 3));
      seconds += static_cast<long long>(columnNumber(db, 2, 4));
    }
    // The first group uses row 8 itself. Later ones insert a copy of it, pushing the spare and
    // totals rows down: after three groups currentRow is 11, the spare row's place.
    if (currentRow > dataRow) copyRows(dataRow, dataRow, currentRow, 1);
    writeRow(db);
    ++currentRow;
    ++r;
  }
  db->SQLDone2(2);
  // With no groups the empty row 8 stays, and the step to row 9 makes the deletion hit the spare
  // row. The totals row then moves up to currentRow, where the totals go.
  if (r == 0) ++currentRow;
  deleteRows(currentRow, 1);
  if (m_.kind == Kind::Contacts) return;
  cell(currentRow, 4, std::to_string(calls));
  cell(currentRow, 3, moneyText(cost));
  cell(currentRow, 2, durationText(seconds));
}

}  // namespace

std::unique_ptr<CSheetRep> createSummaryReport(const std::string& name) {
  for (const Member& m : kMembers)
    if (name == m.name) return std::make_unique<CSheetRepSummary>(m);
  return nullptr;
}

}  // namespace sheetprint
