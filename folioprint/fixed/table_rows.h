// fixed/table_rows.h: the column header row of the tabular reports, with columns that
// a report may hide.
#pragma once

#include <string>
#include <vector>

namespace folioprint {

class CLegRep;

/// The header row at the current line: captions in Times-Bold from the table's left
/// edge, each followed by its column's width and the column gap; a column whose shown
/// flag is false is skipped and takes no room. Then the rule under the row, and the
/// body continues in Times-Roman.
void drawHeaderRow(CLegRep& rep, const std::vector<std::string>& captions, const std::vector<bool>& shown = {});

}  // namespace folioprint
