// repman/reports/template_summary.h: "rlSummary1", the summary whose columns, grouping
// and filter come from a stored report template: a table with a totals line and three
// charts as PDF.
#pragma once

#include <string>
#include <vector>

#include "repman/field_catalogue.h"

namespace folioprint {

class CFolioprintRep;
class CRepContext;
class CRepParamHolder;

CFolioprintRep* createRlSummary1(CRepContext* ctx, CRepParamHolder* holder);

/// A cell text as the table shows it, by kind letter: "d" a duration, "m" money with
/// two decimals, "t" a date and time; any other kind unchanged.
std::string templateCellText(char kind, const std::string& text);
/// A totals cell as the totals line shows it; an average ("g") divides by the count.
std::string templateTotalText(const CTotalsCell& cell);

}  // namespace folioprint
