// The documents through the request handler against a simulated module, when the
// module misbehaves: they answer at once from the last picture while a silent module's
// configuration is read again, and they never show values as current that were not
// read since the last (re)connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "tests/core/CoreSimModule.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestWait.h"
#include "uWebTestSupport.h"
#include "web/uWebHandler.h"

using namespace tarvo::web;
using Clock = std::chrono::steady_clock;

namespace {

// A module with inputs 2 and 4 and output 1 on, and the core polling it over TCP.
class WebDocuments : public ::testing::Test {
 protected:
  explicit WebDocuments(int timeoutMs = 1000) : Sim(Model(), OwnLoopback(120)) {
    Sim.Module.SetInput(2, true);
    Sim.Module.SetInput(4, true);
    Sim.Module.Modify([](TSimModel& m) { m.Outputs.at(0) = true; });
    tarvo::core::TTarvoManager& m = *Core.TarvoManager();
    m.Tarvo->SetTimeout(timeoutMs);
    m.SetConnectionString(Sim.ConnectionString());
    m.Tarvo->SetAddress(0x31);
    Context.Core = &Core;
  }
  static TSimModelConfig Model() {
    TSimModelConfig c = SimModel("RS", 6, 3);
    c.UserName = "Hall";
    return c;
  }
  bool Connect() {
    tarvo::core::TTarvoManager& m = *Core.TarvoManager();
    TWriteGuard<tarvo::core::TTarvoManager> g(m);
    return m.Connect();
  }
  int Status(const char* path) { return HandleWebRequest(Context, Req("GET", path)).Status; }
  bool WaitDocuments(int timeoutMs = 20000) {
    return WaitUntil([&] { return Status("/fresh.xml") == 200 && Status("/settings.xml") == 200; }, timeoutMs);
  }
  void Silent(bool on) {
    Sim.Module.ModifyFaults([on](TSimFaults& f) { f.Silent.Remaining = on ? SimFaultAlways : 0; });
  }

  TCoreSimModule Sim;
  tarvo::core::TTarvoFX Core;
  TWebContext Context;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

TEST_F(WebDocuments, AnswerAtOnceWhileASilentModuleIsReadAgain) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitDocuments());
  // A settings save the silent module cannot take: the configuration is given up and
  // the poll thread reads it again and again, each try waiting out the time-outs.
  Silent(true);
  std::thread save([&] {
    HandleWebRequest(Context, Req("POST", "/save.xml", "", "<root><set box=\"8\" str1=\"Hall\" str2=\"c\"/></root>"));
  });
  std::vector<double> ms;
  int ok = 0, refused = 0;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    for (const char* path : {"/fresh.xml", "/iss.xml", "/settings.xml"}) {
      const auto t0 = Clock::now();
      const int status = Status(path);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      (status == 200 ? ok : refused)++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  save.join();
  const double p99 = Percentile(ms, 0.99), worst = Percentile(ms, 1.0);
  std::printf("documents during a silent re-read: %zu answers (%d with 200, %d with 400: the settings), p99 %.3f ms, max %.3f ms\n",
              ms.size(), ok, refused, p99, worst);
  EXPECT_LE(p99, 50.0);
  EXPECT_LE(worst, 250.0);
  // The configuration is being read again: no settings, and the last values, none of
  // them current.
  EXPECT_EQ(Status("/settings.xml"), 400);
  const TWebResponse fresh = HandleWebRequest(Context, Req("GET", "/fresh.xml"));
  EXPECT_EQ(fresh.Status, 200);
  EXPECT_NE(fresh.Body.find("sts=\"1\""), std::string::npos) << fresh.Body;
  EXPECT_EQ(fresh.Body.find("sts=\"0\""), std::string::npos) << fresh.Body;
  Silent(false);
  EXPECT_TRUE(WaitDocuments());
}

// Right after a reconnection the configuration is read again, and the live values
// follow a moment later: in between, no value may be shown as current that was not
// read on this connection (an input that is on must never read val="0" sts="0").
TEST_F(WebDocuments, NoUnreadValueIsCurrentAfterAHangUp) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitDocuments());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, wrong{0};
  std::string example;
  std::thread reader([&] {
    const std::regex on(R"re(<(din|dout) id="(\d+)" [^>]*sts="0" val="0")re");
    while (!stop) {
      TWebResponse r = HandleWebRequest(Context, Req("GET", "/fresh.xml"));
      ++reads;
      for (std::sregex_iterator m(r.Body.begin(), r.Body.end(), on), end; m != end; ++m) {
        const std::string kind = (*m)[1], id = (*m)[2];
        if ((kind == "din" && (id == "2" || id == "4")) || (kind == "dout" && id == "1")) {
          if (wrong++ == 0) example = r.Body;
        }
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Sim.Module.DropConnections();
    ASSERT_TRUE(WaitUntil([&] { return !Core.TarvoManager()->IsConnected(); }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return Status("/fresh.xml") == 400; }, 10000));
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitDocuments());
  }
  stop = true;
  reader.join();
  std::printf("%d status documents read over five hang-ups\n", reads.load());
  EXPECT_EQ(wrong.load(), 0) << example;
}

}  // namespace
