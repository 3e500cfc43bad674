/*
 * Checks the fake transport itself, so that tests built on it can rely on its behaviour. One test
 * takes a single instance through writing, answering, configuring and failing to open, and the
 * other covers the lifetime of the factories. Instances are counted against a starting value, so
 * others still alive do not matter.
 */
#include "uCI_FakeTransport.h"

#include <gtest/gtest.h>

#include "comm/uCI_TransportRegistry.h"

using namespace tarvo::comm;
using namespace tarvo::comm::test;

namespace {

TEST(FakeTransport, PlaysTheFarEnd) {
  const int liveBefore = TFakeTransport::LiveCount();
  {
    TRef<TFakeTransport> t = MakeRef<TFakeTransport>("FAKE_X");
    EXPECT_EQ(TFakeTransport::LiveCount(), liveBefore + 1);
    EXPECT_EQ(t->GetProviderName(), "FAKE_X");

    // Writes reach the far end only while open.
    EXPECT_EQ(t->Write("lost"), 0);
    ASSERT_TRUE(t->Open());
    t->SetResponder([](TFakeTransport& far, const std::string& written) { far.Receive("re:" + written); });
    // The responder runs inside Write, so the answer is already buffered when Write returns and
    // Read needs no wait.
    EXPECT_EQ(t->Write("ping"), 4);
    EXPECT_EQ(t->TakeWritten(), "ping");
    EXPECT_EQ(t->TakeWritten(), "");
    std::string got;
    t->Read(got);
    EXPECT_EQ(got, "re:ping");

    // Settings are reported back; "reject" refuses the text.
    t->SetConfiguration("provider=FAKE_X;setting=fast");
    EXPECT_EQ(t->GetConfiguration(), "provider=FAKE_X;setting=fast");
    t->SetConfiguration("provider=FAKE_X;setting=slow;reject=1");
    EXPECT_EQ(t->GetConfiguration(), "provider=FAKE_X;setting=fast");

    // Failing opens are counted too.
    ASSERT_TRUE(t->Close(false));
    t->SetOpenResult(false);
    EXPECT_FALSE(t->Open());
    // One successful open plus the failed one; the write before opening adds none.
    EXPECT_EQ(t->OpenCount(), 2);
    EXPECT_EQ(t->CloseCount(), 1);
  }
  EXPECT_EQ(TFakeTransport::LiveCount(), liveBefore);
}

TEST(FakeTransport, ProvidersRegisterWhileAlive) {
  {
    TFakeTransportProviders fakes;
    TTransportRef a = CreateTransport("FAKE_A");
    TTransportRef b = CreateTransport("FAKE_B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetProviderName(), "FAKE_A");
    EXPECT_EQ(b->GetProviderName(), "FAKE_B");
  }
  EXPECT_FALSE(CreateTransport("FAKE_A"));
  EXPECT_FALSE(HasTransportFactory("FAKE_B"));
}

}  // namespace
