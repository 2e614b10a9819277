// fixed/topn_reports.cpp: the Top-N reports, summary reports with a sort key, a row
// limit N ("nrows") and an "Order by:" line. N reaches the SQL only as a number that
// we print ourselves: any other value sends no query at all.
#include <optional>

#include "fixed/caption_format.h"
#include "fixed/catalogue.h"
#include "fixed/sql_text.h"
#include "fixed/summary_engine.h"
#include "fixed/summary_reports.h"

namespace folioprint {

namespace {

using Form = CTotalsAccumulator::Form;

// Builds the Top-N reports by filling a SummaryRun with captions, SQL pieces and layout choices
// and handing it to runSummary, which does the work. CTopNReport holds the flow shared by the two
// call rankings; its subclasses supply a table of texts and a count query. TopContactCalls fills
// its own run with fixed texts. In all of them the row limit and the sort key are settled first,
// because the title, the query tail and the order line depend on them.
constexpr const char* kSummary = "Report summary:    Cost total=%s      Total duration=%02d:%02d:%02d";

/// "nrows" as a non-negative decimal integer.
std::optional<int> rowLimit(const std::string& value) {
  // Zero passes and gives "limit 0"; a missing or negative number gives nullopt, which later
  // switches the queries off.
  auto n = sqlCount(value);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

struct SortKey {
  const char* column;
  const char* name;
};

// The request's value only selects one of three fixed columns and is never copied into the SQL.
// Anything but "3" or "2", the empty string included, sorts by the money total. The column names
// are aliases that the select lists must keep: cnt, dur and sum_grand.
SortKey sortKey(const std::string& order) {
  if (order == "3") return {"cnt", "Number of calls"};
  if (order == "2") return {"dur", "Duration"};
  return {"sum_grand", "Grand"};
}

/// TopNCalls and TopNCalls2: captions from legreps.ini.
class CTopNReport : public CLegRep {
protected:
  // The texts in which the two rankings differ. Each Key is looked up in the captions and the
  // matching Default is the fallback; query holds two %s, first the cost sum and then the table.
  struct Texts {
    const char* name;
    const char* titleKey;
    const char* titleDefault;
    const char* col0Key;
    const char* col0Default;
    const char* xSection;
    const char* xDefault;
    const char* query;
    const char* groupBy;
  };

  CTopNReport(const Texts& t) : CLegRep(catalogueEntry(t.name)), t_(t) {}

  void generate(SQLAccess* db) override {
    const std::optional<int> n = rowLimit(getParam("nrows"));
    // Stays empty without a valid limit. The SQL strings below are still put together then, but
    // they are incomplete and must not be sent, which runQueries ensures.
    const std::string nText = n ? std::to_string(*n) : "";
    const SortKey key = sortKey(getParam("order"));

    SummaryRun run;
    run.progressName = t_.name;
    run.title = formatTitle(lookupCaption("Captions", t_.titleKey, t_.titleDefault), t_.titleDefault, nText);
    run.captions = {
        lookupCaption("Fields", t_.col0Key, t_.col0Default), lookupCaption("Fields", "TotalDuration", "Total Duration"),
        moneyCaption(lookupCaption("Fields", "Cost", "Cost")), lookupCaption("Fields", "CallsCount", "Calls Count")};
    run.query = fillQuery(t_.query, {callDir.costSum(), callDir.table()});
    // With order "2" and nrows "10", TopNCalls2 gets " group by Number order by dur desc limit 10;
    // ". The descending order has to come before the limit, so that the limit keeps the largest
    // groups.
    run.tail = std::string(t_.groupBy) + key.column + " desc limit " + nText + "; ";
    run.countQuery = countQuery(nText);
    // False when nrows was refused: the run still carries its title and captions, but no query may
    // go out.
    run.runQueries = n.has_value();
    run.cut = SummaryRun::Cut::Measure;
    run.form = Form::Named;
    run.chart = true;
    run.chartTitle = lookupCaption("Charts", "ChartName", "Calls Summary");
    run.xName = lookupCaption(t_.xSection, "XName", t_.xDefault);
    run.yName = lookupCaption("Charts", "YName", "Totals");
    run.series1 = moneyCaption(lookupCaption("Charts", "Row1Name", "Cost"));
    run.series2 = lookupCaption("Charts", "Row2Name", "Calls Count");
    run.style = SummaryRun::Style::Grand;
    run.summaryFormat = lookupCaption("Misc", "ReportSummary", kSummary);
    run.summaryFallback = kSummary;
    // The key's English name serves both as the caption's lookup key and as its default, so
    // renaming it in sortKey also changes which caption is found.
    run.orderLine = SummaryRun::OrderLine{lookupCaption("TopNCalls", "OrderBy", "Order by:"),
                                          lookupCaption("TopNCalls", key.name, key.name), 410};
    runSummary(*this, db, run);
  }

  virtual std::string countQuery(const std::string& n) = 0;

private:
  // A reference, not a copy: the Texts passed in must outlive the report. The subclasses pass
  // static constexpr tables, which also exist before the derived object is built.
  const Texts& t_;
};

class TopNCalls : public CTopNReport {
public:
  TopNCalls() : CTopNReport(kTexts) {}

private:
  static constexpr Texts kTexts = {
      "TopNCalls",
      "TopNCalls",
      "Top %s Users Report",
      "UserNameExt",
      "User Name/Extension",
      "TopNCalls",
      "Users",
      "select  get_dest(UserID, UserName)||'/'||Ext  as '0' ,        time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, "
      "'')), '2s') as '1',        %s as '3',        count(*) as 'cnt',        sum(time_to_int(DuHour,DuMin,DuSec, '')) "
      "as 'dur',        date_to_int(DDay, DMonth, DYear) as date        ,sum(grand) as 'sum_grand'        "
      ",time_to_int(THour, TMin, TSec, TPart) as 'time'  from %s ",
      " group by Ext,UserName order by "};

  // Counts the distinct pairs of extension and user name, the same columns the main query groups
  // by, and ignores N.
  std::string countQuery(const std::string&) override {
    return "select count(*) from (select distinct Ext, UserName from " + callDir.table() + " )";
  }
};

class TopNCalls2 : public CTopNReport {
public:
  TopNCalls2() : CTopNReport(kTexts) {}

private:
  static constexpr Texts kTexts = {
      "TopNCalls2",
      "TopNNumbers",
      "Top %s Numbers Report",
      "Number",
      "Call Number",
      "TopNNumbers",
      "Numbers",
      "select  Number  as '0' ,        time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, '')), '2s') as '1',        %s "
      "as '3',        count(*) as 'cnt',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as 'dur',        "
      "date_to_int(DDay, DMonth, DYear) as date        ,sum(grand) as 'sum_grand'        ,time_to_int(THour, TMin, "
      "TSec, TPart) as 'time'  from %s ",
      " group by Number order by "};

  // N + 2, so that every listed row is charted.
  std::string countQuery(const std::string& n) override { return "SELECT " + n + "+2 "; }
};

/// Calls to the contacts of the list: fixed English texts, no chart.
class TopContactCalls : public CLegRep {
public:
  TopContactCalls() : CLegRep(catalogueEntry("TopContactCalls")) {}

  void generate(SQLAccess* db) override {
    static constexpr const char* kContactSummary = "Report summary:    Cost total=%s    Total duration=%02d:%02d:%02d";
    const std::optional<int> n = rowLimit(getParam("nrows"));
    const std::string nText = n ? std::to_string(*n) : "";
    const SortKey key = sortKey(getParam("order"));

    SummaryRun run;
    run.progressName = "TopContactCalls";
    // The title is not looked up in the captions here, so the same text is both the format and its
    // fallback.
    run.title = formatTitle(title_, title_, nText);
    run.captions = {"Contact Name", "Total Duration", moneyCaption("Cost"), "Calls Count"};
    // The inner join keeps only calls whose number equals a listed phone; contacts without calls
    // give no row.
    run.query =
        "select  w.Name  as '0' ,         time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, '')), '2s') as '1',        "
        "sum(Grand) as '3',        count(*) as 'cnt',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as "
        "'dur',        date_to_int(DDay, DMonth, DYear) as date        ,sum(grand) as 'sum_grand'        "
        ",time_to_int(THour, TMin, TSec, TPart) as 'time'  from calls c join WhiteList w on (c.Number=w.Phone) ";
    // Grouping by the ID as well as the name keeps two contacts of the same name on separate rows.
    run.tail = std::string(" group by w.ID,w.Name order by ") + key.column + " desc limit " + nText + "; ";
    run.countQuery = "select count(*) from whitelist ";
    run.runQueries = n.has_value();
    run.cut = SummaryRun::Cut::None;
    run.form = Form::TotalsOnly;
    run.style = SummaryRun::Style::Customer;
    run.summaryFormat = run.summaryFallback = kContactSummary;
    run.orderLine = SummaryRun::OrderLine{"Order by:", key.name, 220};
    runSummary(*this, db, run);
  }
};

}  // namespace

// Names must match exactly. Any other name gives nullptr, which the caller has to test before
// using the result.
std::unique_ptr<CLegRep> makeTopNReport(std::string_view name) {
  if (name == "TopNCalls") return std::make_unique<TopNCalls>();
  if (name == "TopNCalls2") return std::make_unique<TopNCalls2>();
  if (name == "TopContactCalls") return std::make_unique<TopContactCalls>();
  return nullptr;
}

}  // namespace folioprint
