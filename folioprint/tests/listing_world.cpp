// listing_world.cpp: the hand-made world of the listing tests (see listing_world.h).
#include "listing_world.h"

#include <sstream>

namespace folioprint_test {

const char* const kLongCity = "Saint Petersburg Metropolitan Area Extended District";

// The text fields of the call are SQL literals that go into the statement unchanged. Callers write
// the quotes themselves, which lets a field be 'text', NULL or '' as a test needs. The length in
// seconds is split into three columns: 90000 becomes 25 hours, 0 minutes and 0 seconds, so hours
// may go past 24.
void addListingCall(ReportEnv& env, const ListingCall& c, bool incoming) {
  std::ostringstream sql;
  sql << "insert into " << (incoming ? "incoming" : "calls")
      << "(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, DuMin, DuSec, Code, "
         "CountID, CityID, UserID, OperID, Grand, CountName, CountCode, CityName, CityCode, UserName, UserDeptID, "
         "UserDeptName, OperType, OperTypeName) values("
      << c.id << ", " << c.day << ", " << c.month << ", " << c.year << ", " << c.hour << ", " << c.minute << ", "
      << c.second << ", '', " << c.ext << ", '01', " << c.number << ", " << c.seconds / 3600 << ", "
      << c.seconds / 60 % 60 << ", " << c.seconds % 60 << ", " << c.code << ", " << c.countId << ", " << c.cityId
      << ", " << c.userId << ", " << c.operId << ", " << c.grand << ", " << c.countName << ", " << c.countCode
      << ", " << c.cityName << ", " << c.cityCode << ", " << c.userName << ", " << c.deptId << ", " << c.deptName
      << ", " << c.operType << ", " << c.operTypeName << ")";
  env.db.exec(sql.str());
}

void buildListingWorld(ReportEnv& env) {
  env.addDepartment(1, "Sales");
  env.addDepartment(2, "Support");
  env.addDepartment(3, "Admin");
  // A shared account code predates the rule that forbids it.
  env.db.exec("drop trigger if exists TR_USERS_INSERT");
  // Bob and Jörg share the account code 222, and their extensions 102 and 0102 differ only by a
  // leading zero. Dave has department 0, which is none of the three departments added above.
  env.db.exec(
      "insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values"
      "(1, 1, 'Alice Smith', '101', '111', ''), (2, 1, 'Bob Jones', '102', '222', ''),"
      "(3, 2, 'Jörg Müller', '0102', '222', ''), (4, 3, 'Carol', '201', '444', ''),"
      "(5, 0, 'Dave NoDept', '301', '', '')");

  // These are patterns for the calls of one person. The id 0 is a placeholder that the call helper
  // below replaces.
  const ListingCall alice{.id = 0, .ext = "'101'", .userId = "1", .userName = "'Alice Smith'"};
  const ListingCall bob{.id = 0, .ext = "'102'", .userId = "2", .userName = "'Bob Jones'"};
  const ListingCall jorg{.id = 0, .ext = "'0102'", .userId = "3", .userName = "'Jörg Müller'", .deptId = "2",
                         .deptName = "'Support'"};
  const ListingCall carol{.id = 0, .ext = "'201'", .userId = "4", .userName = "'Carol'", .deptId = "3", .deptName = "'Admin'"};

  // The call is taken by value, so a pattern can be used again unchanged. The number is given
  // plain and gets its SQL quotes here, unlike the other text fields.
  auto call = [&](ListingCall c, int id, int day, int hour, int minute, const char* number, long long seconds) {
    c.id = id;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.number = std::string("'") + number + "'";
    c.seconds = seconds;
    return c;
  };
  // Adds country, city and call type together, so that the columns of one call agree. The
  // arguments are SQL literals, quotes included.
  auto international = [](ListingCall c, const char* countId, const char* countName, const char* countCode,
                          const char* cityId, const char* cityName, const char* cityCode) {
    c.countId = countId;
    c.countName = countName;
    c.countCode = countCode;
    c.cityId = cityId;
    c.cityName = cityName;
    c.cityCode = cityCode;
    c.operType = "1";
    c.operTypeName = "'International'";
    return c;
  };

  ListingCall c1 = international(call(alice, 1, 5, 9, 0, "0044201234", 60), "44", "'United Kingdom'", "'44'", "10",
                                 "'London'", "'20'");
  c1.code = "'111'";
  c1.grand = "1.5";
  ListingCall c2 = international(call(alice, 2, 6, 10, 0, "0074951234567", 90000), "7", "'Russia'", "'7'", "70",
                                 "'Moscow'", "'495'");
  c2.grand = "2.25";
  // The code 444 belongs to Carol while the extension and user are Alice's, so grouping by code
  // and by user puts this call in different places.
  ListingCall c8 = call(alice, 8, 7, 11, 0, "5550001", 30);
  c8.code = "'444'";
  c8.grand = "0.75";
  c8.cityId = "11";
  c8.cityName = std::string("'") + kLongCity + "'";
  c8.cityCode = "'812'";
  // A call for which nothing was resolved: price, country, city, operator and type are all NULL,
  // while user and account code are known.
  ListingCall c3 = call(bob, 3, 5, 12, 0, "0099999", 120);
  c3.code = "'222'";
  c3.grand = "NULL";
  c3.countId = c3.countName = c3.countCode = c3.cityId = c3.cityName = c3.cityCode = "NULL";
  c3.operId = c3.operType = c3.operTypeName = "NULL";
  ListingCall c4 = call(bob, 4, 6, 12, 30, "5551234", 45);
  // An empty text as price, next to the NULL of the call before. SQL treats the two differently,
  // and ifnull replaces only the NULL.
  c4.grand = "''";
  // The same country and city as call 2, but with leading zeros in the country id and in both
  // codes. Comparing them as text and as numbers gives different groups.
  ListingCall c5 = international(call(jorg, 5, 7, 8, 15, "0071234", 600), "'07'", "'Russia'", "'07'", "70",
                                 "'Moscow'", "'0495'");
  c5.code = "'222'";
  c5.grand = "0.333";
  ListingCall c6 = call(carol, 6, 8, 9, 0, "5550001", 300);
  c6.grand = "3";
  ListingCall c7 = call(carol, 7, 9, 9, 0, "5550001", 75);
  // No user has the account code 999.
  c7.code = "'999'";
  c7.grand = "1";
  // Starts from Alice's pattern and is moved to Dave, so the department has to be cleared
  // explicitly or it would keep the pattern's value.
  ListingCall c9 = call(alice, 9, 9, 10, 0, "5550002", 20);
  c9.ext = "'301'";
  c9.userId = "5";
  c9.userName = "'Dave NoDept'";
  c9.deptId = c9.deptName = "NULL";
  c9.grand = "0.5";
  for (const ListingCall& c : {c1, c2, c3, c4, c5, c6, c7, c8, c9}) addListingCall(env, c);

  // Incoming ids start at 101 and so never meet the outgoing ids 1 to 9 when a listing joins both
  // tables. The second call has a length of 0.
  ListingCall in1 = call(alice, 101, 5, 13, 0, "5557777", 120);
  in1.grand = "NULL";
  ListingCall in2 = call(bob, 102, 6, 14, 0, "5558888", 0);
  in2.grand = "NULL";
  addListingCall(env, in1, true);
  addListingCall(env, in2, true);

  // The first contact has a name and a number list too long for a narrow column, and calls 6, 7
  // and 8 went to its number. The third has numbers that no call uses.
  env.db.exec(
      "insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values"
      "(1, 0, 'Acme Corporation International Holdings Limited', "
      "'5550001, 5550011, 5550021, 5550031, 5550041, 5550051, 5550061', '5550001'),"
      "(2, 0, 'Beta', '5550002', '5550002'),"
      "(3, 0, 'Gamma Never Called', '5550003, 5559999', '5550003')");

  env.addSession("admin", "1", "254");
  env.addSession("viewer", "2", "253");
  env.addSession("clerk", "7", "1");
  // The 7 in both entries is the same value as in the clerk's session above.
  env.addAcl(7, 1, 2);
  env.addAcl(7, 2, 4);
}

std::vector<std::string> layoutLines(const std::string& pdf) {
  std::vector<std::string> lines;
  std::istringstream in(pdftotext(pdf));
  for (std::string line; std::getline(in, line);) {
    std::string norm;
    // Drops leading blanks and shrinks runs to one, so expected texts do not depend on how
    // pdftotext spaces its columns. A form feed counts as a blank, since it would otherwise stick
    // to the first line of a page. Lines left empty are not returned.
    for (char c : line) {
      const bool blank = c == ' ' || c == '\t' || c == '\f';
      if (blank && (norm.empty() || norm.back() == ' ')) continue;
      norm += blank ? ' ' : c;
    }
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    if (!norm.empty()) lines.push_back(norm);
  }
  return lines;
}

// Looks for each expected text as part of a line, going forward only. Other lines may stand in
// between, but a matched line is used up, so expecting the same text twice needs two lines. The
// reason is written on failure only, and why may be null.
bool linesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected, std::string* why) {
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    if (at == lines.size()) {
      if (why) *why = "missing (in order): \"" + want + "\"";
      return false;
    }
    ++at;
  }
  return true;
}

std::vector<TextOp> textOps(const std::string& pdf) {
  std::vector<TextOp> out;
  // pdfops names a page before its contents, so the last page line seen gives the page of the
  // texts that follow.
  int page = 0;
  for (const std::string& line : pdfops(pdf)) {
    if (line.rfind("page ", 0) == 0) {
      page = std::atoi(line.c_str() + 5);
      continue;
    }
    if (line.rfind("text ", 0) != 0) continue;
    TextOp op;
    op.page = page;
    std::istringstream in(line.substr(5));
    in >> op.x >> op.y >> op.font >> op.size;
    // The text runs from the first quote to the last one on the line, so blanks and escaped quotes
    // inside it are kept.
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    // JSON string body: only the escapes pdfops can write for our texts.
    for (size_t i = open + 1; i < close; ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < close) {
        // The backslash is skipped and the character after it decides. Besides t and n it stands
        // for itself, which covers quotes and backslashes.
        char e = line[++i];
        op.text += e == 't' ? '\t' : e == 'n' ? '\n' : e;
      } else {
        op.text += c;
      }
    }
    out.push_back(op);
  }
  return out;
}

int pageCount(const std::string& pdf) {
  const std::string info = pdfinfo(pdf);
  // A result of -1 means that pdfinfo printed no page count. The 6 is the length of the label, and
  // atoi skips the padding after it.
  const size_t at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

int countLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  // Adds one per line that holds the text, however often it occurs in that line.
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace folioprint_test
