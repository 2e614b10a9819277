// fixed/reports_raw.cpp: the raw-data listing ("RawData") and the unknown-call
// listing ("UnknownDetail", in fixed/unknown_detail.cpp).
#include <algorithm>

#include "fixed/catalogue.h"
#include "fixed/families.h"
#include "fixed/leg_rep.h"
#include "fixed/sql_text.h"
#include "fixed/unknown_detail.h"

namespace folioprint {

namespace {

/// The stored raw call lines, optionally a band of them ("rb": 1 the first rows, 2 a
/// range, 3 the last rows).
class CRawData : public CLegRep {
public:
  CRawData() : CLegRep(catalogueEntry("RawData")) {}

  // Builds the SQL and its description from the band parameters, then draws the description, the
  // column names and the rows. Slot 0 serves both the count and the listing, one after the other.
  void generate(SQLAccess* db) override {
    drawReportHeading(title_);
    const std::string band = getParam("rb");
    std::string sql = "select * from raw_calls", description = "Any";
    // The first character alone decides; an empty "rb" becomes 0 and reads the whole table.
    switch (band.empty() ? 0 : band[0]) {
      case '1': {
        const std::string first = getParam("first");
        description = "first " + first + " rows";
        // A text that is no count adds no limit; a negative count becomes 0, because a negative
        // limit would read all rows.
        if (auto n = sqlCount(first)) sql += " limit " + std::to_string(std::max(*n, 0));
        break;
      }
      case '2': {
        const std::string from = getParam("from"), to = getParam("to");
        description = "from row " + from + " to row " + to;
        auto f = sqlCount(from), t = sqlCount(to);
        // Both ends must be numbers. Rows count from 1 and the offset from 0, so 11 to 20 gives
        // limit 10 offset 10.
        if (f && t) {
          // A band that ends before it starts reads nothing (a negative limit reads all).
          const long long rows = std::max(0LL, static_cast<long long>(*t) - *f + 1);
          sql += " limit " + std::to_string(rows) + " offset " + std::to_string(static_cast<long long>(*f) - 1);
        }
        break;
      }
      case '3': {
        const std::string last = getParam("last");
        description = "last " + last + " rows";
        auto n = sqlCount(last);
        // SQL has no "last rows" clause, so the offset comes from the table's size: 100 rows and a
        // last of 10 give limit 10 offset 90.
        if (n && db->SQLCompile2(0, "select count(*) from raw_calls") && db->SQLNext2(0)) {
          const char* count = db->GetSQLValue2(0, 0);
          const long long total = count ? std::atoll(count) : 0;
          const int rows = std::max(*n, 0);
          sql += " limit " + std::to_string(rows) + " offset " + std::to_string(total - rows);
        }
        // Frees slot 0 before the listing is compiled in it.
        db->SQLDone2(0);
        break;
      }
      default:
        break;
    }
    const int s = rowGap, f = fontSize, g = colGap;
    if (!band.empty()) {
      curY += s + f;
      doc_->setFont("Times-Bold", f);
      textAtLine(leftMargin, "Data : ");
      doc_->setFont("Times-Roman", f);
      textAtLine(leftMargin + 30, description);
    }
    curY += 3 * s + f;
    // The first row is fetched here, so an empty table or a failed query ends the report before
    // any column name is drawn.
    if (!db->SQLCompile2(0, sql.c_str()) || !db->SQLNext2(0)) {
      db->SQLDone2(0);
      return;
    }
    const int columns = std::min(3, db->GetSQLColCount2(0));
    // Draws one line of cells inside a single text object. Each move is relative to the start of
    // the previous cell, hence the width of the column just left plus the gap.
    auto drawRow = [&](auto cell) {
      doc_->beginText();
      doc_->moveTextPos(leftMargin, pageTop() - curY);
      for (int c = 0; c < columns; ++c) {
        if (c > 0) doc_->moveTextPos(colWidths[c - 1] + g, 0);
        doc_->showText(cell(c));
      }
      doc_->endText();
    };
    doc_->setFont("Times-Bold", f);
    drawRow([&](int c) {
      const char* name = db->GetSQLName2(0, c);
      return std::string(name ? name : "");
    });
    curY += s;
    drawRule();
    curY += s + f;
    doc_->setFont("Times-Roman", f);
    // The first row is already current, so it is drawn before the next fetch.
    do {
      drawRow([&](int c) {
        const char* v = db->GetSQLValue2(0, c);
        return std::string(v ? v : "NULL");
      });
      curY += s + f;
      newPageIfNeeded();
    } while (db->SQLNext2(0));
    db->SQLDone2(0);
  }
};

}  // namespace

std::unique_ptr<CLegRep> createRawOrUnknown(std::string_view name) {
  if (name == "RawData") return std::make_unique<CRawData>();
  if (name == "UnknownDetail") return std::make_unique<UnknownDetail>();
  return nullptr;
}

}  // namespace folioprint
