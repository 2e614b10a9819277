// sheetprint/src/reports.h: the report families.
#pragma once

#include <memory>
#include <string>

#include "sheet_rep.h"

namespace sheetprint {

std::unique_ptr<CSheetRep> createDetailReport(const std::string& name);
std::unique_ptr<CSheetRep> createSummaryReport(const std::string& name);

}  // namespace sheetprint
