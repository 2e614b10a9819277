// The sample driver (csv.js with global.jsl) on its own: the fields it gives for each
// shape of line, the lines it refuses, and how it trims and unquotes.
#include <gtest/gtest.h>

#include <smdr/fields.h>
#include <smdr/row.h>

#include <string>

#include "som/dial_server_proxy.h"
#include "storage_fixture.h"

using namespace rodi_test;
namespace fld = smdr::fld;

namespace {

class SampleDriverTest : public StorageTest {};

TEST_F(SampleDriverTest, FieldsOfEachShapeOfLine) {
  ASSERT_TRUE(InitStorage());
  auto parser = CPBXListener::CreateParserHost(storage, "csv.js", "SMDR", "7", "Asterisk");
  ASSERT_TRUE(parser);
  // Day, month, year, hour, minute, second, the duration's three, ring, extension,
  // incoming, number, account code, trunk; null: the line is no call.
  struct Case {
    const char* line;
    const char* fields;
  } cases[] = {
      {"04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"12/11/2024,23:59:59,00:00:00,0,249,I,5551234,,08",
       "12|11|2024|23|59|59|00|00|00|0|249|TRUE|5551234||08"},
      {" 04/03/2024 , 10:00:05 ,00:01:35, 5 , 201 , i , 0044 2071234567 , 1234 ,01 ",
       "04|03|2024|10|00|05|00|01|35|5|201|TRUE|0044 2071234567|1234|01"},
      {"04/03/2024,10:00:05,01:35,5,201,O,00442071234567,1234,01",
       "04|03|2024|10|00|05|0|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01,extra,more",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234", nullptr},
      {"Date,Time,Duration,Ring,Ext,Dir,Number,Code,Trunk", nullptr},
      {"04/03/2024,10:00:05,00:01:35,x,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5,,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,,201,O,00442071234567,1234,01", nullptr},
      {"4/3/24,1:2:3,0:0:1,5,201,O,123,,1",
       "4|3|2024|1|2|3|0|0|1|5|201|FALSE|123||1"},  // posting widens the year
      {"04/03/2024,10:00:05,00:01:35,5,\"201\",O,\"0044,2071234567\",\"12\"\"34\",01",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|0044,2071234567|12\"34|01"},
      {"\"04/03/2024\",\"10:00:05\",\"00:01:35\",\"5\",\"201\",\"I\",\"00442071234567\",\"1234\",\"01\"",
       "04|03|2024|10|00|05|00|01|35|5|201|TRUE|00442071234567|1234|01"},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,\"unterminated,1234,01", nullptr},
      {"04/03/2024,10::05,00:01:35,5,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00:05:01,00:01:35,5,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00,00:01:35,5,201,O,00442071234567,1234,01",
       "04|03|2024|0|10|00|00|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"04/03//2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01", nullptr},
      {"04-03-2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5,201,,,,",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|||"},
      {",,,,,,,,", nullptr},
      {"04/03/2024,10:00:05,00:01:35,+5,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5.0,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5,201,out,00442071234567,1234,01",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"04/03/2024,10:00:05,00:01:35,5,201,I ,00442071234567,1234,01",
       "04|03|2024|10|00|05|00|01|35|5|201|TRUE|00442071234567|1234|01"},
      {"\x09""04/03/2024\x09,10:00:05,00:01:35,5,201,O,00442071234567,1234,\x09""01\x09",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"04/ 03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01", nullptr},
      {"04/03/2024,10: 00:05,00:01:35,5,201,O,00442071234567,1234,01", nullptr},
      {"garbage", nullptr},
      {",", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\x0d",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|00442071234567|1234|01"},
      {"04/03/2024,10:00:05,00:01:35,5,201,\xc2\xa0I\xc2\xa0,0044,1,01",
       "04|03|2024|10|00|05|00|01|35|5|201|TRUE|0044|1|01"},
      {"04/03/2024,10:00:05,00:01:35,5,\xe2\x80\x83""201,O,0044,\xc3\xa9,01",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|0044|\xc3\xa9|01"},
      {"\xef\xbb\xbf""04/03/2024,10:00:05,00:01:35,5,201,O,0044,1,01",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|0044|1|01"},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,0044,1,01\x01",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|0044|1|01\x01"},
      {"\x01""04/03/2024,10:00:05,00:01:35,5,201,O,0044,1,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,0044,1,01\x0b",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|0044|1|01"},
      {"04/03/2024,10:00:05,00:01:35,\xd9\xa3""5,201,O,0044,1,01", nullptr},
      {"04/03/2024,10:00:05,00:01:35,5,\xf0\x9f\x98\x80""201,O,0044,1,01\xf0\x9f\x98\x80",
       "04|03|2024|10|00|05|00|01|35|5|\xf0\x9f\x98\x80""201|FALSE|0044|1|01\xf0\x9f\x98\x80"},
      {"04/03/2024,10:00:05,00:01:35,5,201,O,0044,\xe2\x80\xa8x\xe2\x80\xa9,01\xe3\x80\x80",
       "04|03|2024|10|00|05|00|01|35|5|201|FALSE|0044|x|01"},
  };
  const int order[] = {fld::DDay,  fld::DMonth, fld::DYear, fld::THour,      fld::TMin,   fld::TSec, fld::DuHour, fld::DuMin,
                       fld::DuSec, fld::Ring,   fld::Ext,   fld::IsIncoming, fld::Number, fld::Code, fld::CO};
  for (const auto& c : cases) {
    CallRow* row = ::CreateRow();
    ::SetField(row, fld::PostMode, "0");  // rated, not stored
    ::SetField(row, fld::RawData, c.line);
    const int32_t id = CallRowTable().Add(row);
    scr::Variant result;
    EXPECT_EQ(parser->CallFunction("parse_call", {scr::Variant(id)}, &result), scr::S_OK) << c.line;
    std::string fields, untouched;
    for (int index : order) {
      fields += std::string(fields.empty() ? "" : "|") + ::GetField(row, index);
      untouched += untouched.empty() ? "null" : "|null";
    }
    EXPECT_EQ(fields, c.fields ? c.fields : untouched) << c.line;
    EXPECT_EQ(result.Type() == scr::VarType::Bool && result.ToBool(), c.fields != nullptr) << c.line;
    ::DeleteRow(CallRowTable().Remove(id));
  }
}

}  // namespace
