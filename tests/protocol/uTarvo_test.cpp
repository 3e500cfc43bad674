/*
 * Checks the pure conversions between the Tarvo protocol's text and byte forms and their C++
 * values; no link, stack or device takes part. Each test feeds literal text or bytes to a parser
 * and compares what lands in the output arguments, or builds bytes from values and compares them
 * one by one. Refused input is tested beside good input, because callers rely on the returned bool
 * and, in several cases, on what a failed call leaves in its output. The tests share no state and
 * can run in any order.
 */
#include "protocol/uTarvo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/uTestBytes.h"

namespace {

TEST(TarvoInfo, ParsesIdentificationText) {
  TTarvoInfo info;
  ASSERT_TRUE(ParseTarvoInfo("TARVO ETH 8/8; v0123.02.05; f97,66", info));
  EXPECT_EQ(info.InputCount, 8);
  EXPECT_EQ(info.OutputCount, 8);
  EXPECT_EQ(info.ConnectionText, "ETH");
  EXPECT_EQ(info.KorvelInfo.Name, "TARVO ETH 8/8");
  EXPECT_EQ(info.KorvelInfo.Formats, (std::set<int>{66, 97}));
  EXPECT_EQ(info.KorvelInfo.VersionText, "0123.02.05");
  EXPECT_EQ(info.KorvelInfo.Version1, "0123");
  EXPECT_EQ(info.KorvelInfo.Version2, "02");
  EXPECT_EQ(info.KorvelInfo.Version3, "05");
}

TEST(TarvoInfo, AcceptsFamilyNameOnlyAtStartInAnyCase) {
  struct Case {
    const char* text;
    bool ok;
    int in, out;
    const char* conn;
  };
  // A count of -1 means not read. The parser fills fields as it goes, so a failed call can leave
  // partial results: "8/x" stores 8 inputs and the connection, then fails on the outputs.
  const Case cases[] = {
      {"tarvo usb 4/2;v3.3.1;f97", true, 4, 2, "USB"},
      {"Merlavo RS 16/12 ;V1.2.3;F65", true, 16, 12, "RS"},
      {"XTARVO ETH 8/8; v1.2.3; f97", false, -1, -1, ""},
      {"Box; TARVO ETH 8/8; v1.2.3; f97", false, -1, -1, ""},
      {"TARVO ETH 8/8; v1.2.3", false, -1, -1, ""},      // two items only
      {"TARVO ETH 8/x; v1.2.3; f97", false, 8, -1, "ETH"},  // counts not complete
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TTarvoInfo info;
    EXPECT_EQ(ParseTarvoInfo(c.text, info), c.ok);
    EXPECT_EQ(info.InputCount, c.in);
    EXPECT_EQ(info.OutputCount, c.out);
    EXPECT_EQ(info.ConnectionText, c.conn);
  }
}

TEST(TarvoInfo, NoCountTokenFailsButFormatsAndVersionAreRead) {
  TTarvoInfo info;
  // Without a count token the result is false, but the later items are still parsed, so callers
  // can use version and formats after a failure.
  EXPECT_FALSE(ParseTarvoInfo("TARVO ETH; v3.04.1; f66", info));
  EXPECT_EQ(info.ConnectionText, "ETH");
  EXPECT_EQ(info.KorvelInfo.Formats, (std::set<int>{66}));
  EXPECT_EQ(info.KorvelInfo.Version2, "04");
}

TEST(KorvelInfo, ItemsVersionsAndOthers) {
  TKorvelInfo info;
  std::vector<std::string> other;
  // Spaces around items and the empty item after the last semicolon are harmless. "x1" is neither
  // version nor formats, so it goes to the other list; 678 is cut to 67 because the second number
  // keeps two digits.
  EXPECT_TRUE(ParseKorvelInfo(" Dev ;x1; v12345.678.9 ; F65 97 ;", info, &other));
  EXPECT_EQ(info.Name, "Dev");
  EXPECT_EQ(other, std::vector<std::string>{"x1"});
  EXPECT_EQ(info.Version1, "1234");  // at most 4 digits
  EXPECT_EQ(info.Version2, "67");
  EXPECT_EQ(info.Version3, "9");
  EXPECT_EQ(info.Formats, (std::set<int>{65, 97}));

  // Last item of a kind decides; a version with a missing number fails.
  EXPECT_FALSE(ParseKorvelInfo("Dev;v1.2.3;f97;v4.5", info));
  EXPECT_FALSE(ParseKorvelInfo("Dev;v1.2.3;x", info));  // no formats item
  EXPECT_FALSE(ParseVersionItem("1.2.3", info));
  EXPECT_TRUE(ParseVersionItem("v1.2.3.4.5.6.7", info));
  EXPECT_EQ(info.VersionText, "1.2.3.4.5.");  // first 10 characters
  // The set starts with 65 to show that a bare "f" succeeds and empties it, whereas a blank item
  // is refused.
  std::set<int> f{65};
  EXPECT_FALSE(ParseFormatsItem("  ", f));
  EXPECT_TRUE(ParseFormatsItem("f", f));
  EXPECT_TRUE(f.empty());
}

TEST(IOBits, BitOrderAndLengths) {
  TTarvoIOArray s(16);
  // The last byte holds elements 0 to 7, lowest bit first, and earlier bytes hold higher elements.
  // So 0x80 at the end sets element 7 and the leading 0x01 sets element 8.
  ASSERT_TRUE(BitsToIOArray(B({0x01, 0x80}), s));
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(s[k], k == 7 || k == 8) << k;

  TTarvoIOArray ten(10);
  ten[8] = ten[9] = true;
  ten[0] = true;
  EXPECT_EQ(IOArrayToBits(ten), B({0x03, 0x01}));
  EXPECT_EQ(IOArrayToBits({}), "");

  TTarvoIOArray keep(9, true);
  EXPECT_FALSE(BitsToIOArray(B({0x00}), keep));  // too few bits: untouched
  EXPECT_EQ(keep, TTarvoIOArray(9, true));

  // Lengths on both sides of a byte border show that a partly used leading byte survives the round
  // trip.
  for (int n : {1, 7, 8, 9, 23, 64}) {
    TTarvoIOArray a(static_cast<std::size_t>(n));
    for (int k = 0; k < n; k += 3) a[static_cast<std::size_t>(k)] = true;
    TTarvoIOArray back(static_cast<std::size_t>(n));
    ASSERT_TRUE(BitsToIOArray(IOArrayToBits(a), back));
    EXPECT_EQ(back, a) << n;
  }
}

TEST(IOBits, ParseIOBitsSizing) {
  TTarvoIOArray s;
  // With -1 and an empty array the data decides the size: two bytes give 16 elements.
  EXPECT_TRUE(ParseIOBits(B({0x80, 0x01}), s, -1));
  EXPECT_EQ(s.size(), 16u);
  EXPECT_TRUE(s[0]);
  EXPECT_TRUE(s[15]);

  // With -1 an array that already has a size keeps it; the five upper bits of 0x05 are ignored.
  TTarvoIOArray three(3);
  EXPECT_TRUE(ParseIOBits(B({0x05}), three, -1));
  EXPECT_EQ(three, (TTarvoIOArray{true, false, true}));

  TTarvoIOArray more;
  EXPECT_TRUE(ParseIOBits(B({0xFF}), more, 12));  // only 8 filled, rest stays false
  EXPECT_EQ(more, (TTarvoIOArray{true, true, true, true, true, true, true, true, false, false, false, false}));

  TTarvoIOArray none;
  EXPECT_FALSE(ParseIOBits("", none, 4));
  EXPECT_FALSE(ParseIOBits(B({1}), none, 0));
}

TEST(Counters, SelectorsValuesAndModes) {
  // The low seven bits carry the number and the top bit the state, so a top bit already in the
  // number is dropped: 0x85 with false gives 0x05.
  EXPECT_EQ(IOStateByte(3, true), 0x83);
  EXPECT_EQ(IOStateByte(0x85, false), 0x05);
  // Six bits remain for the counter number: 0x41 becomes 1, and the flag adds 0x80.
  EXPECT_EQ(CounterSelector(true, 0x41), 0x81);
  EXPECT_EQ(CounterSelector(false, 60), 60);

  TTarvoCounterValue v;
  // The first byte is the width in bits, then the values follow, high byte first. 0x20 means 4
  // bytes each, so counter 2 starts at offset 1 + 4 = 5 and counter 3 would lie past the end.
  const std::string data = B({0x20, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78});
  ASSERT_TRUE(ParseCounterValue(data, 2, v));
  EXPECT_EQ(v.Bits, 0x20);
  EXPECT_EQ(v.Value, 0x12345678u);
  EXPECT_FALSE(ParseCounterValue(data, 3, v));
  EXPECT_FALSE(ParseCounterValue(data, 0, v));
  EXPECT_FALSE(ParseCounterValue(B({0x00, 1, 2}), 1, v));
  EXPECT_FALSE(ParseCounterValue("", 1, v));
  ASSERT_TRUE(ParseCounterValue(B({12, 0x01, 0x02, 0x03, 0x04}), 2, v));  // 12 bits -> 2 bytes
  EXPECT_EQ(v.Value, 0x0304u);

  EXPECT_EQ(CounterWriteData(0x45, 0xBEEF), B({0x05, 0xBE, 0xEF}));
  std::uint8_t mode = 0;
  // An entry holds the counter number in its low six bits and the mode in the upper two. Both 0xC2
  // and 0x42 name counter 2; the first one wins.
  EXPECT_TRUE(FindCounterMode(B({0x01, 0xC2, 0x42}), 2, mode));
  EXPECT_EQ(mode, 0xC0);
  EXPECT_FALSE(FindCounterMode(B({0x01}), 2, mode));
  // The number is cut to six bits and the mode is added, not or-ed: 0x02 + 0x80 = 0x82.
  EXPECT_EQ(CounterModeByte(0x42, 0x80), 0x82);
  EXPECT_EQ(CounterModeByte(0x3F, 0xC1), 0x00);  // wraps modulo 256
}

TEST(Values, TemperatureNamesOutputModes) {
  double t = 0;
  // The last two bytes are signed tenths of a degree: 0xFF38 is -200, hence -20.0. The first byte
  // has no effect on the value.
  EXPECT_TRUE(ParseTemperature(B({0x00, 0xFF, 0x38}), t));
  EXPECT_DOUBLE_EQ(t, -20.0);
  EXPECT_TRUE(ParseTemperature(B({0x07, 0x00, 0xFA}), t));
  EXPECT_DOUBLE_EQ(t, 25.0);
  EXPECT_FALSE(ParseTemperature(B({0x00, 0xFA}), t));

  std::string name;
  // A name field is exactly 21 bytes, here 4 + 17; the zero padding is removed.
  EXPECT_TRUE(ParseName(std::string("Hall") + std::string(17, '\0'), name));
  EXPECT_EQ(name, "Hall");
  EXPECT_FALSE(ParseName(std::string("Hall") + std::string(16, '\0'), name));
  EXPECT_EQ(NameData(3, "2Hall"), B({3}) + "2Hall" + std::string(16, '\0'));
  EXPECT_EQ(NameData(1, std::string(30, 'x')), B({1}) + std::string(21, 'x'));

  bool a = false, b = false;
  std::uint8_t value = 0;
  // The second flag is stored inverted: 2 reads as both true, 1 as both false, and a written 3
  // means a without b.
  EXPECT_TRUE(ParseOutputMode(B({0x02, 0x09}), a, b, value));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(value, 9);
  EXPECT_TRUE(ParseOutputMode(B({0x01, 0x00}), a, b, value));
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(ParseOutputMode(B({0x01}), a, b, value));
  EXPECT_EQ(OutputModeData(4, false, 7, true), B({4, 0, 7}));
  EXPECT_EQ(OutputModeData(4, true, 7, true), B({4, 2, 7}));
  EXPECT_EQ(OutputModeData(4, true, 7, false), B({4, 3, 7}));

  EXPECT_EQ(NumbersToBytes({1, 256 + 2, -1}), B({1, 2, 0xFF}));
}

TEST(Values, ThermostatBytesBothWays) {
  TTarvoThermostat t;
  t.Output = 3;
  t.Bit7 = true;
  t.Bit5Clear = false;
  t.Low4 = 1;
  t.Limit1 = 1250;
  t.Limit2 = -550;
  t.Value6 = 4;
  t.Enabled7 = true;
  t.Even7 = true;
  // 0xA1 is Bit7 (0x80), the bit that stays set while Bit5Clear is false (0x20) and Low4 = 1. The
  // limits are signed 16-bit values, high byte first: 1250 is 0x04E2 and -550 is 0xFDDA.
  EXPECT_EQ(ThermostatData(t), B({3, 0xA1, 0x04, 0xE2, 0xFD, 0xDA, 4, 2}));

  TTarvoThermostat back;
  ASSERT_TRUE(ParseThermostat(ThermostatData(t), back));
  EXPECT_EQ(back, t);

  // 0x5F has bits 6 and 4 set and bit 5 clear, which makes Bit5Clear true. A last byte of 1 is
  // enabled but odd.
  ASSERT_TRUE(ParseThermostat(B({1, 0x5F, 0, 0, 0, 0, 0, 1}), back));
  EXPECT_FALSE(back.Bit7);
  EXPECT_TRUE(back.Bit6);
  EXPECT_TRUE(back.Bit4);
  EXPECT_TRUE(back.Bit5Clear);
  EXPECT_EQ(back.Low4, 0x0F);
  EXPECT_TRUE(back.Enabled7);
  EXPECT_FALSE(back.Even7);
  EXPECT_FALSE(ParseThermostat(B({1, 2, 3, 4, 5, 6, 7}), back));
}

}  // namespace
