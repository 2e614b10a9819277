// sheetprint/src/sql_texts.h: each report's statement texts. Detail reports have a
// group query and tail (the pre-pass), a main query and order tail and a count query;
// summary reports a query, a tail and a count query.
#pragma once

namespace sheetprint {

struct SqlTexts {
  const char* report = nullptr;
  const char* query = nullptr;
  const char* tail = nullptr;
  const char* mainQuery = nullptr;
  const char* orderTail = nullptr;
  const char* countQuery = nullptr;
};

/// The texts of a report by name; all null for an unknown name.
const SqlTexts& sqlTexts(const char* report);

}  // namespace sheetprint
