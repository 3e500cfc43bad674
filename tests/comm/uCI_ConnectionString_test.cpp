#include "comm/uCI_ConnectionString.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tarvo::comm;

namespace {

struct StringCase {
  const char* text;
  const char* key;
  std::optional<std::string> expected;  // nullopt = not found
};

class StringValue : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringValue, ReadsAsExpected) {
  const StringCase& c = GetParam();
  std::string value = "untouched";
  const bool found = GetStringValue(c.text, c.key, value);
  ASSERT_EQ(found, c.expected.has_value()) << "text '" << c.text << "' key '" << c.key << "'";
  if (found) {
    EXPECT_EQ(value, *c.expected);
  } else {
    EXPECT_EQ(value, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    KeyValueReader, StringValue,
    ::testing::Values(
        // plain items, first, middle and last
        StringCase{"a=1;b=2;c=3", "a", "1"}, StringCase{"a=1;b=2;c=3", "b", "2"},
        StringCase{"a=1;b=2;c=3", "c", "3"},
        // parentheses protect ';', backslash escapes it
        StringCase{"a=1;b=(x;y);c=z\\;w", "b", "x;y"}, StringCase{"a=1;b=(x;y);c=z\\;w", "c", "z;w"},
        // a wrapped value is returned verbatim, escapes kept
        StringCase{"b=(p\\;q)", "b", "p\\;q"},
        // an escaped parenthesis does not count
        StringCase{"a=x\\(y;b=2", "a", "x(y"}, StringCase{"a=x\\(y;b=2", "b", "2"},
        // unbalanced or half-wrapped values are not found
        StringCase{"a=(x;b=2", "a", std::nullopt}, StringCase{"a=(x)y;b=2", "a", std::nullopt},
        // empty value at the end of the text counts as missing; in the middle it is ""
        StringCase{"a=1;b=", "b", std::nullopt}, StringCase{"b=;a=1", "b", ""},
        // keys are compared with their letter case
        StringCase{"A=1", "a", std::nullopt}, StringCase{"A=1", "A", "1"},
        // an item without '=' swallows the next one
        StringCase{"x;b=2", "b", std::nullopt},
        // blanks around the key are skipped, blanks after '=' belong to the value
        StringCase{" \t\r\nkey =  v ;next=1", "key", "  v "}, StringCase{"a=1;\r\n next=7", "next", "7"},
        // the separator may be any single character
        StringCase{"a:5", "a", "5"},
        // missing key, empty text, key as a prefix of another key
        StringCase{"a=1", "b", std::nullopt}, StringCase{"", "a", std::nullopt},
        StringCase{"comport=3", "port", std::nullopt},
        // a key with nothing after it
        StringCase{"a=1;b", "b", std::nullopt},
        // trailing backslash is dropped
        StringCase{"a=x\\", "a", "x"}));

TEST(IntegerValue, ConvertsOrReportsMissing) {
  struct Case {
    const char* text;
    std::optional<int32_t> expected;
  } cases[] = {
      {"n=9600", 9600}, {"n=-5", -5},    {"n=$1F", 31},       {"n=0x10", 16},  {"n= 42", 42},
      {"n=42 ", std::nullopt},           {"n=12abc", std::nullopt},           {"n=", std::nullopt},
      {"n=2147483647", 2147483647},      {"n=2147483648", std::nullopt},      {"m=1", std::nullopt},
      {"n=$FFFFFFFF", -1},
  };
  for (const Case& c : cases) {
    int32_t value = 777;
    const bool found = GetIntegerValue(c.text, "n", value);
    ASSERT_EQ(found, c.expected.has_value()) << c.text;
    EXPECT_EQ(value, c.expected.value_or(777)) << c.text;  // untouched when not found
  }
}

TEST(BooleanValue, NumbersAndWords) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {"f=1", true},     {"f=-1", true},   {"f=True", true},          {"f=TRUE", true},
      {"f=0", false},    {"f=false", false}, {"f=yes", std::nullopt}, {"g=1", std::nullopt},
  };
  for (const Case& c : cases) {
    bool value = false;
    const bool found = GetBooleanValue(c.text, "f", value);
    ASSERT_EQ(found, c.expected.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(value, *c.expected) << c.text;
    }
  }
}

TEST(ConnectionValue, LooseCaseBlindSearch) {
  struct Case {
    const char* text;
    const char* name;
    const char* expected;
  } cases[] = {
      {"provider=TCP_CLIENT;host=10.0.0.5;port=10001", "PORT", "10001"},
      // found inside "comport=": the field reader does not respect item boundaries
      {"provider=SERIAL_PORT;comport=4", "port", "4"},
      {"provider=TCP_CLIENT;host=10.0.0.5", "Host", "10.0.0.5"},
      // letter case of the value is kept, blanks too
      {"provider=TCP_CLIENT;host= MyBox ;port=1", "host", " MyBox "},
      {"provider=SERIAL_PORT", "baudrate", "dflt"},
      {"", "provider", "dflt"},
      {"provider=", "provider", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetConnectionValue(c.text, c.name, "dflt"), c.expected) << c.text << " / " << c.name;
  }
}

TEST(ConnectionIntValue, DefaultWhenMissingOrNotNumeric) {
  EXPECT_EQ(GetConnectionIntValue("provider=SERIAL_PORT;comport=3", "baudrate", 9600), 9600);
  EXPECT_EQ(GetConnectionIntValue("provider=SERIAL_PORT;baudrate=19200", "baudrate", 9600), 19200);
  EXPECT_EQ(GetConnectionIntValue("provider=SERIAL_PORT;baudrate=fast", "baudrate", 9600), 9600);
  EXPECT_EQ(GetConnectionIntValue("provider=TCP_CLIENT;port=", "port", 10001), 10001);
}

}  // namespace
