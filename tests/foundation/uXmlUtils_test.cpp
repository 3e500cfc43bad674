/*
 * Checks how XML attributes are read as numbers, booleans, characters, strings and variants, above
 * all when the caller's default comes back. The tests share the attributes of one element, loaded
 * anew before each test. The decimal separator is a global setting that outlasts a test, so the
 * fixture returns it to a dot. The plain readers fall back on the default quietly, while the
 * variant reader throws if it needs a default that is empty or null.
 */
#include "foundation/uXmlUtils.h"

#include <gtest/gtest.h>

namespace {

struct TXmlUtilsTest : ::testing::Test {
  pugi::xml_document Doc;
  // A handle into Doc, which owns the nodes and must live as long as E is used.
  pugi::xml_node E;
  void SetUp() override {
    // Attribute names are case-sensitive, so t and T are two attributes.
    ASSERT_TRUE(Doc.load_string(R"(<e i="42" neg="-7" hex="$1F" bad="12abc" big="4294967296" sp=" 5"
        dot="1.5" comma="1,5" exp="2.5e2" junk="1.5x"
        t="true" T="TRUE" f="False" n0="0" n2="2" word="yes"
        c="x" cc="xy" empty=""/>)"));
    E = Doc.child("e");
  }
  void TearDown() override { SetDecimalSeparator('.'); }
};

TEST_F(TXmlUtilsTest, Integer) {
  // The text must be a number to its end: "12abc", "1.5" and "" give the default. So does
  // 4294967296, which is 2^32 and too big for an int. A leading space is accepted, and $ marks
  // hexadecimal: $1F = 16 + 15 = 31.
  struct {
    const char* Attr;
    int Expected;
  } cases[] = {{"i", 42}, {"neg", -7}, {"hex", 31}, {"bad", -1}, {"big", -1}, {"sp", 5},
               {"dot", -1}, {"empty", -1}, {"missing", -1}};
  for (const auto& c : cases) EXPECT_EQ(ReadAttrInteger(E, c.Attr, -1), c.Expected) << c.Attr;
  EXPECT_EQ(ReadAttrInteger(pugi::xml_node(), "i", 9), 9);  // absent element
}

TEST_F(TXmlUtilsTest, FloatWithBothDecimalSeparators) {
  for (char sep : {'.', ','}) {
    SetDecimalSeparator(sep);
    // Both a dot and a comma are read, whichever separator is set.
    EXPECT_DOUBLE_EQ(ReadAttrFloat(E, "dot", 0), 1.5) << sep;
    EXPECT_DOUBLE_EQ(ReadAttrFloat(E, "comma", 0), 1.5) << sep;
    EXPECT_DOUBLE_EQ(ReadAttrFloat(E, "exp", 0), 250.0) << sep;
    EXPECT_DOUBLE_EQ(ReadAttrFloat(E, "junk", -2), -2) << sep;
    EXPECT_DOUBLE_EQ(ReadAttrFloat(E, "missing", -3), -3) << sep;
  }
  SetDecimalSeparator(',');
  // Each dot or comma in the text is replaced, not just the first.
  EXPECT_EQ(FixDecimalSeparator("1.5;2,5"), "1,5;2,5");
  SetDecimalSeparator('.');
  EXPECT_EQ(FixDecimalSeparator("1.5;2,5"), "1.5;2.5");
  // With a separator that is neither dot nor comma the text stays as it is.
  SetDecimalSeparator(' ');
  EXPECT_EQ(FixDecimalSeparator("1.5;2,5"), "1.5;2,5");
}

TEST_F(TXmlUtilsTest, BoolCharString) {
  // Numbers other than zero count as true, even "1.5". "yes" is not recognised; it runs with both
  // defaults to show that the default itself comes back.
  struct {
    const char* Attr;
    bool Def;
    bool Expected;
  } cases[] = {{"t", false, true},   {"T", false, true},    {"f", true, false},      {"n0", true, false},
               {"n2", false, true},  {"dot", false, true},  {"word", true, true},    {"word", false, false},
               {"empty", true, true}, {"missing", false, false}};
  for (const auto& c : cases) EXPECT_EQ(ReadAttrBool(E, c.Attr, c.Def), c.Expected) << c.Attr;

  // The text must be exactly one character long, otherwise the default is returned.
  EXPECT_EQ(ReadAttrChar(E, "c", 'd'), 'x');
  EXPECT_EQ(ReadAttrChar(E, "cc", 'd'), 'd');
  EXPECT_EQ(ReadAttrChar(E, "empty", 'd'), 'd');
  EXPECT_EQ(ReadAttrChar(pugi::xml_node(), "c", 'd'), 'd');

  std::string s = "untouched";
  // The result tells whether the attribute exists. A missing one leaves the variable alone, while
  // an empty one overwrites it.
  EXPECT_FALSE(ReadAttrString(E, "missing", s));
  EXPECT_EQ(s, "untouched");
  EXPECT_TRUE(ReadAttrString(E, "empty", s));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(ReadAttrString(E, "cc", s));
  EXPECT_EQ(s, "xy");
}

TEST_F(TXmlUtilsTest, Variant) {
  EXPECT_EQ(VariantToString(ReadAttrVariant(E, "i", std::string("d"))), "42");
  EXPECT_EQ(VariantToString(ReadAttrVariant(E, "missing", std::string("1"))), "1");
  EXPECT_EQ(VariantToInteger(ReadAttrVariant(E, "missing", std::int64_t(0)), -1), 0);
  EXPECT_EQ(VariantToInteger(ReadAttrVariant(E, "i", std::int64_t(0)), -1), 42);
  // The attribute is present, so the default 0 is not used; its text "12abc" then fails to
  // convert, which gives the -1.
  EXPECT_EQ(VariantToInteger(ReadAttrVariant(E, "bad", std::int64_t(0)), -1), -1);
  SetDecimalSeparator(',');
  // With the last argument true, both an attribute's text and a floating-point default come out
  // with the separator set above.
  EXPECT_EQ(VariantToString(ReadAttrVariant(E, "dot", std::string(), true)), "1,5");
  EXPECT_EQ(VariantToString(ReadAttrVariant(E, "missing", 2.5, true)), "2,5");
  try {
    ReadAttrVariant(E, "missing", TAttrVariant());
    ADD_FAILURE();
  } catch (const EXmlVariantError& e) {
    EXPECT_STREQ(e.what(), "Variant is Empty !!!! ***");
  }
  try {
    // An absent element is handled like a missing attribute, so the null default is needed and
    // refused.
    ReadAttrVariant(pugi::xml_node(), "i", TVariantNull());
    ADD_FAILURE();
  } catch (const EXmlVariantError& e) {
    EXPECT_STREQ(e.what(), "Variant is Null !!!! ***");
  }
  // A present attribute wins over a null default.
  EXPECT_EQ(VariantToString(ReadAttrVariant(E, "c", TVariantNull())), "x");
}

}  // namespace
