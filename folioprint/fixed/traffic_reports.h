// fixed/traffic_reports.h: the traffic statistics engine, shared by DailyStat,
// MonthlyStat and their by-department forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixed/leg_rep.h"

namespace folioprint {

/// Column mask from "lst_ids": 1 outgoing, 2 incoming, 4 total, 8 missed; 15 when empty.
unsigned trafficColumnMask(std::string value);

/// The buckets of one report: numbers first to first + labels.size() - 1.
struct TrafficBuckets {
  int64_t first = 0;
  std::vector<std::string> labels;
  /// The SQL expression that gives a call's bucket.
  std::string expr;
};

/// 48 half hours between start and end of the day; labels from the time code.
TrafficBuckets dailyBuckets(int32_t start, int32_t end, double step, const std::string& timeCode);
/// Days 1 to days (0 to 366; anything larger counts as 366) from the start date.
TrafficBuckets monthlyBuckets(int64_t days, int32_t start, const std::string& dateCode);
/// "numberOfDays" as a day count: 31 when empty, at most 366, negative as 0.
int64_t monthDays(const std::string& value);

/// One department of a by-department report.
struct TrafficDepartment {
  std::string id, name;
  std::vector<std::string> lines;  // CO values
};

/// One row of the department list query; co is absent for a department without lines.
struct DepartmentRow {
  std::string id, name;
  std::optional<std::string> co;
};

/// Rows in query order: one department per run of equal ids.
std::vector<TrafficDepartment> groupDepartments(const std::vector<DepartmentRow>& rows);

/// The department's lines as an SQL list of text literals; "-1" for none.
std::string lineList(const TrafficDepartment& d);

/// Runs of two or more blanks made one tab each (the monthly query texts).
std::string blanksToTabs(const std::string& text);

}  // namespace folioprint
