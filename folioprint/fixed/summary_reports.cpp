// fixed/summary_reports.cpp: the seven summary reports. Each is the summary engine with
// a descriptor of its own; the query texts keep their runs of blanks as they were.
#include "fixed/summary_reports.h"

#include "fixed/catalogue.h"
#include "fixed/report_numbers.h"
#include "fixed/sql_text.h"
#include "fixed/summary_engine.h"

namespace folioprint {

namespace {

using Cut = SummaryRun::Cut;
using Condition = SummaryRun::Condition;
using Style = SummaryRun::Style;
using Form = CTotalsAccumulator::Form;

// Both formats take the money as text and then three ints, in the order in which summaryText
// passes them. Two digits are a minimum: 1, 2 and 5 print 01:02:05, and 120 hours print in full.
constexpr const char* kGrandSummary = "Report summary:    Total grand=%s      Total duration=%02d:%02d:%02d";
constexpr const char* kCostSummary = "Report summary:    Cost total=%s      Total duration=%02d:%02d:%02d";

/// What a summary report does differently from the others.
struct SummaryDescriptor {
  // Serves as the catalogue key and as the progress name.
  const char* name;
  const char* captions[4];  // column 2 goes through the money caption
  /// Formatted with the cost expression and the source table when directional.
  const char* query;
  // When true, the query holds two "%s", the cost expression before the table. When false, the
  // query is used as written and reads calls directly.
  bool directional;
  Condition condition;
  // Grouping and ordering, placed straight after the WHERE clause.
  const char* tail;
  /// Directional count queries end with the source table and this closing text.
  const char* countQuery;
  // Null means that countQuery is already complete and gets no source table.
  const char* countClose;
  Cut cut;
  // Null also leaves the axis and series names unset.
  const char* chartTitle;  // null: no chart
  const char* xName;
  const char* summary;
  Style style;
  bool errorLine;
  Form form;
};

// The column order is a contract with the engine: 0 to 3 are drawn, and 2, 3 and 4 feed the cost,
// calls and seconds totals. The count query takes distinct pairs of extension and user name,
// matching the grouping.
const SummaryDescriptor kUserTotal = {
    "UserTotal",
    {"User Name/Extension", "Total Duration", "Cost", "Calls Count"},
    "select  get_dest(UserID, UserName)||'/'||Ext as '0' ,         time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, "
    "'')), '2s') as '1',        %s as '2',        count(*) as '3',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as "
    "sum_time,        date_to_int(DDay, DMonth, DYear) as date,        time_to_int(THour, TMin, TSec, TPart) as "
    "'time'  from %s ",
    true,
    Condition::None,
    "group by Ext, UserName order by 1; ",
    "select count(*) from (select distinct Ext,UserName from ",
    ")",
    Cut::FitText,
    "Users Summary",
    "Users",
    kGrandSummary,
    Style::Grand,
    false,
    Form::Named};

// The count reads the departments table and not the calls, so departments without calls raise it
// and the progress may stop short of 100.
const SummaryDescriptor kDepartmentTotal = {
    "DepartmentTotal",
    {"Department Name", "Total Duration", "Cost", "Calls Count"},
    "select  UserDeptName  as '0' ,         time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, '')), '2s') as '1',   "
    "     %s as '2',        count(*) as '3',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as sum_time,        "
    "date_to_int(DDay, DMonth, DYear) as date,        time_to_int(THour, TMin, TSec, TPart) as 'time'  from %s ",
    true,
    Condition::None,
    "group by UserDeptID order by UserDeptName; ",
    "select count(*) from departments ",
    nullptr,
    Cut::Measure,
    "Departments Summary",
    "Departments",
    kCostSummary,
    Style::Grand,
    false,
    Form::Named};

// As with departments, the count is of listed countries, not of those called, and serves as an
// estimate for the progress and the chart limit.
const SummaryDescriptor kDestinationTotal = {
    "DestinationTotal",
    {"Country", "Total Duration", "Cost", "Calls Count"},
    "select  CountName  as '0' ,        time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, '')), '2s') as '1',        "
    "%s as '2',        count(*) as '3',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as sum_time,        "
    "date_to_int(DDay, DMonth, DYear) as date,        time_to_int(THour, TMin, TSec, TPart) as 'time'  from %s ",
    true,
    Condition::None,
    "group by CountName order by CountName; ",
    "select count(*) from countries ",
    nullptr,
    Cut::FitText,
    "Countries Summary",
    "Countries",
    kCostSummary,
    Style::Grand,
    false,
    Form::Named};

// The outer count(Ext) leaves out a null extension, though the main query would still give it a
// group.
const SummaryDescriptor kExtensionTotal = {
    "ExtensionTotal",
    {"Extension", "Total Duration", "Cost", "Calls Count"},
    "select  Ext  as '0' ,        time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, '')), '2s') as '1',        %s as "
    "'2',        count(*) as '3',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as sum_time,        "
    "date_to_int(DDay, DMonth, DYear) as date,        time_to_int(THour, TMin, TSec, TPart) as 'time'  from %s ",
    true,
    Condition::None,
    "group by Ext order by Ext; ",
    "SELECT count(Ext) FROM (SELECT DISTINCT Ext FROM ",
    ")",
    Cut::Measure,
    "Extensions Summary",
    "Extensions",
    kCostSummary,
    Style::Grand,
    false,
    Form::Named};

// The columns carry the alias c because users is joined in. The owner must be the one holder of a
// non-empty code, so the join cannot repeat a call and inflate its sums. The words "having
// count(*)=1)" must stay exactly so, as ownersWithin searches for them. Column 7 is the owner's
// name that the engine adds to the code.
const SummaryDescriptor kAccountTotal = {
    "AccountTotal",
    {"Account Code/User Name", "Total Duration", "Cost", "Calls Count"},
    "select  c.Code  as '0' ,         time_from_int(sum(time_to_int(c.DuHour,c.DuMin,c.DuSec, '')), '2s') as '1',     "
    "   sum(c.Grand) as '2',        count(*) as '3',        sum(time_to_int(c.DuHour,c.DuMin,c.DuSec, '')) "
    "as sum_time,        date_to_int(c.DDay, c.DMonth, c.DYear) as date,        time_to_int(c.THour, c.TMin, c.TSec, "
    "c.TPart) as 'time'       ,u.Name as '7'  from calls c left join users u on (c.Code=u.AccCode and u.AccCode<>'' "
    "and u.AccCode in (select AccCode from users group by AccCode having count(*)=1)) ",
    false,
    Condition::Account,
    " group by c.Code order by u.Name; ",
    "SELECT count(Code) FROM (SELECT DISTINCT Code FROM calls)",
    nullptr,
    Cut::FitText,
    "Accounts Summary",
    "Accounts",
    kCostSummary,
    Style::Grand,
    true,
    Form::Account};

// The inner join drops calls whose number is no contact's. Grouping by w.ID keeps two contacts of
// the same name on separate rows. There is no chart, so the rows need no names and TotalsOnly is
// enough.
const SummaryDescriptor kCustomerTotal = {
    "CustomerTotal",
    {"Contact Name", "Total Duration", "Cost", "Calls Count"},
    "select  w.Name  as '0' ,         time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, '')), '2s') as '1',        "
    "sum(Grand) as '2',        count(*) as '3',        sum(time_to_int(DuHour,DuMin,DuSec, '')) as "
    "sum_time,        date_to_int(DDay, DMonth, DYear) as date,        time_to_int(THour, TMin, TSec, TPart) as "
    "'time'  from calls c join whiteList w on (c.Number=w.Phone) ",
    false,
    Condition::None,
    "group by w.ID order by w.Name; ",
    "select count(*) from users ",
    nullptr,
    Cut::None,
    nullptr,
    nullptr,
    kCostSummary,
    Style::Customer,
    true,
    Form::TotalsOnly};

// The left join keeps calls without a contact, and Condition::Outside then removes the ones that
// found one. Rows are grouped by extension alone, so an extension used under several user names
// gives a single row.
const SummaryDescriptor kOutsideCustomerTotal = {
    "OutsideCustomerTotal",
    {"User Name/Extension", "Total Duration", "Cost", "Calls Count"},
    "select  get_dest(UserID, UserName)||'/'||Ext as '0' ,         time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, "
    "'')), '2s') as '1',        sum(Grand) as '2',        count(*) as '3',        "
    "sum(time_to_int(DuHour,DuMin,DuSec, '')) as sum_time,        date_to_int(DDay, DMonth, DYear) as date,        "
    "time_to_int(THour, TMin, TSec, TPart) as 'time'  from calls c left join whiteList w on (c.Number=w.Phone) ",
    false,
    Condition::Outside,
    "group by Ext order by UserName; ",
    "select count(*) from users ",
    nullptr,
    Cut::None,
    nullptr,
    nullptr,
    kCostSummary,
    Style::Customer,
    true,
    Form::TotalsOnly};

class CSummaryReport : public CLegRep {
public:
  // The descriptor's name selects the catalogue entry, so an entry of that name is expected there.
  explicit CSummaryReport(const SummaryDescriptor& d) : CLegRep(catalogueEntry(d.name)), d_(d) {}

  // Copies the descriptor into a SummaryRun, filling in what depends on the session: the
  // privilege, the money captions, the call direction and the owner limits. Drawing and querying
  // are left to runSummary.
  void generate(SQLAccess* db) override {
    SummaryRun run;
    // Read before the title, as the account codes depend on it.
    if (d_.form == Form::Account) run.privs = static_cast<int>(readInteger(getParam("_privs").c_str()));
    run.progressName = d_.name;
    run.title = title_;
    for (int c = 0; c < 4; ++c) run.captions[c] = c == 2 ? moneyCaption(d_.captions[c]) : d_.captions[c];
    const std::string source = d_.directional ? callDir.table() : "calls";
    // The values go in by position, so the cost expression must come first and the table second.
    run.query = d_.directional ? fillQuery(d_.query, {callDir.costSum(), source}) : d_.query;
    // A code's owner is its sole holder, among the session's own users when restricted.
    if (getParam("_privs") == "1") run.query = ownersWithin(run.query, sqlIdList(getParam("_exts")));
    run.condition = d_.condition;
    run.tail = d_.tail;
    // With a table T the user count becomes "select count(*) from (select distinct Ext,UserName
    // from T)".
    run.countQuery = d_.countClose ? d_.countQuery + source + d_.countClose : d_.countQuery;
    run.cut = d_.cut;
    run.form = d_.form;
    // Without a title the run keeps its default of no chart.
    if (d_.chartTitle) {
      run.chart = true;
      run.chartTitle = d_.chartTitle;
      run.xName = d_.xName;
      run.yName = "Totals";
      run.series1 = moneyCaption("Cost");
      run.series2 = "Calls Count";
    }
    run.style = d_.style;
    // The same constant serves as format and as fallback, so both take the same arguments.
    run.summaryFormat = run.summaryFallback = d_.summary;
    run.errorLine = d_.errorLine;
    runSummary(*this, db, run);
  }

private:
  // A reference is enough, as the descriptors are namespace constants that outlive the reports.
  const SummaryDescriptor& d_;
};

// Makes a class without constructor arguments for each descriptor, as make_unique below needs. The
// name is pasted after k, so UserTotal takes kUserTotal and a new report needs a descriptor named
// that way.
#define SUMMARY_REPORT(Name)            \
  class Name : public CSummaryReport {  \
  public:                               \
    Name() : CSummaryReport(k##Name) {} \
  };
SUMMARY_REPORT(UserTotal)
SUMMARY_REPORT(DepartmentTotal)
SUMMARY_REPORT(DestinationTotal)
SUMMARY_REPORT(ExtensionTotal)
SUMMARY_REPORT(AccountTotal)
SUMMARY_REPORT(CustomerTotal)
SUMMARY_REPORT(OutsideCustomerTotal)
#undef SUMMARY_REPORT

}  // namespace

// A new report needs a line here besides its descriptor and macro line; a name that matches none
// gives null.
std::unique_ptr<CLegRep> makeSummaryReport(std::string_view name) {
  if (name == "UserTotal") return std::make_unique<UserTotal>();
  if (name == "DepartmentTotal") return std::make_unique<DepartmentTotal>();
  if (name == "DestinationTotal") return std::make_unique<DestinationTotal>();
  if (name == "ExtensionTotal") return std::make_unique<ExtensionTotal>();
  if (name == "AccountTotal") return std::make_unique<AccountTotal>();
  if (name == "CustomerTotal") return std::make_unique<CustomerTotal>();
  if (name == "OutsideCustomerTotal") return std::make_unique<OutsideCustomerTotal>();
  return nullptr;
}

}  // namespace folioprint
