#include "foundation/uCodePage.h"

#include <gtest/gtest.h>

namespace {

struct TCase {
  const char* Utf8;
  const char* Cp1250;
  const char* Iso88592;
};

// Czech letters where the two code pages differ and where they agree.
const TCase kCases[] = {
    {"\xC5\xA1", "\x9A", "\xB9"},          // š
    {"\xC5\xBE", "\x9E", "\xBE"},          // ž
    {"\xC5\xA5", "\x9D", "\xBB"},          // ť
    {"\xC5\xA0", "\x8A", "\xA9"},          // Š
    {"\xC5\x99", "\xF8", "\xF8"},          // ř
    {"\xC5\xAF", "\xF9", "\xF9"},          // ů
    {"Tarvo 1", "Tarvo 1", "Tarvo 1"},
    {"", "", ""},
};

TEST(CodePage, RoundTripBothCodePages) {
  for (const TCase& c : kCases) {
    bool exact = false;
    EXPECT_EQ(Utf8ToCp1250(c.Utf8, &exact), c.Cp1250) << c.Utf8;
    EXPECT_TRUE(exact);
    EXPECT_EQ(Cp1250ToUtf8(c.Cp1250, &exact), c.Utf8);
    EXPECT_TRUE(exact);
    EXPECT_EQ(Utf8ToIso88592(c.Utf8, &exact), c.Iso88592);
    EXPECT_TRUE(exact);
    EXPECT_EQ(Iso88592ToUtf8(c.Iso88592, &exact), c.Utf8);
    EXPECT_TRUE(exact);
  }
  // A long text (beyond the first output buffer) with embedded zero bytes.
  std::string longUtf8, longCp;
  for (int i = 0; i < 5000; ++i) {
    longUtf8 += "\xC5\xBE" "a";
    longUtf8 += '\0';
    longCp += "\x9E" "a";
    longCp += '\0';
  }
  EXPECT_EQ(Utf8ToCp1250(longUtf8), longCp);
  EXPECT_EQ(Cp1250ToUtf8(longCp), longUtf8);
}

TEST(CodePage, BadInputBecomesOneQuestionMarkPerCharacter) {
  struct {
    std::string In;
    TCodePage Cp;
    bool ToUtf8;
    std::string Out;
  } cases[] = {
      {"a\xE2\x82\xAC" "b", TCodePage::Iso8859_2, false, "a?b"},      // € has no ISO-8859-2 byte
      {"a\xE2\x82\xAC" "b", TCodePage::Windows1250, false, "a\x80" "b"},
      {"x\xE4\xB8\xAD\xE6\x96\x87y", TCodePage::Windows1250, false, "x??y"},  // two CJK characters
      {"a\xFF" "b", TCodePage::Windows1250, false, "a?b"},              // not UTF-8 at all
      {"a\xE2\x82" "b", TCodePage::Windows1250, false, "a??b"},         // sequence cut short
      {"ab\xC5", TCodePage::Iso8859_2, false, "ab?"},                   // cut at the very end
      {"a\x81" "b", TCodePage::Windows1250, true, "a?b"},               // undefined windows-1250 byte
  };
  for (const auto& c : cases) {
    bool exact = true;
    const std::string out = c.ToUtf8 ? CodePageToUtf8(c.In, c.Cp, &exact) : Utf8ToCodePage(c.In, c.Cp, &exact);
    EXPECT_EQ(out, c.Out);
    const bool expectExact = c.Out.find('?') == std::string::npos;
    EXPECT_EQ(exact, expectExact) << c.Out;
  }
}

}  // namespace
