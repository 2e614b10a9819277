// Tests of Variant: the script language's conversions, done without the locale.
#include "script/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "script_test_objects.h"

using namespace scr;

namespace {

TEST(VariantTest, FormatNumber) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {3, "3"},
      {-42, "-42"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {2.5e25, "2.5e+25"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
}

TEST(VariantTest, ParseNumber) {
  struct Case {
    const char* text;
    double value;  // NaN: not a number
  } cases[] = {
      {"", 0},
      {"  12 ", 12},
      {"-3.5", -3.5},
      {"+7", 7},
      {"0x1A", 26},
      {"1e3", 1000},
      {".5", 0.5},
      {"Infinity", INFINITY},
      {"-Infinity", -INFINITY},
      {"1e999", INFINITY},
      {"1e-999", 0},
      {"12abc", NAN},
      {"abc", NAN},
      {"inf", NAN},
      {"0x", NAN},
      {"1,5", NAN},
  };
  for (const auto& c : cases) {
    double v = ParseNumber(c.text);
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v)) << c.text;
    else
      EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(VariantTest, Conversions) {
  struct Case {
    Variant value;
    bool b;
    int32_t i;
    const char* s;
  } cases[] = {
      {Variant(), false, 0, ""},
      {Variant::Null(), false, 0, ""},
      {Variant(true), true, 1, "true"},
      {Variant(0), false, 0, "0"},
      {Variant(-5), true, -5, "-5"},
      {Variant(2.9), true, 2, "2.9"},
      {Variant(-2.9), true, -2, "-2.9"},
      {Variant(4294967297.0), true, 1, "4294967297"},
      {Variant(std::numeric_limits<double>::quiet_NaN()), false, 0, "NaN"},
      {Variant(""), false, 0, ""},
      {Variant("0"), true, 0, "0"},
      {Variant(" 42 "), true, 42, " 42 "},
      {Variant("x"), true, 0, "x"},
      {Variant(int64_t{5000000000}), true, 705032704, "5000000000"},
      {Variant(std::vector<Variant>{Variant(1), Variant("a")}), true, 0, "1,a"},
      {Variant(std::vector<uint8_t>{'h', 'i'}), true, 0, "hi"},
      {Variant::Date(1704067200000.0), true, DoubleToInt32(1704067200000.0), "2024-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.ToBool(), c.b) << c.s;
    EXPECT_EQ(c.value.ToInt32(), c.i) << c.s;
    EXPECT_EQ(c.value.ToString(), c.s) << c.s;
  }
  EXPECT_EQ(Variant(int64_t{5}).Type(), VarType::Int);
  EXPECT_EQ(Variant(uint32_t{3000000000u}).Type(), VarType::Double);
}

TEST(VariantTest, ObjectReferencesAreCounted) {
  auto obj = MakeRef<CTestObj>();
  {
    Variant v(obj);
    Variant copy = v;
    EXPECT_EQ(copy.GetObject(), obj.get());
    EXPECT_EQ(obj->RefCount(), 3);
    EXPECT_TRUE(v == copy);
  }
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_TRUE(Variant(static_cast<CDispObject*>(nullptr)).IsNull());
  EXPECT_EQ(Variant("x").GetObject(), nullptr);
}

}  // namespace
