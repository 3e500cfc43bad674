// The connection limits: per address and in all, the longest-waiting connection giving
// way, busy ones kept, a new one refused when all are busy.
#include "web/http/uConnectionRegistry.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvo::web;

namespace {

// Admits a connection whose close function records its id.
struct TRecorder {
  TConnectionRegistry Registry{3, 5};
  std::vector<TConnectionRegistry::TId> Closed;
  bool Admit(TConnectionRegistry::TId id, const std::string& address, std::int64_t now) {
    auto a = Registry.Admit(id, address, now, [this, id] { Closed.push_back(id); });
    for (auto& close : a.Displaced) close();
    return a.Admitted;
  }
};

TEST(ConnectionRegistry, PerAddressTheLongestWaitingGoesFirst) {
  TRecorder r;
  EXPECT_TRUE(r.Admit(1, "a", 100));
  EXPECT_TRUE(r.Admit(2, "a", 50));   // waiting since earlier (an older keep-alive)
  EXPECT_TRUE(r.Admit(3, "a", 200));
  EXPECT_EQ(r.Registry.CountFor("a"), 3u);
  EXPECT_TRUE(r.Admit(4, "a", 300));
  EXPECT_EQ(r.Closed, (std::vector<TConnectionRegistry::TId>{2}));
  EXPECT_EQ(r.Registry.CountFor("a"), 3u);

  // Busy connections are kept: 1 and 3 are being answered, so 4 goes next.
  r.Registry.SetWaiting(1, false, 310);
  r.Registry.SetWaiting(3, false, 310);
  EXPECT_TRUE(r.Admit(5, "a", 400));
  EXPECT_EQ(r.Closed.back(), 4u);
  // All busy: the newcomer is refused and nothing is closed.
  r.Registry.SetWaiting(5, false, 410);
  EXPECT_FALSE(r.Admit(6, "a", 500));
  EXPECT_EQ(r.Closed.size(), 2u);
  EXPECT_EQ(r.Registry.CountFor("a"), 3u);
  // Waiting again (a keep-alive after its answer) counts from then.
  r.Registry.SetWaiting(3, true, 600);
  EXPECT_TRUE(r.Admit(7, "a", 700));
  EXPECT_EQ(r.Closed.back(), 3u);
}

TEST(ConnectionRegistry, TotalLimitAcrossAddressesAndRemoval) {
  TRecorder r;
  EXPECT_TRUE(r.Admit(1, "a", 10));
  EXPECT_TRUE(r.Admit(2, "b", 20));
  EXPECT_TRUE(r.Admit(3, "c", 30));
  EXPECT_TRUE(r.Admit(4, "d", 40));
  EXPECT_TRUE(r.Admit(5, "e", 50));
  EXPECT_EQ(r.Registry.Count(), 5u);
  EXPECT_TRUE(r.Admit(6, "f", 60));  // the oldest of all gives way
  EXPECT_EQ(r.Closed, (std::vector<TConnectionRegistry::TId>{1}));
  EXPECT_EQ(r.Registry.CountFor("a"), 0u);
  r.Registry.Remove(2);
  r.Registry.Remove(2);  // twice is harmless
  EXPECT_EQ(r.Registry.Count(), 4u);
  EXPECT_TRUE(r.Admit(7, "g", 70));
  EXPECT_EQ(r.Closed.size(), 1u);
  EXPECT_EQ(r.Registry.All().size(), 5u);
}

}  // namespace
