#include "protocol/uKorvel97.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/uTestBytes.h"

namespace {

struct BuildCase {
  std::uint8_t adr, sig, inst;
  const char* data;
  const char* packet;
};

const BuildCase kBuildCases[] = {
    {0x31, 0x01, 0xF3, "", "2A 61 00 05 31 01 F3 4A 0D"},
    {0xFE, 0x02, 0x20, "81", "2A 61 00 06 FE 02 20 81 CD 0D"},
    {0x31, 0x05, 0x00, "01 02", "2A 61 00 07 31 05 00 01 02 34 0D"},
    // Data may hold '*' and CR unescaped.
    {0x01, 0x00, 0x10, "2A 0D 2A 61", "2A 61 00 09 01 00 10 2A 0D 2A 61 98 0D"},
};

TEST(Korvel97, BuildsAndChecksKnownPacketsByteForByte) {
  for (const auto& c : kBuildCases) {
    SCOPED_TRACE(c.packet);
    const std::string built = BuildPacket97(c.adr, c.sig, c.inst, HexBytes(c.data));
    EXPECT_EQ(ToHex(built), c.packet);
    EXPECT_EQ(CheckPacket97(built), 0);

    const TKorvelFormat97 p = ParsePacket97(built);
    EXPECT_EQ(p.Prefix, '*');
    EXPECT_EQ(p.Format, 'a');
    EXPECT_EQ(p.Len, HexBytes(c.data).size() + 5);
    EXPECT_EQ(p.Adr, c.adr);
    EXPECT_EQ(p.Sig, c.sig);
    EXPECT_EQ(p.Inst, c.inst);
    EXPECT_EQ(p.Data, HexBytes(c.data));
    EXPECT_EQ(p.Sum, static_cast<std::uint8_t>(built[built.size() - 2]));
    EXPECT_EQ(p.Cr, 0x0D);
  }
}

TEST(Korvel97, ChecksumIsInvertedLowByteOfSum) {
  EXPECT_EQ(Checksum97(""), 0xFF);
  EXPECT_EQ(Checksum97(HexBytes("2A 61 00 05 31 01 F3")), 0x4A);
  EXPECT_EQ(Checksum97(std::string(256, '\x01')), 0xFF);  // sum wraps to 0
  EXPECT_EQ(Checksum97(HexBytes("FF 02")), 0xFE);
}

struct CheckCase {
  const char* packet;
  std::uint16_t code;
};

const CheckCase kCheckCases[] = {
    {"", 1},
    {"2A 61 00 05 31 01 F3", 1},                     // 7 bytes
    {"2B 61 00 05 31 01 F3 4A 0D", 2},               // wrong prefix
    {"2A 62 00 05 31 01 F3 4A 0D", 3},               // wrong format
    {"2A 61 00 06 31 01 F3 4A 0D", 4},               // LEN promises one byte more
    {"2A 61 00 05 31 01 F3 4A 0D 00", 4},            // one byte too many
    {"2A 61 00 04 31 01 68 0D", 4},                  // LEN below 5, sum and CR agree
    {"2A 61 00 07 31 05 00 01 03 34 0D", 5},         // one data byte changed
    {"2A 61 00 05 31 01 F3 4A 0A", 6},               // LF instead of CR
    {"2B 62 00 09 31 01 F3 4A 0A", 2},               // first failing test wins
    {"2A 61 00 05 31 01 F3 4B 0A", 5},
    {"2A 61 00 05 31 01 F3 4A 0D", 0},
};

TEST(Korvel97, CheckReportsFirstFailingTest) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.packet);
    EXPECT_EQ(CheckPacket97(HexBytes(c.packet)), c.code);
  }
}

TEST(Korvel97, ParseNineBytePacketHasEmptyData) {
  const TKorvelFormat97 p = ParsePacket97(HexBytes("2A 61 00 05 31 01 F3 4A 0D"));
  EXPECT_TRUE(p.Data.empty());
  EXPECT_EQ(p.Sum, 0x4A);
  EXPECT_EQ(p.Cr, 0x0D);
}

TEST(Korvel97, ParseRejectsShortPacketsAndToleratesTruncatedOnes) {
  try {
    ParsePacket97(HexBytes("2A 61 00 05 31 01 F3 4A"));
    FAIL() << "no error";
  } catch (const EKorvel97Error& e) {
    EXPECT_STREQ(e.what(), "Incorrect PACKET (Korvel format 97)!");
  }
  // LEN promises 10 data bytes, only 2 are there: data is cut, SUM/CR read as 0.
  const TKorvelFormat97 t = ParsePacket97(HexBytes("2A 61 00 0F 31 05 00 01 02"));
  EXPECT_EQ(t.Len, 15);
  EXPECT_EQ(t.Data, HexBytes("01 02"));
  EXPECT_EQ(t.Sum, 0);
  EXPECT_EQ(t.Cr, 0);
  // LEN below 5: no data, SUM and CR read at LEN + 2 / LEN + 3.
  const TKorvelFormat97 z = ParsePacket97(HexBytes("2A 61 00 01 31 05 00 01 02"));
  EXPECT_TRUE(z.Data.empty());
  EXPECT_EQ(z.Sum, 0x01);
  EXPECT_EQ(z.Cr, 0x31);
}

TEST(Korvel97, ExtractWaitsForCompletePacketAtStart) {
  const std::string packet = HexBytes("2A 61 00 07 31 05 00 01 02 34 0D");
  std::string buffer = packet.substr(0, 6);
  EXPECT_EQ(ExtractPacket97(buffer, true), "");
  EXPECT_EQ(buffer, packet.substr(0, 6));

  buffer += packet.substr(6) + "xyz";
  EXPECT_EQ(ExtractPacket97(buffer, false), packet);
  EXPECT_EQ(buffer, packet + "xyz");
  EXPECT_EQ(ExtractPacket97(buffer, true), packet);
  EXPECT_EQ(buffer, "xyz");
}

TEST(Korvel97, ExtractNeedsPacketStartAtVeryFront) {
  const std::string packet = HexBytes("2A 61 00 05 31 01 F3 4A 0D");
  for (std::string buffer : {std::string("x") + packet, std::string("*") + packet, std::string("*a\x00"),
                             std::string(), std::string("a*") + packet}) {
    const std::string before = buffer;
    EXPECT_EQ(ExtractPacket97(buffer, true), "");
    EXPECT_EQ(buffer, before);
  }
  // Extraction does not check: a bad checksum still comes out.
  std::string bad = HexBytes("2A 61 00 05 31 01 F3 00 0D");
  EXPECT_EQ(ExtractPacket97(bad, true).size(), 9u);
  // LEN 0 gives a 4-byte "packet" that the check then refuses.
  std::string zero = HexBytes("2A 61 00 00 31");
  EXPECT_EQ(ExtractPacket97(zero, true), HexBytes("2A 61 00 00"));
  EXPECT_EQ(zero, HexBytes("31"));
  EXPECT_EQ(CheckPacket97(HexBytes("2A 61 00 00")), 1);
}

TEST(Korvel97, PacketSizeReadsLengthField) {
  EXPECT_EQ(PacketSize97(HexBytes("2A 61 FF FF")), 65539u);
  EXPECT_EQ(PacketSize97(HexBytes("2A 61 00")), 0u);
  EXPECT_EQ(PacketSize97(HexBytes("2A 62 00 05")), 0u);
}

TEST(Korvel97, LimitsOfDataSize) {
  const std::string longest = BuildPacket97(1, 2, 3, std::string(Korvel97MaxDataSize, '\xAA'));
  ASSERT_EQ(longest.size(), Korvel97MaxPacketSize);
  EXPECT_EQ(ToHex(longest.substr(0, 4)), "2A 61 FF FF");
  EXPECT_EQ(CheckPacket97(longest), 0);
  EXPECT_EQ(ParsePacket97(longest).Data.size(), Korvel97MaxDataSize);
  // One byte more cannot be framed: no packet rather than a wrapped length.
  EXPECT_EQ(BuildPacket97(1, 2, 3, std::string(Korvel97MaxDataSize + 1, '\xAA')), "");
}

TEST(Korvel97, StrBinCodec) {
  EXPECT_EQ(ToHex(WordToStrBin(0x1234)), "12 34");
  EXPECT_EQ(ToHex(WordToStrBinEx(0x1234, false)), "34 12");
  EXPECT_EQ(StrBinToWord(HexBytes("FF FE")), -2);
  EXPECT_EQ(StrBinToWord(HexBytes("7F FF")), 32767);
  EXPECT_EQ(StrBinToWordEx(HexBytes("FE FF"), false), -2);
  EXPECT_EQ(StrBinToWordEx(WordToStrBinEx(0xBEEF, false), false), static_cast<std::int16_t>(0xBEEF));
  for (const std::string& s : {std::string("\x01"), std::string(), std::string("abc")}) {
    try {
      StrBinToWord(s);
      FAIL() << "no error for length " << s.size();
    } catch (const EKorvel97Error& e) {
      EXPECT_STREQ(e.what(), "StrBin must be 2 chars length");
    }
    EXPECT_THROW(StrBinToWordEx(s, false), EKorvel97Error);
  }
}

TEST(Korvel97, RandomBytesNeverCrashAndRoundTrip) {
  std::mt19937 rng(97);
  for (int i = 0; i < 2000; ++i) {
    std::string data(rng() % 40, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const auto adr = static_cast<std::uint8_t>(rng()), sig = static_cast<std::uint8_t>(rng()),
               inst = static_cast<std::uint8_t>(rng());
    const std::string packet = BuildPacket97(adr, sig, inst, data);
    ASSERT_EQ(CheckPacket97(packet), 0);
    const TKorvelFormat97 p = ParsePacket97(packet);
    ASSERT_EQ(p.Data, data);
    ASSERT_EQ(BuildPacket97(p.Adr, p.Sig, p.Inst, p.Data), packet);

    // Random garbage of any length: no crash, extraction stays within the buffer.
    std::string garbage(rng() % 20, '\0');
    for (char& c : garbage) c = static_cast<char>(rng() % 4 == 0 ? '*' : rng() % 3 == 0 ? 'a' : rng());
    (void)CheckPacket97(garbage);
    if (garbage.size() >= 9) (void)ParsePacket97(garbage);
    std::string buf = garbage;
    const std::string got = ExtractPacket97(buf, true);
    ASSERT_LE(got.size() + buf.size(), garbage.size());
    ASSERT_EQ(got + buf, garbage);
  }
}

}  // namespace
