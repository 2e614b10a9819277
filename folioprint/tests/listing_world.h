// listing_world.h: a small hand-made world of calls for the listing tests, and text
// helpers over pdftotext's output. Every expected value in the tests is worked out
// by hand from the rows below.
//
// Departments 1 Sales, 2 Support, 3 Admin; users (ID, dept, name, ext, account code):
//   1 Sales   "Alice Smith" 101  111      2 Sales   "Bob Jones"   102  222
//   3 Support "Jörg Müller" 0102 222      4 Admin   "Carol"       201  444
//   5 (none)  "Dave NoDept" 301  -
// Code 222 belongs to two users (a database from before the uniqueness rule).
//
// Outgoing calls (id: user, day of March 2024 and time, number, seconds, code, grand,
// country id/name/code, city id/name/code, call type):
//   1: Alice  5th 09:00:00  0044201234     60     111  1.5    44 United Kingdom 44 / 10 London 20       International
//   2: Alice  6th 10:00:00  0074951234567  90000  -    2.25   7 Russia 7 / 70 Moscow 495               International
//   8: Alice  7th 11:00:00  5550001        30     444  0.75   1 Local 1 / 11 <long city name> 812      Local
//   3: Bob    5th 12:00:00  0099999        120    222  NULL   (no country, city, operator or type)
//   4: Bob    6th 12:30:00  5551234        45     -    ''     1 Local 1 / 12 Springfield 555           Local
//   5: Jörg   7th 08:15:00  0071234        600    222  0.333  '07' Russia 07 / 70 Moscow 0495          International
//   6: Carol  8th 09:00:00  5550001        300    -    3      1 Local 1 / 12 Springfield 555           Local
//   7: Carol  9th 09:00:00  5550001        75     999  1      1 Local 1 / 12 Springfield 555           Local
//   9: Dave   9th 10:00:00  5550002        20     -    0.5    1 Local 1 / 12 Springfield 555           Local
// Incoming: 101 Alice 5th 13:00:00 from 5557777, 120 s; 102 Bob 6th 14:00:00 from
// 5558888, 0 s (missed). Both carry no cost.
// Contacts (OrdID 0): 1 "Acme Corporation International Holdings Limited" Phone 5550001,
// 2 "Beta" Phone 5550002, 3 "Gamma Never Called" Phone 5550003, each with a phone list.
// Sessions: "admin" privs 254, "clerk" privs 1 (login 7, granted department 2 and
// user 4), "viewer" privs 253.
#pragma once

#include <string>
#include <vector>

#include "report_env.h"

namespace folioprint_test {

/// The long city name of call 8 (wider than every destination column).
extern const char* const kLongCity;

void buildListingWorld(ReportEnv& env);

/// One outgoing call with every column the listings read; "NULL" and quoted SQL
/// literals as they go into the insert.
struct ListingCall {
  int id;
  int day = 1, month = 3, year = 2024, hour = 9, minute = 0, second = 0;
  std::string ext = "'101'", number = "'5550000'";
  long long seconds = 60;
  std::string code = "NULL", grand = "1", userId = "1", userName = "'Alice Smith'";
  std::string deptId = "1", deptName = "'Sales'";
  std::string countId = "1", countName = "'Local'", countCode = "'1'";
  std::string cityId = "12", cityName = "'Springfield'", cityCode = "'555'";
  std::string operId = "1", operType = "2", operTypeName = "'Local'";
};
void addListingCall(ReportEnv& env, const ListingCall& c, bool incoming = false);

/// pdftotext -layout with every run of blanks made one blank, as lines.
std::vector<std::string> layoutLines(const std::string& pdf);
/// Whether the lines hold each expected line (blank-normalised) in this order.
/// On failure, what was missing goes into why.
bool linesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected, std::string* why);
/// One shown text of pdfops: page (from 1), absolute position, font, size and text.
struct TextOp {
  int page = 0;
  double x = 0, y = 0;
  std::string font;
  double size = 0;
  std::string text;
};
std::vector<TextOp> textOps(const std::string& pdf);

/// The page count pdfinfo reads.
int pageCount(const std::string& pdf);

/// Lines holding the text.
int countLines(const std::vector<std::string>& lines, const std::string& text);

}  // namespace folioprint_test
