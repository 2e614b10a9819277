// The column header row.
#include "fixed/table_rows.h"

#include "fixed/leg_rep.h"

namespace folioprint {

// Moves the report's shared curY past the rule, so the caller can draw its first body row at once;
// captions beyond colWidths are dropped, and columns without a flag count as shown.
void drawHeaderRow(CLegRep& rep, const std::vector<std::string>& captions, const std::vector<bool>& shown) {
  PdfDoc& doc = rep.doc();
  doc.setFont("Times-Bold", rep.fontSize);
  double x = rep.tableLeft;
  for (size_t c = 0; c < captions.size() && c < rep.colWidths.size(); ++c) {
    if (c < shown.size() && !shown[c]) continue;
    rep.textAtLine(x, captions[c]);
    x += rep.colWidths[c] + rep.colGap;
  }
  rep.curY += rep.rowGap / 2;
  rep.drawRule();
  rep.curY += rep.fontSize + 2 * rep.rowGap;
  doc.setFont("Times-Roman", rep.fontSize);
}

}  // namespace folioprint
