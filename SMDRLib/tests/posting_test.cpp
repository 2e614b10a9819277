// Posting: the user lookup, the two inserts in modes "1" and "0", the choice of table,
// quoting, and a call that is never left in one table only.
#include <smdr/rating.h>

#include "call_helpers.h"
#include "main_db.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace smdr_test;
namespace f = smdr::fld;

class PostingTest : public ::testing::Test {
protected:
  void SetUp() override {
    useProfile(db.dir, "");
    db.addRegion(10, "UNITED KINGDOM", "44", -1);
    db.addRegion(11, "London", "20", 10);
    db.addProp({100, 1, 32, -1, "00", "", "", "", "", ""});
    db.addProp({110, 1, 2, 100, "44", "10", "10", "-1", "", "UNITED KINGDOM"});
    db.addProp({111, 1, 128, 110, "", "", "0", "86399", "255", ""});
    db.addProp({112, 1, 256, 111, "", "", "1.0", "60", "0", ""});
    db.addProp({113, 1, 256, 111, "", "", "0.4", "30", "60", ""});
    db.exec("insert into departments values(5, 'Sales')");
    db.exec("insert into users values(7, 5, 'Ann', '250', '1234', '201')");
    db.exec("insert into users values(9, 5, 'Carl', '270', '777', '270')");
    db.resetCache();
  }

  int post(Row& row) { return PostRow(&db.db, row.get()); }
  std::string calls3(const std::string& column, int id) {
    return db.value("select " + column + " from calls3 where ID=" + std::to_string(id));
  }
  std::string calls(const std::string& column, int id, const std::string& table = "calls") {
    return db.value("select " + column + " from " + table + " where ID=" + std::to_string(id));
  }

  MainDB db;
};

TEST_F(PostingTest, ModeOneStoresBothRecords) {
  Row row = makeCall({{f::PostMode, "1"}, {f::RAW_ID, "42"}, {f::Code, "777"}, {f::PBXID, "7"}, {f::PROP6, "3"}});
  ASSERT_EQ(post(row), 1);
  EXPECT_EQ(field(row, f::ID), "42");
  EXPECT_EQ(field(row, f::CallsSQL), "null");
  EXPECT_EQ(field(row, f::Calls3SQL), "null");

  struct Check {
    const char* column;
    const char* value;
  } flat[] = {
      {"Ext", "250"},          {"UserID", "7"},          {"UserName", "Ann"},     {"UserDeptID", "5"},
      {"UserDeptName", "Sales"}, {"OperID", "1"},        {"OperType", "1"},       {"OperTypeName", "IDD"},
      {"OperCode", "00"},      {"CountID", "10"},        {"CountName", "UNITED KINGDOM"}, {"CityID", "11"},
      {"CityName", "London"},  {"Grand", "1.8"},         {"DYear", "2024"},       {"THour", "10"},
      {"TPart", "NULL"},       {"DuHS", "0"},            {"RawData", "NULL"},     {"PABXTime", "1709546400"},
      {"CallDur=95", "1"},     {"Comment", "NULL"},      {"Number", "00442071234567"}, {"PBXID", "7"},
      {"Code", "777"},         {"DriverName", "Generic"}, {"CommPort", "COM1"},
  };
  for (const auto& c : flat) EXPECT_EQ(calls(c.column, 42), c.value) << c.column;
  Check rated[] = {
      {"USER_EXT", "250"},    {"USER_NAME", "Ann"},      {"USER_ACCCODE", "Carl"}, {"OPER_ID", "1"},
      {"COUNT_ID", "10"},     {"GRAND", "1.8"},          {"REGION_ID", "11"},      {"REGION_PATH", "-1,10"},
      {"CALL_TYPE", "O"},     {"RAW_ID", "42"},          {"WDAY", "1"},            {"PBX_TIME", "36000"},
      {"ISHOLIDAY", "0"},     {"PBX_DATE", "1709510400"}, {"DURATION_DATETIME=95", "1"}, {"ACCODE", "777"},
      {"PROP6", "3"},         {"OPER_TYPE", "1"},        {"NUMBER", "00442071234567"},
  };
  for (const auto& c : rated) EXPECT_EQ(calls3(c.column, 42), c.value) << c.column;
  EXPECT_EQ(db.count("incoming"), 0);
}

TEST_F(PostingTest, ModeZeroKeepsTheStatements) {
  Row row = makeCall({{f::RAW_ID, "43"}});
  ASSERT_EQ(post(row), 1);
  EXPECT_EQ(db.count("calls") + db.count("calls3") + db.count("incoming"), 0);
  ASSERT_NE(field(row, f::CallsSQL).find("insert into calls("), std::string::npos);
  ASSERT_NE(field(row, f::Calls3SQL).find("insert into calls3("), std::string::npos);
  db.exec(field(row, f::Calls3SQL));
  db.exec(field(row, f::CallsSQL));
  EXPECT_EQ(calls("Grand", 43), "1.8");
  EXPECT_EQ(calls3("REGION_ID", 43), "11");
}

TEST_F(PostingTest, Calls3HoldsTheCallTypeRatingDecided) {
  // Whatever the driver left in field 8, both records hold the type that rating decided,
  // in either mode; calls3 keeps the rating's operator where the flat record says 0.
  db.addProp({120, 1, 10, -1, "0800", "11", "10", "-1,10", "0800", "Freephone"});
  db.resetCache();
  struct Case {
    const char* number;
    const char* driverType;
    const char* type;
    const char* typeName;
    const char* flatOper;
  } cases[] = {
      {"00442071234567", "null", "1", "IDD", "1"},
      {"00442071234567", "0", "1", "IDD", "1"},
      {"0800123456", "null", "5", "SPEC", "1"},
      {"5551234", "null", "0", "Local", "0"},
      {"5551234", "1", "0", "Local", "0"},
  };
  int id = 70;
  for (const auto& c : cases) {
    for (const char* mode : {"1", "0"}) {
      const std::string label = std::string(c.number) + " driver " + c.driverType + " mode " + mode;
      Row row = makeCall({{f::PostMode, mode}, {f::RAW_ID, std::to_string(id)}, {f::Number, c.number},
                          {f::OperType, c.driverType}});
      ASSERT_EQ(post(row), 1) << label;
      if (*mode == '0') {
        db.exec(field(row, f::Calls3SQL));
        db.exec(field(row, f::CallsSQL));
      }
      EXPECT_EQ(calls3("OPER_TYPE", id), c.type) << label;
      EXPECT_EQ(calls("OperType", id), c.type) << label;
      EXPECT_EQ(calls("OperTypeName", id), c.typeName) << label;
      EXPECT_EQ(calls("OperID", id), c.flatOper) << label;
      EXPECT_EQ(calls3("OPER_ID", id), *c.type == '0' ? "NULL" : "1") << label;
      ++id;
    }
  }
}

TEST_F(PostingTest, OnlyExactTRUEGoesToIncoming) {
  struct Case {
    const char* isIncoming;
    const char* table;
    const char* callType;
  } cases[] = {
      {"TRUE", "incoming", "I"},
      {"true", "calls", "O"},
      {"1", "calls", "O"},
      {"null", "calls", "O"},
  };
  int id = 60;
  for (const auto& c : cases) {
    Row row = makeCall({{f::PostMode, "1"}, {f::RAW_ID, std::to_string(id)}, {f::IsIncoming, c.isIncoming}});
    EXPECT_EQ(post(row), 1) << c.isIncoming;
    const std::string other = std::string(c.table) == "calls" ? "incoming" : "calls";
    EXPECT_EQ(db.count(c.table, "ID=" + std::to_string(id)), 1) << c.isIncoming;
    EXPECT_EQ(db.count(other, "ID=" + std::to_string(id)), 0) << c.isIncoming;
    EXPECT_EQ(calls3("CALL_TYPE", id), c.callType) << c.isIncoming;
    ++id;
  }
}

TEST_F(PostingTest, QuotedTextIsStoredWhole) {
  Row row = makeCall({{f::PostMode, "1"},
                      {f::RAW_ID, "44"},
                      {f::Number, "0044'20'); drop table calls; --"},
                      {f::Ext, "20'1"},
                      {f::DriverName, "O'Brien"},
                      {f::CALL_PATH, "a'b"}});
  ASSERT_EQ(post(row), 1);
  EXPECT_EQ(calls("Number", 44), "0044'20'); drop table calls; --");
  EXPECT_EQ(calls3("NUMBER", 44), "0044'20'); drop table calls; --");
  EXPECT_EQ(calls("Ext", 44), "20'1");
  EXPECT_EQ(calls3("DRIVERNAME", 44), "O'Brien");
  EXPECT_EQ(calls3("CALL_PATH", 44), "a'b");
}

TEST_F(PostingTest, RingAndComment) {
  struct Case {
    const char* ring;
    const char* comment;
    const char* ringSeconds;
  } cases[] = {{"", "NULL", "0"}, {"null", "NULL", "NULL"}, {"1.25", "1.25", "85"}};
  int id = 70;
  for (const auto& c : cases) {
    Row row = makeCall({{f::PostMode, "1"}, {f::RAW_ID, std::to_string(id)}, {f::Ring, c.ring}});
    ASSERT_EQ(post(row), 1) << c.ring;
    EXPECT_EQ(calls("Comment", id), c.comment) << c.ring;
    EXPECT_EQ(calls3("RING_DATETIME", id), c.ringSeconds) << c.ring;
    ++id;
  }
}

TEST_F(PostingTest, BareFieldsMustBeNumbers) {
  struct Case {
    int field;
    const char* value;
    int result;
  } cases[] = {
      {f::DDay, "abc", 0},                                  // in both inserts
      {f::DuHour, "abc", 0},                                // flat insert only: calls3 is removed again
      {f::PROP6, "1) --", 0},                               // calls3 only: the flat record is removed again
      {f::CountCode, "1); drop table calls3; --", 0},
      {f::TSec, "1; --", 0},
      {f::PARENT_CALLID, "0 or 1", 0},
      {f::CountCode, "", 0},
      {f::DDay, " 5 ", 1},
      {f::CountCode, "NULL", 1},
      {f::PARENT_CALLID, "+12", 1},
      {f::ROOT_CALLID, "1.5e3", 1},
  };
  int id = 80;
  for (const auto& c : cases) {
    for (const char* mode : {"1", "0"}) {
      Row row = makeCall({{f::PostMode, mode}, {f::RAW_ID, std::to_string(id)}, {c.field, c.value}});
      EXPECT_EQ(post(row), c.result) << c.field << " " << c.value << " mode " << mode;
      int stored = c.result && mode[0] == '1' ? 1 : 0;
      EXPECT_EQ(db.count("calls3", "ID=" + std::to_string(id)), stored) << c.field << " " << c.value;
      EXPECT_EQ(db.count("calls", "ID=" + std::to_string(id)), stored) << c.field << " " << c.value;
      ++id;
    }
  }
}

TEST_F(PostingTest, PreparedInsertsStoreWhatTheTextWould) {
  // Mode "1" binds the values; mode "0" hands out the text. Run the text elsewhere and
  // both databases must hold the same bytes.
  const std::pair<int, const char*> cases[] = {
      {f::grand, "0.30"}, {f::grand, "1e2"}, {f::grand, "-0"}, {f::grand, "-0.0"}, {f::grand, "5."},
      {f::grand, ".5"}, {f::grand, "007"}, {f::grand, "9223372036854775807"}, {f::grand, "9223372036854775808"},
      {f::grand, "-9223372036854775808"}, {f::grand, "-9223372036854775809"},
      {f::grand, "123456789012345678901234"}, {f::grand, " 12 "}, {f::grand, "NULL"}, {f::grand, "+3"},
      {f::grand, "1.5E-3"}, {f::grand, "0.1"}, {f::grand, "2.675"}, {f::PROP6, "00012"}, {f::PROP6, "1.0"},
      {f::PARENT_CALLID, "-7"}, {f::ROOT_CALLID, "1e400"}, {f::CountCode, "0044"}, {f::TSec, "\t9\n"},
      {f::PROP6, "\v1"}, {f::Number, "0044'20 7"}, {f::Ext, "00201"}, {f::Ring, ""}, {f::Ring, "1.25"},
      {f::Code, "null"}, {f::COMMENTS, "caf\xc3\xa9"}, {f::IsIncoming, "TRUE"},
  };
  MainDB text("smdr_text");
  int id = 300;
  for (const auto& [index, value] : cases) {
    // One creation time for both: a second may pass between the two rows.
    Row bound = makeCall({{f::PostMode, "1"}, {f::RAW_ID, std::to_string(id)}, {f::CreationTime, "1700000000"},
                          {index, value}});
    const int result = post(bound);
    Row kept = makeCall({{f::PostMode, "0"}, {f::RAW_ID, std::to_string(id)}, {f::CreationTime, "1700000000"},
                         {index, value}});
    const bool built = post(kept) == 1;
    // Mode "0" leaves a failed text to run; the text database decides as mode "1" did.
    bool stored = false;
    if (built) {
      text.exec("savepoint one");
      stored = text.db.ExecSQL_(field(kept, f::Calls3SQL).c_str(), nullptr, nullptr, 0) &&
               text.db.ExecSQL_(field(kept, f::CallsSQL).c_str(), nullptr, nullptr, 0);
      text.exec(stored ? "release one" : "rollback to one; release one");
    }
    EXPECT_EQ(result, stored ? 1 : 0) << index << " " << value;
    ++id;
  }
  for (const char* table : {"calls3", "calls", "incoming"}) {
    EXPECT_EQ(dumpTable(db, table), dumpTable(text, table)) << table;
  }
  EXPECT_NE(dumpTable(db, "calls3"), "");
}

TEST_F(PostingTest, KeptTextsAreThoseOfTheirPosting) {
  // The texts of mode "0" read as they were when the row was posted, whatever changes
  // afterwards; a text set by the caller replaces its own insert only.
  const Fields call = {{f::RAW_ID, "45"}, {f::CreationTime, "1700000000"}, {f::Code, "777"}};
  Row twin = makeCall(call);
  ASSERT_EQ(post(twin), 1);
  const std::string calls3Text = field(twin, f::Calls3SQL), flatText = field(twin, f::CallsSQL);
  ASSERT_NE(flatText.find("insert into calls("), std::string::npos);
  struct Case {
    int index;
    const char* value;
  } cases[] = {
      {f::Number, "later"},   {f::OperType, "9"},  {f::OperID, "3"},     {f::IsIncoming, "TRUE"}, {f::PostMode, "1"},
      {f::ID, "99"},          {f::UserName, "x'y"}, {f::PROP6, "1) --"}, {f::Calls3SQL, "own calls3"},
      {f::CallsSQL, "own flat"}, {f::AcceptedPath, "elsewhere"},
  };
  for (const auto& c : cases) {
    for (bool readFirst : {false, true}) {
      Row row = makeCall(call);
      ASSERT_EQ(post(row), 1);
      if (readFirst) {
        EXPECT_EQ(field(row, f::CallsSQL), flatText);
      }
      SetField(row.get(), c.index, c.value);
      EXPECT_EQ(field(row, f::Calls3SQL), c.index == f::Calls3SQL ? c.value : calls3Text) << c.index;
      EXPECT_EQ(field(row, f::CallsSQL), c.index == f::CallsSQL ? c.value : flatText) << c.index;
    }
  }

  // Posted again: the texts of the second posting, or, when it fails, still the first.
  Row row = makeCall(call);
  ASSERT_EQ(post(row), 1);
  SetField(row.get(), f::Number, "0044201");
  Row second = copyOf(row.get());
  ASSERT_EQ(post(row), 1);
  ASSERT_EQ(post(second), 1);
  EXPECT_EQ(field(row, f::Calls3SQL), field(second, f::Calls3SQL));
  EXPECT_EQ(field(row, f::CallsSQL), field(second, f::CallsSQL));
  EXPECT_NE(field(row, f::CallsSQL), flatText);
  Row failed = makeCall(call);
  ASSERT_EQ(post(failed), 1);
  SetField(failed.get(), f::DDay, "abc");
  EXPECT_EQ(post(failed), 0);
  EXPECT_EQ(field(failed, f::Calls3SQL), calls3Text);
  EXPECT_EQ(field(failed, f::CallsSQL), flatText);
  ClearRow(failed.get());
  EXPECT_EQ(field(failed, f::Calls3SQL), "null");
  EXPECT_EQ(field(failed, f::CallsSQL), "null");
}

TEST_F(PostingTest, HalfStoredCallsAreRemoved) {
  // calls already holds 50: calls3 gets its record, then loses it again.
  db.exec("insert into calls(ID, Number) values(50, 'old')");
  Row first = makeCall({{f::PostMode, "1"}, {f::RAW_ID, "50"}});
  EXPECT_EQ(post(first), 0);
  EXPECT_EQ(db.count("calls3", "ID=50"), 0);
  EXPECT_EQ(calls("Number", 50), "old");

  // calls3 already holds 51: the flat record is removed again.
  db.exec("insert into calls3(ID, NUMBER) values(51, 'old')");
  Row second = makeCall({{f::PostMode, "1"}, {f::RAW_ID, "51"}});
  EXPECT_EQ(post(second), 0);
  EXPECT_EQ(db.count("calls", "ID=51"), 0);
  EXPECT_EQ(calls3("NUMBER", 51), "old");
}

TEST_F(PostingTest, PbxTextNeverBecomesSql) {
  db.exec("insert into holidays(Day, Month, Year) values(4, 3, 2024)");
  // A tariff record whose country is not a number: bound as text, it matches nothing.
  db.addProp({120, 1, 2, 100, "49", "20", "20 or 1=1", "-1", "", "X"});
  db.addRegion(20, "GERMANY", "49", -1);
  db.addRegion(21, "Berlin", "30", 20);
  db.resetCache();
  Row holiday = makeCall({{f::PABXTime, "1709546400"}, {f::DYear, "2024"}, {f::DMonth, "3"}, {f::DDay, "5' or '1'='1"}});
  EXPECT_EQ(post(holiday), 0);
  EXPECT_EQ(field(holiday, f::ISHOLIDAY), "0");

  Row country = makeCall({{f::Number, "0049301234"}});
  EXPECT_EQ(post(country), 0);  // the country cannot be written bare
  EXPECT_EQ(field(country, f::CountID), "20 or 1=1");
  EXPECT_EQ(field(country, f::CityName), "X");  // from the tariff; no region was located
  EXPECT_EQ(field(country, f::CountName), "null");

  Row ext = makeCall({{f::Ext, "201' or '1'='1"}, {f::Code, "x' or '1'='1"}});
  EXPECT_EQ(post(ext), 1);
  EXPECT_EQ(field(ext, f::UserName), "null");
  EXPECT_EQ(field(ext, f::USER_ACCCODE), "null");
}

TEST_F(PostingTest, LookupsNeedTheCache) {
  initCache(db.path.c_str());
  Row row = makeCall();
  EXPECT_EQ(getUserByExt3(nullptr, row.get()), 0);
  EXPECT_EQ(getCountAndCity3(nullptr, row.get()), 0);
  ASSERT_EQ(post(row), 1);  // builds the cache
  Row again = makeCall();
  EXPECT_EQ(getUserByExt3(nullptr, again.get()), 1);
  EXPECT_EQ(field(again, f::UserName), "Ann");
  SetField(again.get(), f::CountID, "10");
  EXPECT_EQ(getCountAndCity3(nullptr, again.get()), 1);
  EXPECT_EQ(field(again, f::CountName), "UNITED KINGDOM");
  EXPECT_EQ(field(again, f::OperTypeName), "IDD");
}

}  // namespace
