// fixed/charts_pending.h: the chart calls of the summary and traffic reports until the
// base's charts are merged; they draw nothing yet.
#pragma once
#include <string>
#include <vector>
#include "fixed/pdf_doc.h"
namespace folioprint {
inline int drawSummaryChart(PdfDoc&, const std::vector<std::string>&, const std::vector<double>&, const std::vector<int>&, int,
                     const std::vector<std::string>&, const std::vector<std::string>&, const std::string&, const char*) { return 1; }
inline int drawTrafficChart(PdfDoc&, const std::vector<std::string>&, const std::vector<std::vector<double>>&, int, int,
                     const std::vector<std::string>&, const std::vector<std::string>&, const std::string&, const char*) { return 1; }
}
