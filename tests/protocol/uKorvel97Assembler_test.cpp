#include "protocol/uKorvel97Assembler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/uKorvel97.h"

namespace {

// The assembly rule written the plain way (whole-buffer rescans and copies): the
// reference the incremental assembler must agree with.
struct TReference {
  std::string Buffer;
  std::vector<std::string> Valid;
  std::size_t Bad = 0;

  void Deliver(const std::string& bytes) {
    Buffer += bytes;
    if (Buffer.size() > 131072) Buffer.erase(0, Buffer.size() - 86016);
    for (;;) {
      std::string candidate = ExtractPacket97(Buffer, false);
      if (candidate.empty() && !Buffer.empty()) {
        for (std::size_t hit = Buffer.find("*a", 1); hit != std::string::npos; hit = Buffer.find("*a", hit + 1)) {
          std::string rest = Buffer.substr(hit);
          candidate = ExtractPacket97(rest, false);
          if (!candidate.empty()) {
            Buffer.erase(0, hit);
            break;
          }
        }
      }
      if (candidate.empty()) return;
      if (CheckPacket97(candidate) != 0) {
        ++Bad;
        const std::size_t star = candidate.find('*', 1);
        Buffer.erase(0, star == std::string::npos ? candidate.size() : star);
        continue;
      }
      Valid.push_back(candidate);
      Buffer.erase(0, candidate.size());
    }
  }
};

// The same loop over the incremental assembler, as the stack runs it.
struct TSubject {
  TKorvel97Assembler A;
  std::vector<std::string> Valid;
  std::size_t Bad = 0;

  void Deliver(const std::string& bytes) {
    A.Append(bytes);
    A.Limit(131072, 86016);
    std::size_t offset = 0, size = 0;
    while (A.FindCandidate(offset, size)) {
      A.Drop(offset);
      const std::uint16_t code = A.Check(0, size);
      EXPECT_EQ(code, CheckPacket97(A.View(0, size)));
      if (code != 0) {
        ++Bad;
        A.Drop(A.BadCandidateSkip(size));
        continue;
      }
      Valid.emplace_back(A.View(0, size));
      A.Drop(size);
    }
  }
};

std::string RandomStream(std::mt19937& rng, std::size_t approxSize, int garbagePercent) {
  std::string s;
  while (s.size() < approxSize) {
    const unsigned kind = rng() % 100;
    if (kind < static_cast<unsigned>(garbagePercent)) {
      // Garbage rich in packet starts, short length fields and CRs.
      for (unsigned n = rng() % 12; n > 0; --n) {
        const unsigned r = rng() % 8;
        s.push_back(r == 0 ? '*' : r == 1 ? 'a' : r == 2 ? '\0' : r == 3 ? '\r' : static_cast<char>(rng()));
      }
    } else {
      std::string data(rng() % 24, '\0');
      for (char& c : data) c = static_cast<char>(rng() % 3 == 0 ? '*' : rng());
      std::string p = BuildPacket97(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                    static_cast<std::uint8_t>(rng()), data);
      if (rng() % 10 == 0) p[rng() % p.size()] ^= static_cast<char>(1 + rng() % 255);  // damaged
      if (rng() % 15 == 0) p.resize(rng() % p.size());                                // cut short
      s += p;
    }
  }
  return s;
}

TEST(Korvel97Assembler, AgreesWithPlainRuleOnRandomStreamsAndSplits) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const std::string stream = RandomStream(rng, 4000, round % 3 == 0 ? 60 : 30);
    TReference ref;
    TSubject sub;
    for (std::size_t pos = 0; pos < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % (round % 2 ? 3 : 200));
      ref.Deliver(stream.substr(pos, n));
      sub.Deliver(stream.substr(pos, n));
      pos += n;
    }
    ASSERT_EQ(sub.Valid, ref.Valid) << "round " << round;
    ASSERT_EQ(sub.Bad, ref.Bad);
    ASSERT_EQ(std::string(sub.A.View()), ref.Buffer);
    ASSERT_FALSE(ref.Valid.empty());
  }
}

TEST(Korvel97Assembler, SkipsStalledStartForLaterCompletePacket) {
  const std::string good = BuildPacket97(0x31, 1, 0, "ok");
  TSubject sub;
  // A start whose length promises 65535 bytes does not hold up the packet behind it.
  sub.Deliver(std::string("*a\xFF\xFF") + "junk" + good);
  ASSERT_EQ(sub.Valid, std::vector<std::string>{good});
  EXPECT_TRUE(sub.A.Empty());
}

TEST(Korvel97Assembler, WaitsForSplitPacketAndKeepsIncompleteTail) {
  const std::string good = BuildPacket97(0x31, 2, 0, "abc");
  TSubject sub;
  sub.Deliver(good.substr(0, 1));
  sub.Deliver(good.substr(1, 4));
  EXPECT_TRUE(sub.Valid.empty());
  EXPECT_EQ(sub.A.Size(), 5u);
  sub.Deliver(good.substr(5) + good.substr(0, 3));
  EXPECT_EQ(sub.Valid, std::vector<std::string>{good});
  EXPECT_EQ(std::string(sub.A.View()), good.substr(0, 3));
}

TEST(Korvel97Assembler, LimitKeepsNewestBytes) {
  TKorvel97Assembler a;
  std::string big(131072, 'x');
  a.Append(big);
  EXPECT_FALSE(a.Limit(131072, 86016));
  a.Append("yz");
  EXPECT_TRUE(a.Limit(131072, 86016));
  EXPECT_EQ(a.Size(), 86016u);
  EXPECT_EQ(a.View().substr(a.Size() - 2), "yz");
  // A packet right after the cut is still found and checks correctly.
  const std::string good = BuildPacket97(1, 2, 3, std::string(100, '*'));
  a.Append(good);
  std::size_t offset = 0, size = 0;
  ASSERT_TRUE(a.FindCandidate(offset, size));
  EXPECT_EQ(offset, 86016u);
  EXPECT_EQ(a.Check(offset, size), 0);
}

TEST(Korvel97Assembler, LengthBelowFiveNeverPasses) {
  TSubject sub;
  // LEN 4: 8 bytes whose checksum and CR agree; LEN 0..3: shorter still.
  std::string eight = std::string("*a") + '\0' + '\x04' + '\x31' + '\x01';
  eight += static_cast<char>(Checksum97(eight));
  eight += '\r';
  ASSERT_EQ(eight.size(), 8u);
  sub.Deliver(eight + std::string("*a\0\0", 4) + std::string("*a\0\x03", 4) + "tail");
  EXPECT_TRUE(sub.Valid.empty());
  EXPECT_GE(sub.Bad, 3u);
}

TEST(Korvel97Assembler, GarbageBurstStaysBoundedAndResyncs) {
  std::mt19937 rng(7);
  TSubject sub;
  for (int i = 0; i < 4; ++i) {
    std::string burst(65536, '\0');
    for (char& c : burst) c = static_cast<char>(rng() % 4 == 0 ? '*' : rng() % 4 == 0 ? 'a' : rng());
    sub.Deliver(burst);
    EXPECT_LE(sub.A.Size(), 131072u);
  }
  const std::string good = BuildPacket97(0x31, 9, 0, "after");
  // Garbage may end inside a start whose length covers the good packet: deliver enough
  // of them for the stream to recover, as a real link would.
  for (int i = 0; i < 200 && (sub.Valid.empty() || sub.Valid.back() != good); ++i) sub.Deliver(good);
  ASSERT_FALSE(sub.Valid.empty());
  EXPECT_EQ(sub.Valid.back(), good);
}

}  // namespace
