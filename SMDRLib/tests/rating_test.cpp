// Location and pricing, run through PostRow in mode "0" (nothing is stored), against a
// small tariff tree:
//
//   operator 1: Access Code "00" (100)
//                 Region Code UK "44" (110)
//                   Time Slot (111) -> Rate tiers (112...)
//   operator 2: Access Code "09" (200) -> the record under test (201) -> Time Slot (202)
//                 -> Rate 1.0 per 60 s (203)
//
// Regions: UK 44 (10) with London 4420 (11); Germany 49 (20) with Berlin 4930 (21) and
// two regions sharing 4940 (22, 23).
#include <smdr/rating.h>

#include "call_helpers.h"
#include "main_db.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace smdr_test;
namespace f = smdr::fld;

struct Tier {
  std::string price, unit, start;
};

class RatingTest : public ::testing::Test {
protected:
  void SetUp() override {
    useProfile(db.dir, "");
    db.addRegion(10, "UNITED KINGDOM", "44", -1);
    db.addRegion(11, "London", "20", 10);
    db.addRegion(20, "GERMANY", "49", -1);
    db.addRegion(21, "Berlin", "30", 20);
    db.addRegion(22, "Hamburg A", "40", 20);
    db.addRegion(23, "Hamburg B", "40", 20);
    ukTariff({{"1.0", "60", "0"}, {"0.4", "30", "60"}});
  }

  // Operator 1's tree with one time slot and the given tiers.
  void ukTariff(const std::vector<Tier>& tiers, const std::string& mask = "255", const std::string& from = "0",
                const std::string& to = "86399") {
    db.clearProps();
    db.addProp({100, 1, 32, -1, "00", "", "", "", "", ""});
    db.addProp({110, 1, 2, 100, "44", "10", "10", "-1", "", "UNITED KINGDOM"});
    db.addProp({111, 1, 128, 110, "", "", from, to, mask, ""});
    int id = 112;
    for (const auto& t : tiers) db.addProp({id++, 1, 256, 111, "", "", t.price, t.unit, t.start, ""});
    db.resetCache();
  }

  Row post(const Fields& changes = {}, int want = 1) {
    Row row = makeCall(changes);
    EXPECT_EQ(PostRow(&db.db, row.get()), want);
    return row;
  }

  MainDB db;
};

TEST_F(RatingTest, PricesTiers) {
  struct Case {
    const char* name;
    std::vector<Tier> tiers;
    Fields call;
    const char* grand;
  } cases[] = {
      {"first tier ends where the second starts", {{"1.0", "60", "0"}, {"0.4", "30", "60"}}, {}, "1.8"},
      {"a next tier after the end leaves the end alone", {{"1.0", "60", "0"}, {"0.4", "30", "120"}}, {}, "2"},
      {"tenths of a second count", {{"1.0", "60", "0"}, {"0.4", "30", "60"}}, {{f::DuSec, "30"}, {f::DuTenths, "1"}}, "1.8"},
      {"without tenths", {{"1.0", "60", "0"}, {"0.4", "30", "60"}}, {{f::DuSec, "30"}}, "1.4"},
      {"one-off charge whatever the duration", {{"0.5", "60", "-1"}}, {{f::DuMin, "30"}}, "0.5"},
      {"one-off charge and a tier", {{"0.25", "60", "-1"}, {"1.0", "60", "0"}}, {}, "2.25"},
      {"no duration adds nothing", {{"1.0", "60", "0"}}, {{f::DuMin, "0"}, {f::DuSec, "0"}}, "null"},
      {"a unit of 0 seconds charges the tier once", {{"0.7", "0", "0"}}, {}, "0.7"},
      {"a unit left empty charges the tier once", {{"0.7", "", "0"}}, {}, "0.7"},
      // Tier starts stored as text still sort as numbers: 0, 60, 120.
      {"tiers in numeric order", {{"1.0", "60", "0"}, {"0.25", "60", "120"}, {"0.5", "60", "60"}},
       {{f::DuMin, "3"}, {f::DuSec, "20"}}, "2"},
      // Rounded to six digits after every tier: 0.1234564 + 0.0000004 stays 0.123456.
      {"rounding after every tier", {{"0.1234564", "60", "0"}, {"0.0000004", "60", "60"}}, {{f::DuMin, "2"}, {f::DuSec, "0"}},
       "0.123456"},
      {"big sums in %g form", {{"1234567", "60", "0"}}, {{f::DuMin, "1"}, {f::DuSec, "0"}}, "1.23457e+06"},
      {"duration correction", {{"1.0", "60", "0"}, {"0.4", "30", "60"}}, {{f::DurationCorrection, "35"}}, "1"},
      {"negative correction lengthens", {{"1.0", "60", "0"}, {"0.4", "30", "60"}}, {{f::DurationCorrection, "-30"}}, "2.2"},
      {"a driver's own cost is kept", {{"1.0", "60", "0"}}, {{f::grand, "7.5"}}, "7.5"},
      {"an empty cost is priced", {{"1.0", "60", "0"}}, {{f::grand, ""}}, "2"},
      {"driver's duration in seconds", {{"1.0", "60", "0"}}, {{f::CallDur, "61"}}, "2"},
  };
  for (const auto& c : cases) {
    ukTariff(c.tiers);
    Row row = post(c.call);
    EXPECT_EQ(field(row, f::grand), c.grand) << c.name;
  }
}

TEST_F(RatingTest, SurchargeFromTheProfile) {
  struct Case {
    const char* profile;
    const char* grand;
  } cases[] = {
      {"", "2"},
      {"[Parser]\nCallSurcharge=12.5\n", "2.25"},
      {"[Parser]\nCallSurcharge=5\n", "2.1"},
      {"[Parser]\nCallSurcharge=x\n", "2"},
  };
  ukTariff({{"1.0", "60", "0"}});
  for (const auto& c : cases) {
    useProfile(db.dir, c.profile);
    db.resetCache();  // read when the cache is built
    EXPECT_EQ(field(post(), f::grand), c.grand) << c.profile;
  }
}

TEST_F(RatingTest, NumbersIgnoreTheProcessLocale) {
  const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  std::string old = setlocale(LC_ALL, nullptr);
  const char* used = nullptr;
  for (const char* name : commaLocales) {
    if (setlocale(LC_ALL, name)) {
      used = name;
      break;
    }
  }
  std::string madeIn;
  if (!used) {
    // A new machine has none installed: one is made for this test alone (the i18n
    // sources come with the locales package).
    madeIn = db.dir + "/locales";
    std::filesystem::create_directories(madeIn);
    const std::string make = "localedef -i de_DE -f UTF-8 '" + madeIn + "/de_DE.UTF-8' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    setenv("LOCPATH", madeIn.c_str(), 1);
    used = setlocale(LC_ALL, "de_DE.UTF-8");
    ASSERT_NE(used, nullptr) << make;
  }
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  useProfile(db.dir, "[Parser]\nCallSurcharge=12.5\n");
  db.resetCache();
  Row row = post({{f::DuTenths, "5"}});
  setlocale(LC_ALL, old.c_str());
  if (!madeIn.empty()) unsetenv("LOCPATH");
  EXPECT_EQ(field(row, f::grand), "2.025");  // (1.0 + 0.4 * 2) * 1.125
  EXPECT_EQ(field(row, f::CallDur), "95.5");
}

TEST_F(RatingTest, TimeSlots) {
  db.exec("insert into holidays(Day, Month, Year) values(4, 3, 2024)");  // Monday 4 March
  struct Case {
    const char* name;
    const char* mask;
    const char* from;
    const char* to;
    Fields call;
    bool charged;
  } cases[] = {
      {"255 passes a weekday", "255", "0", "86399", {{f::DDay, "5"}}, true},
      {"255 passes a holiday", "255", "0", "86399", {}, true},
      {"255 passes a Sunday night", "255", "0", "86399", {{f::DDay, "3"}, {f::THour, "23"}, {f::TMin, "59"}, {f::TSec, "59"}}, true},
      {"128 misses a weekday", "128", "0", "86399", {{f::DDay, "5"}}, false},
      {"128 takes a holiday", "128", "0", "86399", {}, true},
      {"weekdays miss a holiday Monday", "62", "0", "86399", {}, false},
      {"weekdays miss Sunday", "62", "0", "86399", {{f::DDay, "3"}}, false},
      {"Saturday", "64", "0", "86399", {{f::DDay, "9"}}, true},
      {"last second of the slot", "62", "28800", "64799", {{f::DDay, "5"}, {f::THour, "17"}, {f::TMin, "59"}, {f::TSec, "59"}}, true},
      {"after the slot", "62", "28800", "64799", {{f::DDay, "5"}, {f::THour, "18"}}, false},
      {"6 pm on a 12-hour clock", "62", "28800", "64799", {{f::DDay, "5"}, {f::THour, "6"}, {f::TPart, "PM"}}, false},
  };
  for (const auto& c : cases) {
    ukTariff({{"1.0", "60", "0"}}, c.mask, c.from, c.to);
    Row row = post(c.call);
    EXPECT_EQ(field(row, f::grand), c.charged ? "2" : "null") << c.name;
  }
}

TEST_F(RatingTest, NormalisesTimeAndDirection) {
  struct Case {
    Fields call;
    Fields want;
  } cases[] = {
      {{{f::THour, "12"}, {f::TPart, "am"}},
       {{f::THour, "0"}, {f::PBX_TIME, "0"}, {f::TPart, "null"}, {f::PABXTime, "1709510400"}, {f::PBX_DATE, "1709510400"}}},
      {{{f::THour, "12"}, {f::TPart, "PM"}}, {{f::THour, "12"}, {f::PBX_TIME, "43200"}}},
      {{{f::THour, "1"}, {f::TPart, "Pm"}, {f::TMin, "2"}, {f::TSec, "3"}}, {{f::THour, "13"}, {f::PBX_TIME, "46923"}}},
      {{{f::DYear, "04"}}, {{f::DYear, "2004"}, {f::WDAY, "4"}}},
      {{{f::DYear, "99"}}, {{f::DYear, "1999"}, {f::WDAY, "4"}}},
      {{{f::DYear, "69"}}, {{f::DYear, "2069"}}},
      {{{f::DYear, "100"}}, {{f::DYear, "2000"}}},
      {{{f::DYear, "70"}, {f::DMonth, "1"}, {f::DDay, "1"}, {f::THour, "0"}}, {{f::DYear, "1970"}, {f::PABXTime, "0"}}},
      {{{f::DYear, "2024"}}, {{f::DYear, "2024"}, {f::WDAY, "1"}, {f::PBX_DATE, "1709510400"}}},
      // Out-of-range values carry over: 32 January is 1 February.
      {{{f::DDay, "32"}, {f::DMonth, "1"}}, {{f::PBX_DATE, "1706745600"}, {f::WDAY, "4"}}},
      // A start set by the driver is left alone, and so are the fields derived from it.
      {{{f::PABXTime, "100"}, {f::TPart, "pm"}, {f::THour, "1"}},
       {{f::PABXTime, "100"}, {f::THour, "1"}, {f::TPart, "pm"}, {f::WDAY, "null"}, {f::PBX_TIME, "null"}}},
      {{{f::DuHour, "1"}, {f::DuMin, "2"}, {f::DuSec, "3"}, {f::DuTenths, "4"}}, {{f::CallDur, "3723.4"}}},
      {{{f::CallDur, "12.5"}}, {{f::CallDur, "12.5"}}},
      {{{f::Ring, "1.25"}}, {{f::RING_DATETIME, "85"}}},
      {{{f::Ring, "2"}}, {{f::RING_DATETIME, "120"}}},
      {{{f::Ring, "1.25"}, {f::RING_DATETIME, "9"}}, {{f::RING_DATETIME, "9"}}},
      {{}, {{f::CALL_TYPE, "O"}, {f::IsIncoming, "null"}}},
      {{{f::IsIncoming, "TRUE"}}, {{f::CALL_TYPE, "I"}}},
      {{{f::IsIncoming, "true"}}, {{f::CALL_TYPE, "O"}}},
      {{{f::CALL_TYPE, "i"}}, {{f::IsIncoming, "TRUE"}}},
      {{{f::CALL_TYPE, "T"}}, {{f::IsIncoming, "null"}}},
  };
  for (const auto& c : cases) {
    Row row = post(c.call);
    for (const auto& [index, text] : c.want) EXPECT_EQ(field(row, index), text) << "field " << index;
  }
}

TEST_F(RatingTest, LocatesRegions) {
  struct Case {
    const char* number;
    Fields want;
  } cases[] = {
      // The longest code wins; the tariff's country stays.
      {"00442071234567",
       {{f::OperID, "1"}, {f::CountID, "10"}, {f::CityID, "11"}, {f::CityName, "London"}, {f::REGION_ID, "11"},
        {f::REGION_PATH, "-1,10"}, {f::RegionPrefix, "4420"}, {f::AccessCode, "00"}, {f::OperCode, "00"},
        {f::CountName, "UNITED KINGDOM"}, {f::OperType, "1"}, {f::OperTypeName, "IDD"}, {f::RateCode, "0044"},
        {f::RegionNodeID, "110"}, {f::grand, "1.8"}}},
      // Only the country's own code: the city equals the country and is dropped.
      {"0044161",
       {{f::CountID, "10"}, {f::REGION_ID, "10"}, {f::CityID, "null"}, {f::CityName, "null"}, {f::REGION_PATH, "-1"}}},
      // No tariff for Germany: the access code alone locates the call, country from the region.
      {"0049301234",
       {{f::OperID, "1"}, {f::CountID, "20"}, {f::CityID, "21"}, {f::CityName, "Berlin"}, {f::REGION_PATH, "-1,20"},
        {f::CountName, "GERMANY"}, {f::grand, "null"}}},
      // Two regions with one code: ambiguous.
      {"0049401234",
       {{f::CountID, "-2"}, {f::REGION_ID, "-2"}, {f::REGION_PATH, "-1"}, {f::CityID, "null"}, {f::CityName, "null"},
        {f::RegionPrefix, ""}, {f::CountName, "Ambiguous Region"}}},
      // No operator code matches and no record without a code exists.
      {"12345",
       {{f::OperID, "0"}, {f::REGION_ID, "null"}, {f::CountID, "null"}, {f::grand, "null"}, {f::OperType, "0"},
        {f::OperTypeName, "Local"}, {f::AccessCode, "null"}}},
      // Apostrophes reach the lookups as text, never as SQL.
      {"0044' or '1'='1", {{f::OperID, "1"}, {f::CountID, "10"}, {f::REGION_ID, "10"}, {f::Number, "0044' or '1'='1"}}},
  };
  for (const auto& c : cases) {
    Row row = post({{f::Number, c.number}});
    for (const auto& [index, text] : c.want) EXPECT_EQ(field(row, index), text) << c.number << " field " << index;
  }
  // calls3 takes the operator chosen by rating, the flat record "0" for a local call.
  Row local = post({{f::Number, "12345"}});
  EXPECT_NE(field(local, f::Calls3SQL).find("values (1,  '201' , null, null,"), std::string::npos)
      << field(local, f::Calls3SQL);
}

TEST_F(RatingTest, RecordsWithoutCodeAreAlwaysCandidates) {
  // A local tariff (operator 0) under an empty code, beside operator 1.
  db.addProp({300, 0, 3, -1, "", "*", "", "", "", ""});
  db.addProp({301, 0, 128, 300, "", "", "0", "86399", "255", ""});
  db.addProp({302, 0, 256, 301, "", "", "0.1", "60", "0", ""});
  db.resetCache();
  EXPECT_EQ(field(post({{f::Number, "12345"}}), f::grand), "0.2");
  // Another operator's code wins, and the local records are not priced with it.
  EXPECT_EQ(field(post(), f::grand), "1.8");
}

TEST_F(RatingTest, FiltersBranchesByTheCall) {
  struct Case {
    const char* name;
    int kind;
    std::string inner, prop1, prop2, prop3;
    Fields call;
    bool charged;
  } cases[] = {
      {"length inside", 9, "", "5", "8", "", {}, true},
      {"length outside", 9, "", "5", "8", "", {{f::Number, "09123456789"}}, false},
      {"outgoing", 7, "", "1", "", "", {}, true},
      {"incoming on an outgoing record", 7, "", "1", "", "", {{f::IsIncoming, "TRUE"}}, false},
      {"incoming", 7, "", "2", "", "", {{f::CALL_TYPE, "i"}}, true},
      {"transfer", 7, "", "4", "", "", {{f::CALL_TYPE, "T"}}, true},
      {"driver's own type", 7, "", "8", "", "X", {{f::CALL_TYPE, "X"}}, true},
      {"another own type", 7, "", "8", "", "X", {{f::CALL_TYPE, "Y"}}, false},
      {"CO line listed", 5, "3,5,7", "", "", "", {{f::CO, "5"}}, true},
      {"CO line not listed", 5, "3,5,7", "", "", "", {{f::CO, "55"}}, false},
      {"CO line framed list", 5, "", ",5,", "", "", {{f::CO, "5"}}, true},
      {"extension listed", 6, "201,202", "", "", "", {{f::Ext, "202"}}, true},
      {"extension not listed", 6, "201,202", "", "", "", {{f::Ext, "2020"}}, false},
      {"exact number", 3, "0912345", "", "", "", {}, true},
      {"other number", 3, "0912346", "", "", "", {}, false},
      {"prefix", 3, "*", "", "", "", {}, true},
      {"group", 64, "", "", "", "", {}, true},
  };
  for (const auto& c : cases) {
    db.clearProps();
    db.addProp({200, 2, 32, -1, "09", "", "", "", "", ""});
    db.addProp({201, 2, c.kind, 200, "", c.inner, c.prop1, c.prop2, c.prop3, ""});
    db.addProp({202, 2, 128, 201, "", "", "0", "86399", "255", ""});
    db.addProp({203, 2, 256, 202, "", "", "1.0", "60", "0", ""});
    db.resetCache();
    Fields call = c.call;
    call.emplace(f::Number, "0912345");
    Row row = post(call);
    EXPECT_EQ(field(row, f::grand), c.charged ? "2" : "null") << c.name;
  }
}

TEST_F(RatingTest, CheckRegionPricesAgainOnWhatRemains) {
  // Beside the UK slot: a Check Region branch with its own, dearer rate.
  struct Case {
    const char* region;
    const char* grand;
  } cases[] = {
      {"10", "10"},   // London lies under the UK: the check branch prices
      {"11", "1.8"},  // a region is not its own ancestor: the branch goes
      {"99", "1.8"},
  };
  for (const auto& c : cases) {
    ukTariff({{"1.0", "60", "0"}, {"0.4", "30", "60"}});
    db.addProp({120, 1, 13, 110, "", c.region, "", "", "", ""});
    db.addProp({121, 1, 128, 120, "", "", "0", "86399", "255", ""});
    db.addProp({122, 1, 256, 121, "", "", "5", "60", "0", ""});
    db.resetCache();
    // Even a cost set by the driver is computed again.
    EXPECT_EQ(field(post({{f::grand, "3"}}), f::grand), c.grand) << c.region;
  }
}

TEST_F(RatingTest, CacheFollowsInitCache) {
  // An empty tariff table: only the empty code is asked for, and nothing matches.
  db.clearProps();
  db.resetCache();
  Row row = post();
  EXPECT_EQ(field(row, f::grand), "null");
  EXPECT_EQ(field(row, f::REGION_ID), "null");

  // Rows added after the build are seen only after initCache.
  ukTariff({{"1.0", "60", "0"}});
  Row before = post({{f::Ext, "202"}});  // builds the cache
  db.exec("insert into departments values(5, 'Sales')");
  db.exec("insert into users values(8, 5, 'Bob', '260', '', '202')");
  db.exec("insert into holidays(Day, Month, Year) values(4, 3, 2024)");
  before = post({{f::Ext, "202"}});
  EXPECT_EQ(field(before, f::UserName), "null");
  EXPECT_EQ(field(before, f::ISHOLIDAY), "0");
  db.resetCache();
  Row after = post({{f::Ext, "202"}});
  EXPECT_EQ(field(after, f::UserName), "Bob");
  EXPECT_EQ(field(after, f::ISHOLIDAY), "1");
}

TEST_F(RatingTest, FailedCacheBuildPostsNothing) {
  db.exec("alter table holidays rename to holidays_old");
  db.resetCache();
  Row row = post({{f::PostMode, "1"}}, 0);
  EXPECT_NE(std::string(getLastCacheError()), "");
  EXPECT_EQ(field(row, f::ID), "null");  // not even the id was written
  EXPECT_EQ(db.count("calls3"), 0);
  // The next post tries again.
  db.exec("alter table holidays_old rename to holidays");
  post({{f::PostMode, "1"}});
  EXPECT_EQ(std::string(getLastCacheError()), "");
  EXPECT_EQ(db.count("calls3"), 1);
}

}  // namespace
