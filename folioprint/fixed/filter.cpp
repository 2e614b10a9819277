// fixed/filter.cpp: the report filter.
#include "fixed/filter.h"

#include <basekit/priced_by.h>
#include <basekit/sqlfuncs.h>

#include "fixed/leg_rep.h"
#include "fixed/sql_text.h"

namespace folioprint {

std::string CLegRepFilter::param(const std::string& key) const { return paramOf(params_, key); }

// Looked up on first use and kept, so both date bounds are read and printed with the same code.
std::string CLegRepFilter::dateCode() {
  if (dateCode_.empty()) dateCode_ = dateCodeOf(params_);
  return dateCode_;
}

std::string CLegRepFilter::timeCode() const { return timeCodeOf(params_); }

// Conditions are joined with "and", which binds tighter than "or"; one that contains "or" must
// bring its own parentheses.
void CLegRepFilter::addCondition(const std::string& condition) {
  where_ += where_.empty() ? "where " : " and ";
  where_ += condition;
}

int CLegRepFilter::buildWhere() {
  // Starting from empty lets the clause be built again without doubling conditions; anything added
  // through where() earlier is lost.
  where_.clear();
  const std::string dateFrom = param("date_from_datefield");
  if (!dateFrom.empty()) {
    const int32_t n = DecodeDateToInt(dateFrom.c_str(), dateCode().c_str());
    addCondition("(date >= " + std::to_string(n) + ") ");
    // Prints the date converted back from the number in the condition, so the page shows the bound
    // actually applied.
    dateFromText = " " + GetDateFromInt(n, dateCode().c_str()) + " ";
  } else {
    dateFromText = " Any ";
  }
  const std::string dateTo = param("date_to_datefield");
  if (!dateTo.empty()) {
    const int32_t n = DecodeDateToInt(dateTo.c_str(), dateCode().c_str());
    addCondition(" (date <= " + std::to_string(n) + ") ");
    dateToText = " " + GetDateFromInt(n, dateCode().c_str()) + " ";
  } else {
    dateToText = " Any ";
  }
  struct TimeBound {
    const char* key;
    const char* open;
    std::string* printed;
  };
  for (const TimeBound& b : {TimeBound{"time_from", "(time >= ", &timeFromText},
                             TimeBound{"time_to", " (time <= ", &timeToText}}) {
    std::string value = param(b.key);
    // An input mask left unfilled still holds underscores.
    if (value.empty() || value.find('_') != std::string::npos) {
      *b.printed = " Any ";
      continue;
    }
    // Undoes the form encoding that matters in a time: "08%3A30+AM" becomes "08:30 AM".
    value = replaceAll(replaceAll(value, "%3A", ":"), "+", " ");
    const int32_t n = DecodeTimeToInt(value.c_str(), timeCode().c_str());
    addCondition(std::string(b.open) + std::to_string(n) + ") ");
    *b.printed = " " + value + " ";
  }
  const std::string type = param("type");
  if (type.empty() || type == "-1") {
    callTypeText = " All ";
  } else {
    // A "-2" anywhere in the value selects the calls without a type alone; other ids beside it are
    // not used.
    if (type.find("-2") != std::string::npos)
      addCondition(" (OperType is null) ");
    else
      addCondition(" OperType in (" + sqlIdList(replaceAll(type, "%2C", ",")) + ") ");
    callTypeText = replaceAll(replaceAll(param("calltype"), "%2B", "+"), "%2F", "/");
  }
  const std::string oper = param("oper");
  if (oper.empty() || oper == "-1") {
    operText = " All ";
  } else {
    if (oper.find("-2") != std::string::npos)
      addCondition(sqlw::PricedByCondition("is null"));
    else
      addCondition(sqlw::PricedByCondition("= " + sqlIdToken(oper)));
    operText = replaceAll(param("opername"), "+", " ");
  }
  const std::string lino = param("lino");
  if (lino.empty() || lino == "-1") {
    linoText = " All ";
  } else {
    // The comparison runs backwards: the chosen line number is the text and the Co of the call is
    // the pattern. "5551203" matches a call whose Co is "203", because the number ends with it.
    addCondition(" " + sqlQuote(lino) + " like '%'||Co ");
    linoText = replaceAll(replaceAll(param("linoname"), "+", " "), "%2F", "/");
  }
  // Under the bound the condition would test each call a second time.
  if (param("_privs") == "1" && !bound_) addCondition(" Ext in (" + sqlIdList(param("_exts")) + ") ");
  return 1;
}

int CContactListFilter::buildWhere() {
  // Must come first, because the base method clears the clause.
  CLegRepFilter::buildWhere();
  std::string ids = param("lst_ids");
  if (ids.empty()) return 1;
  ids = replaceAll(ids, "%2C", ",");
  // For "3%2C-1" the result covers contact 3 and, through the null test, calls without a contact.
  // The outer parentheses keep that "or" from loosening the conditions before it. The query has to
  // name the contacts table w.
  std::string condition = "(w.ID in (" + sqlIdList(ids) + ") ";
  if (ids.find("-1") != std::string::npos) condition += " or w.ID is null ";
  condition += " ) ";
  addCondition(condition);
  return 1;
}

// Prints the texts that buildWhere sets, so that method has to run first.
int CLegRepFilter::printFilter(CLegRep* report) {
  PdfDoc& doc = report->doc();
  const int f = report->fontSize, g = report->rowGap;
  auto caption = [&](const char* key, const char* def) {
    doc.setFont("Times-Bold", f);
    doc.showText(report->lookupCaption("Filter", key, def));
  };
  auto value = [&](const std::string& text) {
    doc.setFont("Times-Roman", f);
    doc.showText(report->translate("Filter", text));
  };
  // Integer division: a font size of 10 and a row gap of 5 give a step of 12.
  const int step = g / 2 + f;
  doc.beginText();
  // curY counts downwards from the top of the page while PDF coordinates run upwards, hence the
  // subtraction.
  doc.moveTextPos(report->leftMargin, report->pageTop() - report->curY);
  caption("CallType", "Call Type: ");
  doc.moveTextPos(70, 0);
  value(callTypeText);
  doc.moveTextPos(140, 0);
  caption("DateFrom", "Date From: ");
  doc.moveTextPos(70, 0);
  value(dateFromText);
  doc.moveTextPos(130, 0);
  caption("TimeFrom", "Time From: ");
  doc.moveTextPos(60, 0);
  value(timeFromText);

  report->curY += step;
  // Each move counts from the start of the previous text, not its end. The moves of the first line
  // add up to 70+140+70+130+60 = 470, so -470 returns to the left margin. Changing a column width
  // means changing this number as well.
  doc.moveTextPos(-470, -step);
  caption("Operator", "Operator:");
  doc.moveTextPos(70, 0);
  value(operText);
  doc.moveTextPos(140, 0);
  caption("DateTo", "Date To:");
  doc.moveTextPos(70, 0);
  value(dateToText);
  doc.moveTextPos(130, 0);
  caption("TimeTo", "Time To:");
  doc.moveTextPos(60, 0);
  value(timeToText);

  report->curY += step;
  doc.moveTextPos(-470, -step);
  caption("LineNumber", "Line Number:");
  doc.moveTextPos(70, 0);
  value(linoText);
  const std::string direction = param("CallDirection");
  // Continues the third line, so curY needs no extra step whether or not it is printed.
  if (!direction.empty()) {
    doc.moveTextPos(140, 0);
    caption("CallDirection", "Call Direction:");
    doc.moveTextPos(70, 0);
    value(direction);
  }
  // Leaves curY below the block: with size 10 and gap 5 it moves on by 20.
  report->curY += f + 2 * g;
  doc.endText();
  return 1;
}

}  // namespace folioprint
