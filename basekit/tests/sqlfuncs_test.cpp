// Tests of the SQL functions and aggregates: the report set registered by
// TSQLAccess::AuxInit, the connection set registered by TSQLDB::initEx, and the
// exported helpers. Each SQL case is one row of a table: expression, expected text
// ("<NULL>" for NULL, "ERROR: ..." for an SQL error) and, where it matters, the SQLite
// type of the result.
#include <basekit/sqlaccess.h>
#include <basekit/sqlfuncs.h>
#include <basekit/sqlw.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC

/// Sets TZ for the life of the object (local conversions), then restores it.
class ScopedTZ {
public:
  // The old value is copied, since setenv may overwrite the memory that getenv pointed to. tzset
  // makes the C library take up the change. TZ belongs to the whole process, so no other thread
  // should convert times meanwhile.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  // Empty optional means TZ was not set at all, which is not the same as set to an empty string;
  // the destructor restores either.
  std::optional<std::string> old_;
};

struct Result {
  std::string text;  // "<NULL>", "ERROR: message" or the value as text
  std::string type;  // typeof() of the value: integer, real, text, null
};

/// Runs "select <expr>, typeof(<expr>)"-like: the first column of the first row, with
/// its storage class.
Result Eval(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  Result r;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    r.text = std::string("ERROR: ") + sqlite3_errmsg(db);
    return r;
  }
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The type is read before sqlite3_column_text, because that call may convert the value in
    // place and the type reported afterwards is undefined.
    switch (sqlite3_column_type(stmt, 0)) {
      case SQLITE_INTEGER: r.type = "integer"; break;
      case SQLITE_FLOAT: r.type = "real"; break;
      case SQLITE_TEXT: r.type = "text"; break;
      case SQLITE_NULL: r.type = "null"; break;
      default: r.type = "blob";
    }
    const unsigned char* v = sqlite3_column_text(stmt, 0);
    r.text = v ? reinterpret_cast<const char*>(v) : "<NULL>";
  } else if (rc == SQLITE_DONE) {
    // Statements without a result, such as create table, end here as well; the money test uses
    // this text as its sign of success.
    r.text = "<NO ROW>";
  } else {
    r.text = std::string("ERROR: ") + sqlite3_errmsg(db);
  }
  // Comes after the error text was copied, as a later call on the connection can replace it.
  // Without it the statement would stay open and hinder closing the database.
  sqlite3_finalize(stmt);
  return r;
}

struct Case {
  const char* expr;
  std::string want;
  const char* type;  // null: not checked
};

// The expression follows "select " unchanged, so a case may bring its own "from" clause. A failed
// case is reported with its expression and the others still run.
void RunCases(sqlite3* db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result r = Eval(db, std::string("select ") + c.expr);
    EXPECT_EQ(r.text, c.want) << c.expr;
    if (c.type) {
      EXPECT_EQ(r.type, c.type) << c.expr;
    }
  }
}

std::string N(int64_t v) { return std::to_string(v); }

// Each test gets a new in-memory database with the report functions only. The date and time
// formats are not part of it: they live in the process, so a test that sets them must put them
// back.
struct ReportSetTest : ::testing::Test {
  sqlw::SQLDB db;
  void SetUp() override {
    db.Open(":memory:", 2);
    ASSERT_EQ(TSQLAccess<sqlw::RSQLite28>::AuxInit(db.handle()), 1);
  }
  Result Q(const std::string& expr) { return Eval(db.handle(), "select " + expr); }
};

// The same frame with the connection set. Several functions have the same name in both sets but
// other rules, so a case holds only for the fixture it runs in.
struct ConnectionSetTest : ::testing::Test {
  sqlw::SQLDB db;
  void SetUp() override {
    db.Open(":memory:", 2);
    db.initEx();
  }
  Result Q(const std::string& expr) { return Eval(db.handle(), "select " + expr); }
};

}  // namespace

// ---------------------------------------------------------------- report set

TEST(SqlFuncsRegistration, NullHandleFails) {
  // Without an open connection AuxInit returns 0, while initEx throws.
  EXPECT_EQ(TSQLAccess<sqlw::RSQLite28>::AuxInit(nullptr), 0);
  sqlw::SQLDB closed;
  EXPECT_THROW(closed.initEx(), sqlw::CSQLError);
}

// Arguments are day, month, year. A year may be given in full, as two digits or as years since
// 1900: 2024, 24 and 124 are all 2024. Two digits from 70 on mean 19xx and lower ones 20xx, so 70
// is 1970, whose first day gives 0, and 69 is 2069.
TEST_F(ReportSetTest, DatesAndTimesToInt) {
  // MakeTime counts from 86400, one day after the epoch, while time_to_int counts from 0: midnight
  // is 86400 in one and 0 in the other. With AM/PM, 12 AM is hour 0, so 12:30:15 AM is 30 * 60 +
  // 15 = 1815, and 1 PM is 13 * 3600 = 46800. A NULL hour or minute makes time_to_int NULL, but
  // NULL seconds count as 0; MakeTime takes any NULL part as 0. convert_time reads a lone number
  // as hours: 90 * 3600 = 324000.
  RunCases(db.handle(), {
      {"date_to_int(1, 1, 70)", "0", "integer"},
      {"date_to_int(1, 1, 24)", N(k2024), "integer"},
      {"date_to_int('1', '1', '124')", N(k2024), "integer"},
      {"date_to_int(1, 1, 2024)", N(k2024), "integer"},
      {"date_to_int(NULL, 1, 24)", "<NULL>", "null"},
      {"date_to_int(1, 1, NULL)", "<NULL>", "null"},
      {"MakeDate(1, 1, 2024)", N(k2024), "integer"},
      {"MakeDate('1', '1', '24')", N(k2024), "integer"},
      {"MakeDate(1, 1, 70)", "0", "integer"},
      {"MakeDateTime(1, 1, 24, 1, 0, 0, 'PM')", N(k2024 + 46800), "integer"},
      {"MakeDateTime(1, 1, 24, 12, 30, 15, 'am')", N(k2024 + 1815), "integer"},
      {"MakeTime(0, 0, 0, '')", "86400", "integer"},
      {"MakeTime(24, 0, 0, '')", "172800", "integer"},
      {"(MakeTime(24,0,0,'')-MakeTime(0,0,0,''))/48", "1800", "integer"},
      {"MakeTime(NULL, '', 5, NULL)", "86405", "integer"},
      {"time_to_int(12, 0, 0, 'AM')", "0", "integer"},
      {"time_to_int(12, 0, 0, 'PM')", "43200", "integer"},
      {"time_to_int(1, 0, 0, 'p')", "46800", "integer"},
      {"time_to_int(1, 2, NULL, '')", "3720", "integer"},
      {"time_to_int(1, 2, '', NULL)", "3720", "integer"},
      {"time_to_int('01x', '02', '03', 'xyz')", "3723", "integer"},
      {"time_to_int(NULL, 1, 1, '')", "<NULL>", "null"},
      {"time_to_int(1, NULL, 1, '')", "<NULL>", "null"},
      {"convert_time('12:30')", "45000", "integer"},
      {"convert_time('90')", "324000", "integer"},
      {"convert_time('1:2:3:4')", "3723", "integer"},
      {"convert_time('a:b')", "0", "integer"},
      {"convert_time(NULL)", "<NULL>", "null"},
      {"CurDate() > 1700000000", "1", "integer"},
      {"typeof(CurDate())", "integer", nullptr},
  });
  // date_to_int(7, 3, 69) is 2069-03-07, beyond 32-bit time values: -1.
  EXPECT_EQ(Q("date_to_int(7, 3, 69)").text, "-1");
}

// In time formats '1' is the 12-hour and '2' the 24-hour clock, and an added 's' prints the
// seconds. In date formats 'd' puts the day first and 'y' the year, and the next character is the
// separator. Other formats are an SQL error, while a NULL date part, hour or format gives NULL.
TEST_F(ReportSetTest, TextForms) {
  // lim_len counts characters, not bytes: two of the three two-byte letters stay. A negative limit
  // means none, and NULL or a limit over 255 becomes 255; hex(zeroblob(200)) is a text of 400
  // characters made to show this. get_dest and get_city_part cut at 255 as well. A date text holds
  // 10 characters, so "123/03/2024" loses its last one. to_money rounds a part of a cent up:
  // 12.341 becomes 12.35.
  RunCases(db.handle(), {
      {"date_to_str(7, 3, 24, 'd/')", "07/03/2024", "text"},
      {"date_to_str(7, 3, 24, 'y-')", "2024-03-07", "text"},
      {"date_to_str(7, 3, 99, 'd.')", "07.03.1999", "text"},
      {"date_to_str(7, 3, 2024, 'd')", "07032024", "text"},  // no separator given
      {"date_to_str(7, 3, 24, 'm/')", "ERROR: Invalid format", nullptr},
      {"date_to_str(NULL, 3, 24, 'd/')", "<NULL>", "null"},
      {"date_to_str(7, 3, 24, NULL)", "<NULL>", "null"},
      {"date_to_str(123, 3, 24, 'd/')", "123/03/202", "text"},  // cut to 10
      {"time_to_str(1, 5, NULL, 'PM', '1')", "01:05PM", "text"},
      {"time_to_str(13, 5, 9, '', '2s')", "13:05:09", "text"},
      {"time_to_str(0, 0, 0, '', '1s')", "12:00:00AM", "text"},
      {"time_to_str(12, 0, 0, 'AM', '2')", "00:00", "text"},
      {"time_to_str(12, 0, 0, '', '1')", "12:00PM", "text"},
      {"time_to_str(23, 59, 59, '', '1s')", "11:59:59PM", "text"},
      {"time_to_str(1, 1, 1, '', '9')", "ERROR: Invalid format", nullptr},
      {"time_to_str(NULL, 1, 1, '', '2')", "<NULL>", "null"},
      {"time_to_str(1, 1, 1, '', NULL)", "<NULL>", "null"},
      {"time_from_int(45000, '1')", "12:30PM", "text"},
      {"time_from_int(0, '1s')", "12:00:00AM", "text"},
      {"time_from_int(45000, '3')", "ERROR: Invalid format", nullptr},
      {"time_from_int(90000, '2')", "25:00", "text"},  // hours not wrapped
      {"time_from_int(3723, '2s')", "01:02:03", "text"},
      {"time_from_int(NULL, '1')", "<NULL>", "null"},
      {"time_from_int(sum(time_to_int(1, 30, 0, '')), '2s')", "01:30:00", "text"},
      {"to_money('12.341')", "12.35", "text"},
      {"to_money(12)", "12.00", "text"},
      {"to_money('abc')", "0.00", "text"},
      {"to_money(NULL)", " ", "text"},
      {"get_dest('0', '')", "Local", "text"},
      {"get_dest('x', NULL)", "Local", "text"},
      {"get_dest('1', '')", "unknown", "text"},
      {"get_dest('', '')", "unknown", "text"},
      {"get_dest(NULL, NULL)", "unknown", "text"},
      {"get_dest('0', 'Paris')", "Paris", "text"},
      {"get_city_part('0', NULL)", " ", "text"},
      {"get_city_part('1', '')", "/unknown", "text"},
      {"get_city_part('0', 'Rome')", "/Rome", "text"},
      {"lim_len('abcdef', 3)", "abc", "text"},
      {"lim_len('abc', 5)", "abc", "text"},
      {"lim_len('abc', 3)", "abc", "text"},
      {"lim_len('abcdef', -1)", "abcdef", "text"},
      {"lim_len('abcdef', 0)", "", "text"},
      {"lim_len('\xC3\xA9\xC3\xA9\xC3\xA9', 2)", "\xC3\xA9\xC3\xA9", "text"},  // characters
      {"length(lim_len(hex(zeroblob(200)), NULL))", "255", nullptr},
      {"length(lim_len(hex(zeroblob(200)), 1000))", "255", nullptr},
      {"length(lim_len(hex(zeroblob(200)), -5))", "400", nullptr},
      {"lim_len(NULL, 3)", "<NULL>", "null"},
      {"length(get_dest(0, hex(zeroblob(200))))", "255", nullptr},
      {"length(get_city_part(0, hex(zeroblob(200))))", "255", nullptr},
  });
}

// The second argument is a list of patterns parted by commas; the result is 1 if one of them
// occurs anywhere in the text, whatever the case. Blanks are dropped first, so ' mos' finds
// "Moscow". The LIKE wildcards still work: 'P_R' finds "Par" in "Paris".
TEST_F(ReportSetTest, LikeOneOf) {
  RunCases(db.handle(), {
      {"like_one_of('Moscow City', 'york, mos')", "1", "integer"},
      {"like_one_of('Paris', 'york, mos')", "0", "integer"},
      {"like_one_of('Paris', 'P_R')", "1", "integer"},
      {"like_one_of('Paris', '')", "0", "integer"},
      {"like_one_of('Paris', NULL)", "0", "integer"},
      {"like_one_of(NULL, 'a')", "0", "integer"},
      {"like_one_of('x', 'a,,b')", "1", "integer"},   // empty pattern matches all
      {"like_one_of('x', ',a')", "1", "integer"},
      {"like_one_of('x', 'a,')", "0", "integer"},     // a trailing comma adds nothing
      {"like_one_of('x', '  ')", "0", "integer"},
      {"like_one_of('new york', 'ne w')", "1", "integer"},  // blanks dropped
  });
}

TEST_F(ReportSetTest, PrintingAndFormats) {
  ScopedTZ tz("UTC");
  std::string longFmt;
  for (int i = 0; i < 100; ++i) longFmt += "%Y";  // 400 bytes printed: over 127
  // A missing time is not treated alike: PrintDateTime prints NULL and '' as time 0, while the
  // PrintCurFmt functions give an empty text. A missing format falls back to date and time in the
  // style of the C locale.
  RunCases(db.handle(), {
      {"PrintDateTime(1704067200, '%Y-%m-%d %H:%M')", "2024-01-01 00:00", "text"},
      {"PrintDateTime(NULL, '%Y')", "1970", "text"},
      {"PrintDateTime('', '%Y')", "1970", "text"},
      {"PrintDateTime(-5, '%Y')", "error", "text"},
      {"PrintDateTime(0, NULL)", "01/01/70 00:00:00", "text"},
      {"PrintDateTime(0, '')", "01/01/70 00:00:00", "text"},
      {"PrintCurFmtDate(NULL)", "", "text"},
      {"PrintCurFmtTime('')", "", "text"},
      {"PrintCurFmtDateTime(1704067200)", "01/01/24 00:00:00", "text"},
      {"PrintCurFmtLocaleDate(1704067200)", "01/01/24", "text"},
  });
  // A result that does not fit the 127-byte buffer is empty, never partial.
  EXPECT_EQ(Q("PrintDateTime(0, '" + longFmt + "')").text, "");

  // Each setter returns the format it replaces, so a line here checks what the line before it set:
  // 'Asian' shows up as "%d/%m/%Y" in the answer to 'american'. The order of these calls therefore
  // matters.
  EXPECT_EQ(Q("SetDateFormat('Asian')").text, "%x");
  EXPECT_EQ(Q("PrintCurFmtDateTime(1704067200)").text, "01/01/2024 00:00:00");
  EXPECT_EQ(Q("SetDateFormat('american')").text, "%d/%m/%Y");
  EXPECT_EQ(Q("PrintCurFmtDate(1709769600)").text, "03/07/2024");
  EXPECT_EQ(Q("SetDateFormat(NULL)").text, "%m/%d/%Y");  // keeps the old one
  EXPECT_EQ(Q("SetDateFormat('')").text, "%m/%d/%Y");
  // The second argument switches the seconds on: '1' gives "%I:%M:%S%p" here, and '0' with
  // '24hour' below gives "%H:%M".
  EXPECT_EQ(Q("SetTimeFormat('Am/Pm', '1')").text, "%X");
  // 46865 is 13 * 3600 + 65, so 13:01:05.
  EXPECT_EQ(Q("PrintCurFmtTime(1704067200 + 46865)").text, "01:01:05PM");
  EXPECT_EQ(Q("SetTimeFormat('24hour', '0')").text, "%I:%M:%S%p");
  EXPECT_EQ(Q("PrintCurFmtDateTime(1704067200 + 46865)").text, "01/01/2024 13:01");
  // The report set takes "Am\Pm" as a format of its own.
  EXPECT_EQ(Q("SetTimeFormat('Am\\Pm', '1')").text, "%H:%M");
  EXPECT_EQ(Q("PrintCurFmtTime(0)").text, "Am\\Pm");
  EXPECT_EQ(Q("SetTimeFormat('%H', NULL)").text, "Am\\Pm");
  // Formats longer than the 255-byte buffers are refused; the old ones stay.
  EXPECT_EQ(Q("SetDateFormat(hex(zeroblob(128)))").text, "%m/%d/%Y");
  // The 256 characters tried above are one too many for the buffer, so the format returned here is
  // still the American one. This call does take effect: with the "%H" set before, the next line
  // prints "2024 00".
  EXPECT_EQ(Q("SetDateFormat('%Y')").text, "%m/%d/%Y");
  EXPECT_EQ(Q("PrintCurFmtDateTime(1704067200)").text, "2024 00");
  // The connection set's formats are apart.
  EXPECT_EQ(sqlw::GetCurTimeFormat(), "%X");
  // Restore the process-wide defaults for the other tests.
  Q("SetDateFormat('%x')");
  Q("SetTimeFormat('%X', '')");
  EXPECT_EQ(Q("PrintCurFmtDateTime(0)").text, "01/01/70 00:00:00");
}

TEST_F(ReportSetTest, LocalPrinting) {
  // Berlin is one hour ahead of UTC in January, so only the Locale functions show 01:00; the
  // others keep printing UTC.
  ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(Q("PrintCurFmtLocaleDateTime(1704067200)").text, "01/01/24 01:00:00");
  EXPECT_EQ(Q("PrintCurFmtLocaleTime(1704067200)").text, "01:00:00");
  EXPECT_EQ(Q("PrintCurFmtDateTime(1704067200)").text, "01/01/24 00:00:00");
  // The report set's makers stay zone-free.
  EXPECT_EQ(Q("MakeDate(1, 1, 2024)").text, N(k2024));
  EXPECT_EQ(Q("MakeTime(0, 0, 0, '')").text, "86400");
}

TEST_F(ReportSetTest, TimeCategories) {
  // The result is the bucket of a time when the span from start to end is cut into n equal parts.
  // For 0:30 that is 1800 * 48 / 86400 = 1, and for 23:59:59 it is 86399 * 48 / 86400, just under
  // 48, so 47. Times outside the span are not clamped: -25 in 0 to 100 with 4 parts gives -1. A
  // NULL n counts as 0.
  RunCases(db.handle(), {
      {"get_time_cat(MakeTime(0, 30, 0, ''), 86400, 172800, 48)", "1", "integer"},
      {"get_time_cat(MakeTime(23, 59, 59, ''), MakeTime(0,0,0,''), MakeTime(24,0,0,''), 48)",
       "47", "integer"},
      {"get_time_cat(90000, 86400, 172800, NULL)", "0", "integer"},
      {"get_time_cat(5, 10, 10, 4)", "<NULL>", "null"},   // no span: no division by 0
      {"get_time_cat(5, NULL, '', 4)", "<NULL>", "null"},
      {"get_time_cat(5, 0, 10, 0)", "0", "integer"},  // n = 0: one infinite bucket
      {"get_time_cat(-5, 0, 10, 0)", "0", "integer"},
      {"get_time_cat(25, 0, 100, 4)", "1", "integer"},
      {"get_time_cat(-25, 0, 100, 4)", "-1", "integer"},  // truncated toward zero
  });
}

TEST_F(ReportSetTest, FunctionsAreNotInTheOtherSet) {
  // rfind with position 0 only tests whether the text begins with "ERROR:", so the wording of
  // SQLite's message does not matter.
  EXPECT_EQ(Q("xcount(1)").text.rfind("ERROR:", 0), 0u);
  EXPECT_EQ(Q("PrintDuration(5)").text.rfind("ERROR:", 0), 0u);
}

// ---------------------------------------------------------------- connection set

TEST_F(ConnectionSetTest, Values) {
  // MakeDate and MakeDatetime of this set convert from local time, so the expected numbers hold
  // only with the zone fixed to UTC.
  ScopedTZ tz("UTC");
  // ReplaceChar uses just the first character of its second and third arguments, so '~x' and '/y'
  // act as '~' and '/'. It works on whole characters, as the two-byte letter shows, and cuts its
  // result at 1024: the hex text has 1200. A NULL or empty argument gives an empty text.
  // PrintDuration does not wrap hours into days, so 90000 seconds are 25:00:00. ifempty takes its
  // second argument for both NULL and an empty text.
  RunCases(db.handle(), {
      {"to_money(NULL)", " ", "text"},
      {"CurDate() > 1700000000", "1", "integer"},
      {"typeof(CurDate())", "integer", nullptr},
      {"MakeDate(1, 1, 2024)", N(k2024), "integer"},
      {"MakeDatetime(1, 1, 24, 12, 0, 0, 'PM')", N(k2024 + 43200), "integer"},
      {"MakeGMTDatetime(1, 1, 24, 12, 0, 0, 'AM')", N(k2024), "integer"},
      {"MakeTime(1, 0, 0, 'PM')", N(86400 + 46800), "integer"},
      {"PrintDateTime(1704067200, '%d.%m.%Y')", "01.01.2024", "text"},
      {"PrintDateTime(-1, '%d')", "error", "text"},
      {"ReplaceChar('a~b~c', '~', '/')", "a/b/c", "text"},
      {"ReplaceChar('a~b', '~x', '/y')", "a/b", "text"},
      {"ReplaceChar(NULL, '~', '/')", "", "text"},
      {"ReplaceChar('abc', '', 'x')", "", "text"},
      {"ReplaceChar('abc', 'b', NULL)", "", "text"},
      {"ReplaceChar('a\xC3\xA9" "b', '\xC3\xA9', 'e')", "aeb", "text"},
      {"length(ReplaceChar(hex(zeroblob(600)), 'A', 'B'))", "1024", nullptr},
      {"PrintDuration(3725)", "01:02:05", "text"},
      {"PrintDuration(90000)", "25:00:00", "text"},
      {"PrintDuration(NULL)", "", "text"},
      {"PrintDuration('')", "", "text"},
      {"Difftime(100, 40)", "60", "integer"},
      {"Difftime('40', '100')", "-60", "integer"},
      {"Difftime(CurDate(), CurDate()) <= 1", "1", nullptr},
      {"ifempty('', 'b')", "b", "text"},
      {"ifempty(NULL, 'b')", "b", "text"},
      {"ifempty('a', 'b')", "a", "text"},
      {"ifempty(NULL, NULL)", "<NULL>", "null"},
  });
}

// xcount leaves out NULL, empty text and zero, so of the five values in v only '05' and 1 count.
// SumMoney adds text as numbers and skips what has no value: 0 + 5 + 1 = 6. Over no rows it gives
// 0.0, where SQLite's own sum gives NULL.
TEST_F(ConnectionSetTest, Aggregates) {
  db.ExecSQL("create table v(x); insert into v values(0); insert into v values('05');"
             "insert into v values(NULL); insert into v values(1); insert into v values('');"
             "create table m(x); insert into m values('1.5'); insert into m values(2);"
             "insert into m values(NULL); insert into m values('0.25');"
             "create table e(x);");
  RunCases(db.handle(), {
      {"xcount(x) from v", "2", "integer"},
      {"xcount(x) from e", "0", "integer"},
      {"SumMoney(x) from m", "3.75", "real"},
      {"SumMoney(x) from e", "0.0", "real"},
      {"SumMoney(x) from v", "6.0", "real"},
  });
  // Per group.
  db.ExecSQL("create table g(k, x); insert into g values(1, 'a'); insert into g values(1, '0');"
             "insert into g values(2, 'b'); insert into g values(2, 'c');");
  // The inner query gives one count per group, and group_concat puts them into one value, as Eval
  // returns only the first row. Group 1 holds 'a' and '0', and the '0' is left out; counts carried
  // over from one group to the next would show here.
  EXPECT_EQ(Eval(db.handle(), "select group_concat(c) from (select xcount(x) c from g group by k order by k)").text,
            "1,2");
}

TEST_F(ConnectionSetTest, LocalConversions) {
  ScopedTZ tz("Europe/Berlin");
  // Midnight in Berlin is 23:00 UTC of the day before in winter, hence k2024 - 3600, and 22:00 in
  // summer, hence - 7200. MakeTime is shifted too: one o'clock is 86400 + 3600 - 3600. The GMT
  // maker ignores the zone.
  RunCases(db.handle(), {
      {"MakeDate(1, 1, 2024)", N(k2024 - 3600), "integer"},
      {"MakeDate(1, 7, 2024)", N(1719792000 - 7200), "integer"},  // summer time
      {"MakeDatetime(1, 1, 2024, 1, 0, 0, '')", N(k2024), "integer"},
      {"MakeGMTDatetime(1, 1, 2024, 1, 0, 0, '')", N(k2024 + 3600), "integer"},
      {"MakeTime(1, 0, 0, '')", "86400", "integer"},
      {"PrintLocaleDateTime(1704067200, '%H')", "01", "text"},
      {"PrintDateTime(1704067200, '%H')", "00", "text"},
      {"PrintCurFmtLocaleTime(1704067200)", "01:00:00", "text"},
  });
  EXPECT_EQ(sqlw::MakeDate(1, 1, 2024), k2024 - 3600);
  // Empty and NULL parts count as 0, so this is one o'clock local time, which is midnight UTC.
  EXPECT_EQ(sqlw::szMakeDateTime("1", "1", "24", "1", "", NULL, ""), k2024);
  // The global function of the same name belongs to the report set and ignores the zone, unlike
  // the sqlw one two lines up.
  EXPECT_EQ(::MakeDate(1, 1, 2024), k2024);
}

TEST_F(ConnectionSetTest, Formats) {
  EXPECT_EQ(Q("SetDateFormat('American')").text, "%x");
  // In this set 'Am\Pm' is a name for the 12-hour format, as the next line proves; the report set
  // would store it as a format of its own.
  EXPECT_EQ(Q("SetTimeFormat('Am\\Pm', '1')").text, "%X");
  EXPECT_EQ(sqlw::GetCurTimeFormat(), "%I:%M:%S%p");
  EXPECT_EQ(Q("PrintCurFmtDateTime(1704067200 + 46865)").text, "01/01/2024 01:01:05PM");
  char buf[64];
  EXPECT_STREQ(sqlw::PrintCurFmtDate(1709769600, buf, sizeof buf, false), "03/07/2024");
  // The connection set keeps 31 bytes for the date format: 32 are refused, 31 taken.
  EXPECT_EQ(Q("SetDateFormat('" + std::string(32, 'x') + "')").text, "%m/%d/%Y");
  // The answer is the same as for the refused 32 characters, since it names the format in force
  // before the call. That these 31 were taken shows only in the next line.
  EXPECT_EQ(Q("SetDateFormat('" + std::string(31, 'y') + "')").text, "%m/%d/%Y");
  EXPECT_EQ(sqlw::SetCurDateFormat("Asian"), std::string(31, 'y'));
  // The second argument asks for seconds, so the format becomes "%H:%M:%S" and prints 13:01:05
  // below.
  EXPECT_EQ(sqlw::SetCurTimeFormat("24hour", true), "%I:%M:%S%p");
  EXPECT_STREQ(sqlw::PrintCurFmtDateTime(1704067200 + 46865, buf, sizeof buf, false),
               "01/01/2024 13:01:05");
  // The report set's formats are apart.
  char rbuf[64];
  EXPECT_STREQ(::PrintCurFmtDate(0, rbuf, sizeof rbuf, false), "01/01/70");
  // Puts back the defaults, which the other tests in this process rely on, and checks the last
  // formats on the way.
  EXPECT_EQ(sqlw::SetCurDateFormat("%x"), "%d/%m/%Y");
  EXPECT_EQ(sqlw::SetCurTimeFormat("%X", false), "%H:%M:%S");
}

// ---------------------------------------------------------------- exported helpers

TEST(SqlFuncsHelpers, CurrentTime) {
  char buf[64];
  // A buffer under 32 bytes is refused with the text "null" rather than given a shortened number.
  EXPECT_STREQ(sqlw::szCurDate(buf, 31), "null");
  sqlw::szCurDate(buf, 32);
  int64_t now = time(nullptr);
  // The clock may move on between the calls, so a difference of up to 2 seconds is allowed.
  EXPECT_LE(std::llabs(std::atoll(buf) - now), 2);
  EXPECT_LE(std::llabs(sqlw::CurDate() - now), 2);
  EXPECT_LE(std::llabs(sqlw::CurGMTDate() - now), 2);
}

TEST(SqlFuncsHelpers, ZoneFreeMakers) {
  // The C++ makers follow the year rule of the SQL functions: 24, 124 and 2024 name the same year.
  EXPECT_EQ(::MakeDate(1, 1, 24), k2024);
  EXPECT_EQ(::MakeDate(1, 1, 124), k2024);
  EXPECT_EQ(::MakeDate(1, 1, 70), 0);
  EXPECT_EQ(::szMakeDate("1", "1", "2024"), k2024);
  EXPECT_EQ(::MakeTime(12, 0, 0, sqlw::AMPM_AM), 86400);
  EXPECT_EQ(::szMakeTime("1", "0", "", "p"), 86400 + 46800);
  // Null parts count as 0, which leaves the base of one day.
  EXPECT_EQ(::szMakeTime(nullptr, nullptr, nullptr, nullptr), 86400);
  EXPECT_EQ(sqlw::MakeGMTDateTime(1, 1, 2024, 12, 0, 0, sqlw::AMPM_PM), k2024 + 43200);
  EXPECT_EQ(sqlw::szMakeGMTDateTime("1", "1", "24", "12", "", "", "A"), k2024);
  EXPECT_EQ(DateToInt(1, 1, 24), k2024);
  EXPECT_EQ(DateToInt(1, 1, 3000), -1);  // beyond 32 bits
  // TimeToInt starts at 0, without the day that MakeTime adds: noon is 43200 here, and 12 AM is 0.
  EXPECT_EQ(TimeToInt(12, 0, 0, "PM"), 43200);
  EXPECT_EQ(TimeToInt(12, 0, 0, "AM"), 0);
  EXPECT_EQ(TimeToInt(1, 0, 0, "p"), 46800);
}

TEST(SqlFuncsHelpers, Printing) {
  char buf[128];
  EXPECT_STREQ(sqlw::PrintDateTime(k2024, "%Y-%m-%d", buf, sizeof buf, false), "2024-01-01");
  EXPECT_STREQ(sqlw::PrintDateTime(0, nullptr, buf, sizeof buf, false), "01/01/70 00:00:00");
  EXPECT_STREQ(sqlw::PrintDateTime(-1, "%Y", buf, sizeof buf, false), "error");
  // The fixed word "error" is cut to fit, 3 characters and the terminator in 4 bytes, whereas a
  // formatted time that does not fit gives an empty text.
  EXPECT_STREQ(sqlw::PrintDateTime(-1, "%Y", buf, 4, false), "err");
  // Too small for the result: empty text, never a partial or unterminated one.
  std::memset(buf, 'Z', sizeof buf);
  // The ten characters of the date do not fit in 5 bytes. The buffer was filled with Z before, so
  // a missing terminator or a partial result would show.
  EXPECT_STREQ(sqlw::PrintDateTime(k2024, "%Y-%m-%d", buf, 5, false), "");
  EXPECT_STREQ(sqlw::szPrintDateTime("", "%Y", buf, sizeof buf, false), "1970");
  EXPECT_STREQ(sqlw::szPrintDateTime(nullptr, "%Y", buf, sizeof buf, false), "1970");
  EXPECT_EQ(sqlw::PrintDateTime(0, "%Y", nullptr, 10, false), nullptr);

  EXPECT_STREQ(sqlw::PrintDuration(3725, buf, sizeof buf), "01:02:05");
  EXPECT_STREQ(sqlw::PrintDuration(360000, buf, sizeof buf), "100:00:00");
  EXPECT_STREQ(sqlw::szPrintDuration("61", buf, sizeof buf), "00:01:01");
  EXPECT_STREQ(sqlw::szPrintDuration(nullptr, buf, sizeof buf), "00:00:00");
  // A duration is cut instead: 3 bytes leave room for the first two characters of "01:02:05".
  EXPECT_STREQ(sqlw::PrintDuration(3725, buf, 3), "01");

  EXPECT_EQ(GetDateFromInt(1709769600, "d/"), "07/03/2024");
  // GetDateFromInt knows only "d/" for day first and prints any other format tried here month
  // first with slashes; DateToStr below does follow "y-".
  EXPECT_EQ(GetDateFromInt(1709769600, "y-"), "03/07/2024");
  EXPECT_EQ(GetDateFromInt(1709769600, "d/x"), "03/07/2024");  // exactly "d/" only
  EXPECT_EQ(GetTimeFromInt(45000, "1"), "12:30PM");
  EXPECT_EQ(GetTimeFromInt(1800 * 3, "2"), "01:30");
  // Where the SQL functions raise an error, these helpers return its wording as an ordinary
  // result, so a caller has to compare the text.
  EXPECT_EQ(GetTimeFromInt(45000, "3"), "Invalid format");
  EXPECT_EQ(DateToStr(7, 3, 24, "d/"), "07/03/2024");
  EXPECT_EQ(DateToStr(7, 3, 24, "y-"), "2024-03-07");
  EXPECT_EQ(DateToStr(7, 3, 24, "q"), "Invalid format");
  EXPECT_EQ(DateToStr(7, 3, 24, nullptr), "Invalid format");
  EXPECT_EQ(TimeToStr(1, 5, 0, "PM", "1"), "01:05PM");
  EXPECT_EQ(TimeToStr(1, 5, 0, "PM", "x"), "Invalid format");
}

// Money: a fraction of a cent rounds up, a whole number of cents stays, whatever the
// binary double of the decimal text; the same in both SQL sets and in ToMoney. A sum
// is rounded once, over the stored costs.
TEST(SqlFuncsMoney, WholeCentsStayAndFractionsRoundUp) {
  struct Case {
    const char* value;  // SQL expression over table m (costs) or a literal
    const char* money;
  };
  // 1.1 * 100 is slightly over 110 in binary doubles, so rounding up without care would make 1.11
  // of it. The list sets such values beside true fractions: 12.341 must become 12.35 and 0.001 a
  // whole cent. Up means toward positive infinity: -0.004 becomes 0.00, without a minus sign. The
  // sums test that errors gathered by adding many costs do not add a cent either.
  const Case cases[] = {
      {"'1.10'", "1.10"},     {"'2.20'", "2.20"},    {"'0.07'", "0.07"},   {"'0.29'", "0.29"},
      {"'12.341'", "12.35"},  {"'100.005'", "100.01"}, {"'12.34'", "12.34"}, {"'12.5'", "12.50"},
      {"'1646.70'", "1646.70"}, {"'0.001'", "0.01"},  {"'-1.10'", "-1.10"}, {"'-0.004'", "0.00"},
      {"'0'", "0.00"},        {"'abc'", "0.00"},
      {"(select sum(c) from m where n <= 3)", "0.30"},
      {"(select sum(c) from m)", "1000.00"},
      {"(select sum(c) from m where n <= 7)", "0.70"},
  };
  sqlw::SQLDB report, conn;
  report.Open(":memory:", 2);
  ASSERT_EQ(TSQLAccess<sqlw::RSQLite28>::AuxInit(report.handle()), 1);
  conn.Open(":memory:", 2);
  conn.initEx();
  // Both databases get the same table m, because the sum cases run in each. The column is real, so
  // the text '0.10' is stored as a double.
  for (sqlw::SQLDB* db : {&report, &conn}) {
    // 10,000 calls of 0.10: the double sum is 1000.0000000001588, not 1000.
    ASSERT_EQ(Eval(db->handle(), "create table m(n integer, c real)").text, "<NO ROW>");
    ASSERT_EQ(Eval(db->handle(),
                   "insert into m with recursive k(n) as (select 1 union all select n + 1 from k where n < 10000) "
                   "select n, '0.10' from k")
                  .text,
              "<NO ROW>");
  }
  for (const Case& c : cases) {
    const std::string sql = std::string("select to_money(") + c.value + ")";
    EXPECT_EQ(Eval(report.handle(), sql).text, c.money) << "report set: " << c.value;
    EXPECT_EQ(Eval(conn.handle(), sql).text, c.money) << "connection set: " << c.value;
    // Adding 0 makes SQLite turn the text into a number ('abc' becomes 0), so that ToMoney can be
    // given the value of the same case.
    const std::string number = Eval(report.handle(), std::string("select ") + c.value + " + 0").text;
    EXPECT_EQ(ToMoney(std::strtod(number.c_str(), nullptr)), c.money) << "ToMoney: " << c.value;
  }
  // Compared exactly: a whole number of cents has to come back as the very double the literal
  // gives.
  EXPECT_EQ(MoneyUp(1.1), 1.1);
  EXPECT_EQ(MoneyUp(12.341), 12.35);
}

TEST(SqlFuncsHelpers, Decoders) {
  // Only "d/" reads the day first. The same text with another format is read month first, so it is
  // 7 March here and 3 July in the next line.
  EXPECT_EQ(DecodeDateToInt("07/03/24", "d/"), 1709769600);
  EXPECT_EQ(DecodeDateToInt("07/03/24", "y-"), 1719964800);
  EXPECT_EQ(DecodeDateToInt("1/1/2024", "y-"), k2024);
  EXPECT_EQ(DecodeDateToInt("1/1/70", "d/"), 0);
  EXPECT_EQ(DecodeDateToInt(nullptr, "d/"), DateToInt(0, 0, 0));
  EXPECT_EQ(DecodeTimeToInt("13:30", "2"), 48600);
  // What follows the minutes is ignored in the 24-hour format; in the 12-hour one the AM or PM
  // decides, so 12:15AM is 15 * 60 = 900.
  EXPECT_EQ(DecodeTimeToInt("13:30 x", "2"), 48600);
  EXPECT_EQ(DecodeTimeToInt("1:30 PM", "1"), 48600);
  EXPECT_EQ(DecodeTimeToInt("12:15AM", "1"), 900);
  // A number without a colon is taken as hours.
  EXPECT_EQ(DecodeTimeToInt("7", "2"), 7 * 3600);
  EXPECT_EQ(DecodeTimeToInt(nullptr, "2"), 0);
}

TEST(SqlFuncsHelpers, TimeCatAndReplace) {
  // 1800 * 5 seconds into the day, in parts of 1800 seconds each, is bucket 5.
  EXPECT_EQ(getTimeCat(86400 + 1800 * 5, 86400, 172800, 48), 5);
  // The helper gives 0 for an empty span, where the SQL function get_time_cat gives NULL.
  EXPECT_EQ(getTimeCat(5, 10, 10, 4), 0);  // no span: 0, no division by zero
  EXPECT_EQ(getTimeCat(5, 0, 10, 0), 0);

  char text[] = "a~b~c";
  // The 2 limits how many characters are looked at, not how many are replaced: it covers "a~", so
  // the second '~' stays. -1 means the whole text. The change is made in place, so the next call
  // goes on from this result.
  EXPECT_STREQ(sqlw::ReplaceChar(text, '~', '/', 2), "a/b~c");
  EXPECT_STREQ(sqlw::ReplaceChar(text, '~', '/', -1), "a/b/c");
  EXPECT_EQ(sqlw::ReplaceChar(nullptr, '~', '/', -1), nullptr);
}

// The format sets are process-wide and locked: a thread that prints while others set
// formats sees one whole format or the other, never a mix.
TEST(SqlFuncsHelpers, FormatsUnderConcurrentUse) {
  // The setters return the old formats, which are kept for putting back at the end.
  std::string oldDate = sqlw::SetCurDateFormat("%Y-%m-%d");
  std::string oldTime = sqlw::SetCurTimeFormat("%H", false);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // The writers run until told to stop, so formats keep changing for as long as the readers
      // print.
      while (!stop) {
        sqlw::SetCurDateFormat(i ? "%d/%m/%Y" : "%Y-%m-%d");
        sqlw::SetCurTimeFormat(i ? "%M" : "%H", false);
      }
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      char buf[64];
      for (int n = 0; n < 20000; ++n) {
        // The buffer is the thread's own; only the formats are shared.
        std::string s = sqlw::PrintCurFmtDateTime(k2024 + 3600, buf, sizeof buf, false);
        // The date and the time format are set by two separate calls, so a print may fall between
        // them: all four pairs of a whole date format and a whole time format are right. At 01:00
        // UTC "%H" prints 01 and "%M" prints 00.
        if (s != "2024-01-01 01" && s != "01/01/2024 01" && s != "2024-01-01 00" &&
            s != "01/01/2024 00")
          ++bad;
      }
    });
  // Threads 2 and 3 are the readers, which end by themselves after 20000 rounds. They are joined
  // first, and only then is stop set; joining the writers before that would wait forever.
  threads[2].join();
  threads[3].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(bad, 0);
  // The formats outlive the test, so the old ones are put back once no thread can change them any
  // more.
  sqlw::SetCurDateFormat(oldDate.c_str());
  sqlw::SetCurTimeFormat(oldTime.c_str(), false);
}
