// sheetprint/src/detail.cpp: the ten detail reports. A pre-pass over the grouped
// query lays the sheet out (headers, data rows, subtotals, the summary block); the main
// pass then fills each group's reserved rows. Both passes find a call's group by the
// same key texts, and a group that gets more calls than reserved grows by a fresh data
// row, so no call is ever written over a header, a subtotal or the summary block.
#include <basekit/priced_by.h>
#include <basekit/report_bound.h>

#include <cctype>
#include <map>

#include "reports.h"
#include "sql_texts.h"

namespace sheetprint {

namespace {

// One class serves all of these; the kind picks the filter column, the key columns, the headers
// and the summary form. Account and AccountWClass act alike here and differ only in their report
// name, and so their SQL texts, and in their column count.
enum class Kind { User, Department, Destination, Extension, Account, AccountWClass, Unknown, Grouped, Ordered, Outside };

const char* const kNull = "\x01";  // key text of SQL NULL, apart from every stored text

// Running totals of one group. The name is filled only for outer groups, where it becomes the
// label of a summary line.
struct Accum {
  long long count = 0, seconds = 0;
  double cost = 0;
  std::string name;
};

// The data rows of one group are firstRow to firstRow + reserved - 1, and the first `used` of them
// are filled. firstRow is a current sheet row, so it has to move whenever a row is inserted above
// it.
struct Group {
  std::string key;
  int firstRow = 0, reserved = 0, used = 0;
};

// The separator after each text keeps neighbouring columns apart: "1","23" and "12","3" would
// otherwise both give "123". The column order is part of the key.
std::string keyOf(SQLAccess* db, int slot, std::initializer_list<int> cols) {
  std::string key;
  for (int c : cols) {
    key += columnOr(db, slot, c, kNull);
    key += '\x1f';
  }
  return key;
}

class CSheetRepDetail : public CSheetRep {
public:
  CSheetRepDetail(const char* name, Kind kind, int columns) : CSheetRep(columns), name_(name), kind_(kind) {}

  // Rows 8 to 12 are patterns that get copied, never filled: outer header, inner header, data,
  // inner subtotal, subtotal. Output starts at row 13, where the summary block stands at first,
  // and pushes that block down as it grows. The last block row, the total, is row 18.
  int initLayout() override {
    dataRow = 10;
    headerRow = 8;
    innerHeaderRow = 9;
    subtotalRow = 12;
    innerSubtotalRow = 11;
    currentRow = 13;
    sheetRows = 18;
    return 1;
  }

  void writeCostHeader(bool summary) override {
    if (kind_ != Kind::Grouped) return CSheetRep::writeCostHeader(summary);
    // The grouped contact report's money sits in column 6 like every other member's.
    cell(7, 6, costLabel("Cost"));
    // Row 15 is the summary block's heading only while nothing has been inserted above it, so this
    // has to run before the pre-pass.
    cell(15, 5, costLabel("Cost Total"));
  }

  void generate(SQLAccess* db) override;

private:
  // Two-level reports use all five pattern rows. The others have one header and one subtotal per
  // group and leave rows 9 and 11 alone.
  bool twoLevel() const { return kind_ == Kind::Department || kind_ == Kind::Destination || kind_ == Kind::Grouped; }
  bool accountReport() const { return kind_ == Kind::Account || kind_ == Kind::AccountWClass; }
  // These kinds read sourceTable() in the pre-pass, and the switch in generate gives the same four
  // that table in the main query. Keep the two in step, or the reserved rows are counted from
  // other calls than those printed.
  bool followsDirection() const {
    return kind_ == Kind::User || kind_ == Kind::Department || kind_ == Kind::Destination || kind_ == Kind::Extension;
  }
  std::string title() const;
  void buildFilter(CSheetRepFilter& f);
  void headerCells(CSheetRepFilter& f);
  std::string outerHeader(SQLAccess* db, int slot);
  std::string innerHeader(SQLAccess* db, int slot);
  std::string groupName(SQLAccess* db, int slot);
  std::string mainKey(SQLAccess* db, int slot);
  std::string groupKey(SQLAccess* db, int slot);
  void writeSubtotal(int row, const Accum& a);
  void writeSummary(int first, const std::vector<Accum>& groups);
  int reserveRow(Group& g);
  void prePass(SQLAccess* db, const std::string& where);
  void unknownPrePass(SQLAccess* db, const std::string& where);

  const char* name_;
  Kind kind_;
  // Stays -1 until generate reads "_privs". From 254 up, account codes appear in headers and
  // summary labels; below that, which includes text that is not a number (atoi gives 0), they show
  // as "****".
  int privilegeLevel_ = -1;
  std::vector<Group> groups_;
  // Maps a key to a position in groups_, not to a pointer, because the vector may move its
  // elements as it grows.
  std::map<std::string, size_t> groupIndex_;
};

std::string CSheetRepDetail::title() const {
  switch (kind_) {
    case Kind::User: return "Detailed Call Listing By User";
    case Kind::Department: return "Detailed Call Listing By Department";
    case Kind::Destination: return "Detailed Call Listing By Destination";
    case Kind::Extension: return "Detailed Call Listing By Extension";
    case Kind::Account:
    case Kind::AccountWClass: return "Detailed Call Listing By Account Code";
    case Kind::Unknown: return "Detailed Unknown Call Listing";
    case Kind::Grouped: return "Grouped Call Listing For Contacts";
    case Kind::Ordered: return "Ordered Call Listing For Contacts";
    case Kind::Outside: return "Calls Outside Registered Contacts";
  }
  return "";
}

// Percent escapes and "+" as blanks; a %00 stays as written.
std::string urlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      const int v = std::stoi(s.substr(i + 1, 2), nullptr, 16);
      // Only the percent sign is copied; the two zeros follow as plain characters on the next
      // turns of the loop.
      if (v == 0) {
        out += s[i];
        continue;
      }
      out += static_cast<char>(v);
      // Skips the two digits just read. Decoded text is not decoded again, so "%252C" ends as
      // "%2C", not as a comma.
      i += 2;
    } else {
      // A percent sign without two hex digits behind it also lands here, so "50%" and "%4" pass
      // through unchanged.
      out += s[i];
    }
  }
  return out;
}

void CSheetRepDetail::buildFilter(CSheetRepFilter& f) {
  f.buildWhere();
  // " Ext " becomes " c.Ext " only in the conditions built here, never inside a value.
  const bool prefixExt = kind_ == Kind::Extension || accountReport();
  if (prefixExt) f.whereClause = replaceAll(f.whereClause, " Ext in (", " c.Ext in (");
  std::string ids = f.param("lst_ids");
  struct ListRule {
    const char* column;
    const char* orNull;
  };
  // Unknown keeps the null column, so that listing ignores "lst_ids".
  ListRule rule{nullptr, nullptr};
  switch (kind_) {
    case Kind::User:
    case Kind::Outside: rule = {"UserID", " or UserID is null "}; break;
    case Kind::Department: rule = {"UserDeptID", " or UserDeptID is null "}; break;
    case Kind::Destination: rule = {"CountID", " or CountID is null "}; break;
    case Kind::Extension: rule = {"c.Ext", " or (c.Ext is null or UserName is null) "}; break;
    case Kind::Account:
    case Kind::AccountWClass: rule = {"Code", " or Code is null or Code='' "}; break;
    case Kind::Grouped:
    case Kind::Ordered: rule = {"w.ID", " or w.ID is null "}; break;
    case Kind::Unknown: break;
  }
  if (kind_ == Kind::Outside) f.addCondition("(w.ID is null) ");
  // unknownPrePass searches the finished clause for exactly this text to take the condition out
  // again. Change both places together, down to the spaces.
  if (kind_ == Kind::Unknown) f.addCondition("(Grand is null or Grand='')");
  if (rule.column && !ids.empty()) {
    ids = kind_ == Kind::Extension ? urlDecode(ids) : replaceAll(ids, "%2C", ",");
    // The check comes after decoding, so it sees the text that is pasted into the SQL and not its
    // escaped form.
    requireValid(isIdList(ids, kind_ == Kind::Extension || accountReport()), "lst_ids");
    // The chosen codes as the session's connection shows them.
    if (accountReport() && boundDb) ids = sqlw::BoundAccountCodes(*boundDb, ids);
    // For users, "3,7" gives "(UserID in (3,7)  ) ", and "-1,3" gives "(UserID in (-1,3)  or
    // UserID is null  ) ". The outer brackets keep the "or" from loosening the other conditions.
    std::string cond = std::string("(") + rule.column + " in (" + ids + ") ";
    if (ids.find("-1") != std::string::npos) cond += rule.orNull;
    cond += " ) ";
    f.addCondition(cond);
  } else if (accountReport()) {
    // With no list chosen, the account reports still leave out calls that carry no code.
    f.addCondition(" (Code is not null and Code<>'') ");
  }
}

void CSheetRepDetail::headerCells(CSheetRepFilter& f) {
  if (kind_ == Kind::Grouped)
    f.fillCells(this, {{{3, 2}, {3, 4}, {3, 6}, {4, 2}, {4, 4}, {4, 6}, {5, 2}, {0, 0}}});
  else
    f.fillCells(this, {{{3, 2}, {3, 5}, {3, 7}, {4, 2}, {4, 5}, {4, 7}, {5, 2}, {followsDirection() ? 5 : 0, 5}}});
}

std::string CSheetRepDetail::outerHeader(SQLAccess* db, int s) {
  const std::string k0 = columnOr(db, s, 0, "unknown");
  switch (kind_) {
    case Kind::User:
    case Kind::Outside: return "User:  Name - " + columnOr(db, s, 3, "unknown") + "   Ext - " + k0;
    case Kind::Department: return "Department Name: " + columnOr(db, s, 3, "unknown");
    case Kind::Destination: return "Country: " + columnOr(db, s, 3, "unknown");
    case Kind::Extension: return "Extension: " + k0;
    case Kind::Account:
    case Kind::AccountWClass: {
      // Only the printed text is masked. The group key still holds column 0 as read, so two codes
      // remain two groups even when both show as "****".
      const std::string account = privilegeLevel_ >= 254 ? k0 : "****";
      // Without a user name the extension is printed as unknown too, even if column 10 holds one.
      auto user = columnText(db, s, 9);
      // The extension as stored: leading zeros and letters are part of it.
      return "Account: " + account + "  User Name - " + (user ? *user : "unknown") + "   Ext - " +
             (user ? columnOr(db, s, 10, "unknown") : "unknown");
    }
    case Kind::Grouped:
    case Kind::Ordered: return "Contact Name: " + columnOr(db, s, 3, "unknown");
    case Kind::Unknown: break;
  }
  return "";
}

std::string CSheetRepDetail::innerHeader(SQLAccess* db, int s) {
  switch (kind_) {
    case Kind::Department:
      return "User: Ext - " + columnOr(db, s, 1, "unknown") + " Name - " + columnOr(db, s, 2, "unknown");
    case Kind::Destination: {
      const long long id = static_cast<long long>(columnNumber(db, s, 1));
      return "City: Name - " + columnOr(db, s, 2, "unknown") + " Code - " +
             (id < 1 ? std::string("unknown") : std::to_string(id));
    }
    case Kind::Grouped:
      return "User: Ext - " + columnOr(db, s, 1, "unknown") + "  Name - " + columnOr(db, s, 2, "unknown");
    default: return "";
  }
}

std::string CSheetRepDetail::groupName(SQLAccess* db, int s) {
  const std::string name = columnOr(db, s, 3, "unknown");
  // The extension keeps users of the same name apart in the summary.
  if (kind_ == Kind::User) return name + "/" + columnOr(db, s, 0, "unknown");
  if (accountReport()) {
    const std::string account = privilegeLevel_ >= 254 ? columnOr(db, s, 0, "unknown") : "****";
    return account + "/" + columnOr(db, s, 9, "unknown");
  }
  return name;
}

// The key of a pre-pass group row and of a main-pass call; both compare as texts.
std::string CSheetRepDetail::groupKey(SQLAccess* db, int s) {
  switch (kind_) {
    case Kind::Destination: return keyOf(db, s, {3, 0, 2, 1});
    case Kind::Department:
    case Kind::Grouped: return keyOf(db, s, {0, 1});
    default: return keyOf(db, s, {0});
  }
}

// Has to give the same texts in the same order as groupKey. Pre-pass column 0 pairs with main
// column 10 and 3 with 11; the inner id in column 1 pairs with 9, or with 7 for destinations,
// whose column 2 pairs with 8. If a query's columns move, calls no longer find their group and
// pile up in the last one.
std::string CSheetRepDetail::mainKey(SQLAccess* db, int s) {
  switch (kind_) {
    case Kind::Destination: return keyOf(db, s, {11, 10, 8, 7});
    case Kind::Department:
    case Kind::Grouped: return keyOf(db, s, {10, 9});
    default: return keyOf(db, s, {10});
  }
}

void CSheetRepDetail::writeSubtotal(int row, const Accum& a) {
  if (kind_ == Kind::Outside) cell(row, 8, std::to_string(a.count));
  cell(row, 6, moneyText(a.cost));
  cell(row, 3, durationText(a.seconds));
}

// `first` is the block's top row after all inserts. The template has two entry rows, first + 3 and
// first + 4, and the total below them. Five groups add three copies, so entries fill first + 3 to
// first + 7 and the total is at first + 8. With one group the spare entry row is deleted and the
// total moves up to first + 4. With none the block stays as it is.
void CSheetRepDetail::writeSummary(int first, const std::vector<Accum>& groups) {
  const int g = static_cast<int>(groups.size());
  if (g == 0) return;
  if (g >= 3) copyRows(first + 3, first + 3, first + 4, g - 2);
  if (g == 1) deleteRows(first + 4, 1);
  Accum total;
  for (int i = 0; i < g; ++i) {
    const Accum& a = groups[i];
    const int row = first + 3 + i;
    // The states of this listing carry no name or cost, so only time and count are written, and
    // the count takes column 5.
    if (kind_ == Kind::Unknown) {
      cellInt(row, 5, static_cast<int>(a.count));
    } else {
      cell(row, 1, a.name);
      cellFloat(row, 5, MoneyUp(a.cost));
      cellInt(row, 6, static_cast<int>(a.count));
    }
    cell(row, 4, durationText(a.seconds));
    total.count += a.count;
    total.seconds += a.seconds;
    // The total adds the raw costs, not the results of MoneyUp.
    total.cost += a.cost;
  }
  const int row = first + 3 + g;
  cell(row, 4, durationText(total.seconds));
  if (kind_ == Kind::Unknown) {
    cellInt(row, 5, static_cast<int>(total.count));
  } else {
    cell(row, 5, moneyText(total.cost));
    cellInt(row, 6, static_cast<int>(total.count));
  }
}

// Each query row is one whole group: column 0 the outer key, 1 and 2 the inner id and name, 3 the
// outer name, 4 cost, 5 count, 6 seconds. A change in column 0 closes the outer group, so rows of
// one outer key have to arrive together.
void CSheetRepDetail::prePass(SQLAccess* db, const std::string& where) {
  const SqlTexts& sql = sqlTexts(name_);
  const std::string text = ownersInSession(
      formatSql(sql.query, {costNumber(), followsDirection() ? sourceTable() : "calls"}) +
      sqlw::CallIdFor(where, sql.query) + sql.tail);
  // Next free row. Inserts happen here, just above the summary block, so after the loop and the
  // last subtotals it is the block's top row.
  int row = currentRow;
  std::vector<Accum> finished;
  Accum outer, inner;
  std::string prevOuter, prevInner;
  bool any = false;
  if (db->SQLCompile2(7, text.c_str())) {
    while (db->SQLNext2(7)) {
      const long long n = static_cast<long long>(columnNumber(db, 7, 5));
      const std::string outerKey = columnOr(db, 7, 0, kNull);
      const std::string key = groupKey(db, 7);
      const bool outerChanged = !any || outerKey != prevOuter;
      // Subtotals of the previous group are written before its totals are replaced below. The
      // first row has nothing to close.
      if (any) {
        if (twoLevel()) {
          if (outerChanged) {
            copyRows(innerSubtotalRow, subtotalRow, row, 1);
            writeSubtotal(row, inner);
            writeSubtotal(row + 1, outer);
            finished.push_back(outer);
            outer = Accum{};
            row += 2;
          } else {
            copyRows(innerSubtotalRow, innerSubtotalRow, row, 1);
            writeSubtotal(row, inner);
            row += 1;
          }
        } else if (outerChanged) {
          copyRows(subtotalRow, subtotalRow, row, 1);
          writeSubtotal(row, outer);
          finished.push_back(outer);
          outer = Accum{};
          row += 1;
        }
      }
      // Inner totals are set, not added up, because the row already holds the group's sums; only
      // the outer totals accumulate.
      inner = Accum{};
      inner.count = n;
      inner.seconds = static_cast<long long>(columnNumber(db, 7, 6));
      inner.cost = columnNumber(db, 7, 4);
      outer.count += inner.count;
      outer.seconds += inner.seconds;
      outer.cost += inner.cost;
      outer.name = groupName(db, 7);
      if (twoLevel()) {
        if (outerChanged) {
          copyRows(headerRow, innerHeaderRow, row, 1);
          cell(row, 1, outerHeader(db, 7));
          cell(row + 1, 1, innerHeader(db, 7));
          row += 2;
        } else {
          copyRows(innerHeaderRow, innerHeaderRow, row, 1);
          cell(row, 1, innerHeader(db, 7));
          row += 1;
        }
      } else if (outerChanged) {
        copyRows(headerRow, headerRow, row, 1);
        cell(row, 1, outerHeader(db, 7));
        row += 1;
      }
      if (!groupIndex_.count(key)) groupIndex_[key] = groups_.size();
      // Example for a two-level report with three calls in its first group: headers at 13 and 14,
      // firstRow 15, data rows 15 to 17, and the next free row is 18.
      groups_.push_back(Group{key, row, static_cast<int>(n), 0});
      if (n > 0) copyRows(dataRow, dataRow, row, static_cast<int>(n));
      row += static_cast<int>(n);
      prevOuter = outerKey;
      any = true;
    }
  }
  db->SQLDone2(7);
  if (!any) return;
  // No later row closes the last group, so its subtotals are written here.
  if (twoLevel()) {
    copyRows(innerSubtotalRow, subtotalRow, row, 1);
    writeSubtotal(row, inner);
    writeSubtotal(row + 1, outer);
    row += 2;
  } else {
    copyRows(subtotalRow, subtotalRow, row, 1);
    writeSubtotal(row, outer);
    row += 1;
  }
  finished.push_back(outer);
  writeSummary(row, finished);
}

// The unknown-cost listing: the pre-pass counts every matching call by cost state;
// only the unknown state gets data rows.
void CSheetRepDetail::unknownPrePass(SQLAccess* db, const std::string& where) {
  const SqlTexts& sql = sqlTexts(name_);
  // Putting "1", which is true for every row, in place of the cost condition lets this query count
  // calls of all cost states, while the main pass keeps the condition.
  const std::string text = std::string(sql.query) + replaceAll(where, "(Grand is null or Grand='')", "1") + sql.tail;
  int row = currentRow;
  std::vector<Accum> states;
  if (db->SQLCompile2(7, text.c_str())) {
    while (db->SQLNext2(7)) {
      Accum a;
      a.count = static_cast<long long>(columnNumber(db, 7, 5));
      a.seconds = static_cast<long long>(columnNumber(db, 7, 6));
      if (columnOr(db, 7, 0, "") == "1") {
        // The same key that generate uses for every call of this listing, so they all go to this
        // one group.
        groupIndex_[""] = 0;
        groups_.push_back(Group{"", row, static_cast<int>(a.count), 0});
        if (a.count > 0) copyRows(dataRow, dataRow, row, static_cast<int>(a.count));
        row += static_cast<int>(a.count);
      }
      states.push_back(a);
    }
  }
  db->SQLDone2(7);
  writeSummary(row, states);
}

// Returns the next row to fill. With firstRow 15 and all three rows used, it inserts row 18, moves
// groups starting at 18 or below down by one, and returns 18. Rows handed out earlier may have
// moved, so callers must not keep them.
int CSheetRepDetail::reserveRow(Group& g) {
  if (g.used >= g.reserved) {
    // More calls than the pre-pass counted: a fresh data row at the group's end.
    const int at = g.firstRow + g.reserved;
    copyRows(dataRow, dataRow, at, 1);
    // A group with nothing reserved has its own firstRow equal to `at`; it is left out so that the
    // new row becomes its first.
    for (Group& other : groups_)
      if (&other != &g && other.firstRow >= at) ++other.firstRow;
    ++g.reserved;
  }
  return g.firstRow + g.used++;
}

void CSheetRepDetail::generate(SQLAccess* db) {
  if (accountReport()) privilegeLevel_ = std::atoi(getParam("_privs").c_str());
  CSheetRepFilter filter(params, boundDb);
  buildFilter(filter);
  const std::string& where = filter.whereClause;
  cell(1, 1, title());
  writeTimestamp(2, 1);
  headerCells(filter);
  // Headings go to fixed template rows, so they are written before the pre-pass starts inserting.
  if (kind_ != Kind::Unknown) writeCostHeader(false);
  if (kind_ == Kind::Unknown)
    unknownPrePass(db, where);
  else
    prePass(db, where);

  const SqlTexts& sql = sqlTexts(name_);
  // Used only for the progress text. If the count query fails it stays 0, the percentage is left
  // out and the report is still filled.
  long long count = 0;
  const std::string countText = std::string(sql.countQuery) + sqlw::CallIdFor(where, sql.countQuery);
  if (db->SQLCompile2(5, countText.c_str()) && db->SQLNext2(5)) count = static_cast<long long>(columnNumber(db, 5, 0));
  db->SQLDone2(5);

  std::string mainText;
  const std::string dc = filter.dateCode(), tc = filter.timeCode();
  switch (kind_) {
    case Kind::User:
    case Kind::Department:
    case Kind::Extension:
      mainText = formatSql(sql.mainQuery,
                           {dc, tc, costColumnText(), directionColumn(), costNumber(), sourceTable()});
      break;
    case Kind::Destination:
      mainText = formatSql(sql.mainQuery, {dc, tc, costColumnText(), costNumber(), sourceTable()});
      break;
    default: mainText = formatSql(sql.mainQuery, {dc, tc}); break;
  }
  mainText = ownersInSession(mainText + sqlw::CallIdFor(where, mainText) + sql.orderTail);
  if (!db->SQLCompile2(2, mainText.c_str())) {
    db->SQLDone2(2);
    return;
  }
  startProgress(name_);
  ProgressScope progress(this);
  std::string text;
  if (count != 0) text = "0";
  setProgress(text);
  long long r = 0;
  while (db->SQLNext2(2)) {
    if (count != 0) text = percent(r + 1, count);
    setProgress(text);
    const std::string key = kind_ == Kind::Unknown ? std::string() : mainKey(db, 2);
    auto found = groupIndex_.find(key);
    if (found == groupIndex_.end()) {
      // A call the pre-pass did not see: it joins the last group rather than be lost.
      if (groups_.empty()) {
        // Nothing is reserved, so reserveRow inserts the first data row at currentRow, above the
        // summary block.
        groups_.push_back(Group{key, currentRow, 0, 0});
      }
      // Remembering the key sends later calls with the same key straight to the same group.
      found = groupIndex_.emplace(key, groups_.size() - 1).first;
    }
    const int row = reserveRow(groups_[found->second]);
    // Only the first columnCount columns are printed. The query also carries key columns further
    // right, which mainKey reads.
    for (int c = 0; c < columnCount; ++c) cell(row, c + 1, columnOr(db, 2, c, "unknown"));
    ++r;
  }
  db->SQLDone2(2);
  // Removes pattern rows 8 to 12. This has to come last, since reserveRow may copy the data
  // pattern up to the final call; afterwards the first header moves from row 13 to row 8.
  deleteRows(headerRow, 5);
}

}  // namespace

std::unique_ptr<CSheetRep> createDetailReport(const std::string& name) {
  static const struct {
    const char* name;
    Kind kind;
    int columns;
  } kMembers[] = {
      {"DepartmentDetail", Kind::Department, 7}, {"DestinationDetail", Kind::Destination, 7},
      {"UserDetail", Kind::User, 7},             {"AccountDetail", Kind::Account, 8},
      {"AccountDetailWClass", Kind::AccountWClass, 7}, {"ExtensionDetail", Kind::Extension, 8},
      {"UnknownDetail", Kind::Unknown, 7},       {"CustomerGrouped", Kind::Grouped, 7},
      {"CustomerOrdered", Kind::Ordered, 7},     {"CustomerOutsideDet", Kind::Outside, 7},
  };
  // The report keeps the table's own name pointer, which lives as long as the program, and not one
  // into the caller's string. An unlisted name gives null, and createReport then tries the summary
  // reports.
  for (const auto& m : kMembers)
    if (name == m.name) return std::make_unique<CSheetRepDetail>(m.name, m.kind, m.columns);
  return nullptr;
}

}  // namespace sheetprint
