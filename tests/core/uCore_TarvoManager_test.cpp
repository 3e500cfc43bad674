// The device manager's connect/disconnect states and the core's device operations,
// against the simulated module over TCP.

#include "core/uCore_TarvoManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "CorePoll.h"
#include "tests/comm/uTestTcpServer.h"
#include "CoreSimModule.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::core;
using tarvo::comm::ICommunicationInterface;

namespace {

TSimModelConfig Config(int inputs = 4, int outputs = 4) { return SimModel("RS", inputs, outputs); }

TEST(TarvoManager, StatesWithoutAModule) {
  TTarvoManager m;
  EXPECT_FALSE(m.IsConnected());
  EXPECT_EQ(m.Tarvo->GetAddress(), 254);
  ASSERT_TRUE(m.Tarvo->GetStack());
  EXPECT_EQ(m.GetConnectionString(), "");

  m.SetConnectionString("provider=NOSUCH;host=127.0.0.1");
  EXPECT_FALSE(m.Connect());
  EXPECT_FALSE(m.IsConnected());
  EXPECT_FALSE(m.Tarvo->GetStack()->GetCommunicationInterface());

  // Nothing listens there: the link is made but does not open.
  m.SetConnectionString("provider=TCP_CLIENT;host=127.0.0.91;port=1;ConnectionTimeout=500");
  EXPECT_FALSE(m.Connect());
  EXPECT_FALSE(m.IsConnected());
  EXPECT_TRUE(m.GetCommunicationInterface());  // kept until the next Disconnect
  m.Disconnect();
  EXPECT_FALSE(m.GetCommunicationInterface());
}

TEST(TarvoManager, ConnectsAndDisconnects) {
  TCoreSimModule sim(Config(), "127.0.0.92");
  TTarvoManager m;
  m.SetConnectionString(sim.ConnectionString());
  m.BeginWrite();
  m.Tarvo->SetAddress(0x31);
  ASSERT_TRUE(m.Connect());
  EXPECT_TRUE(m.IsConnected());
  EXPECT_TRUE(m.Tarvo->ReadInfo());
  m.EndWrite();
  EXPECT_EQ(m.Tarvo->InputCount(), 4);
  m.SetConnectionString(sim.ConnectionString());  // changing the string disconnects
  EXPECT_FALSE(m.IsConnected());
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.Connect());  // connecting again passes through disconnected
  EXPECT_TRUE(m.IsConnected());
  m.Disconnect();
  EXPECT_FALSE(m.IsConnected());
}

// Collects what the links send (the process-wide data spy).
struct TSpy {
  std::mutex Mutex;
  std::string Sent;
  static TSpy& Instance() {
    static TSpy s;
    return s;
  }
};

TEST(TarvoEx, TextIdentityUsesTheAddressCharacter) {
  TCoreSimModule sim(Config(), "127.0.0.93");
  TTarvoManager m;
  bool isTarvo = false;
  EXPECT_FALSE(m.Tarvo->TestTextIdentity(isTarvo));  // no link
  m.SetConnectionString(sim.ConnectionString());
  ASSERT_TRUE(m.Connect());
  tarvo::comm::SetCommunicationDataSpy(tarvo::comm::TCIDataSpyHook::Callback(
      &TSpy::Instance(), [](ICommunicationInterface*, const std::string& data, std::uint8_t dir) {
        if (dir != tarvo::comm::CI_SPY_SENT) return;
        std::lock_guard<std::mutex> g(TSpy::Instance().Mutex);
        TSpy::Instance().Sent += data;
      }));
  ASSERT_TRUE(m.Tarvo->TestTextIdentity(isTarvo));
  EXPECT_TRUE(isTarvo);
  m.Tarvo->SetAddress(49);
  ASSERT_TRUE(m.Tarvo->TestTextIdentity(isTarvo));
  EXPECT_TRUE(isTarvo);
  sim.Module.Modify([](TSimModel& model) { model.Protocol = 2; });  // binary only: no text answer
  ASSERT_TRUE(m.Tarvo->TestTextIdentity(isTarvo));
  EXPECT_FALSE(isTarvo);
  tarvo::comm::SetCommunicationDataSpy({});
  std::lock_guard<std::mutex> g(TSpy::Instance().Mutex);
  EXPECT_NE(TSpy::Instance().Sent.find("*B$?\r"), std::string::npos);
  EXPECT_NE(TSpy::Instance().Sent.find("*B1?\r"), std::string::npos);
}

TEST(TarvoEx, NameRecordsWithPictures) {
  TCoreSimModule sim(Config(), "127.0.0.94");
  TTarvoManager m;
  m.SetConnectionString(sim.ConnectionString());
  ASSERT_TRUE(m.Connect());
  ITarvoEx& t = *m.Tarvo;
  ASSERT_TRUE(t.WriteInputNameEx(2, "Hall", true, 5, 6));
  ASSERT_TRUE(t.WriteOutputNameEx(1, "A very long output name", false, 7, 8));
  std::string name = "junk";
  bool shown = false;
  std::uint8_t on = 0, off = 0;
  ASSERT_TRUE(t.ReadInputNameEx(2, name, shown, on, off));
  EXPECT_EQ(name, "Hall");
  EXPECT_TRUE(shown);
  EXPECT_EQ(on, 5);
  EXPECT_EQ(off, 6);
  ASSERT_TRUE(t.ReadOutputNameEx(1, name, shown, on, off));
  EXPECT_EQ(name, "A very long output");  // 18 bytes kept
  EXPECT_FALSE(shown);
  EXPECT_EQ(on, 7);
  EXPECT_EQ(off, 8);
  // Pictures of 0 are zero bytes at the record's end, which the read drops: they must
  // still come back from their places, and the other picture with them.
  struct TCase {
    const char* Name;
    std::uint8_t On, Off;
  };
  struct TKind {
    const char* What;
    std::uint8_t Index;
    bool (ITarvoEx::*Write)(std::uint8_t, const std::string&, bool, std::uint8_t, std::uint8_t);
    bool (ITarvoEx::*Read)(std::uint8_t, std::string&, bool&, std::uint8_t&, std::uint8_t&);
  };
  for (const TKind& k : {TKind{"input", 3, &ITarvoEx::WriteInputNameEx, &ITarvoEx::ReadInputNameEx},
                         TKind{"output", 2, &ITarvoEx::WriteOutputNameEx, &ITarvoEx::ReadOutputNameEx}})
    for (const TCase& c : {TCase{"Gate", 5, 0}, TCase{"Gate", 0, 0}, TCase{"Gate", 0, 7}, TCase{"", 9, 0},
                           TCase{"Eighteen bytes ok!", 4, 0}}) {
      SCOPED_TRACE(std::string(k.What) + " " + c.Name + " " + std::to_string(c.On) + "/" + std::to_string(c.Off));
      ASSERT_TRUE((t.*k.Write)(k.Index, c.Name, true, c.On, c.Off));
      on = off = 99;
      ASSERT_TRUE((t.*k.Read)(k.Index, name, shown, on, off));
      EXPECT_EQ(name, c.Name);
      EXPECT_EQ(on, c.On);
      EXPECT_EQ(off, c.Off);
    }
  EXPECT_EQ(BuildNameRecord("ab", 1, 2), std::string("ab") + std::string(16, '\0') + "\x01\x02");
}

TEST(TarvoEx, ChangeReportOfOneInput) {
  TCoreSimModule sim(Config(), "127.0.0.95");
  TTarvoManager m;
  m.SetConnectionString(sim.ConnectionString());
  ASSERT_TRUE(m.Connect());
  ITarvoEx& t = *m.Tarvo;
  ASSERT_EQ(t.InputCount(), 4);
  sim.Module.ClearRequestLog();
  EXPECT_FALSE(t.WriteInputChangeReport(0, 1));
  EXPECT_FALSE(t.WriteInputChangeReport(5, 1));
  EXPECT_TRUE(sim.Module.RequestLog().empty());  // nothing sent
  ASSERT_TRUE(t.WriteInputChangeReport(3, 1));
  TSimModel model = sim.Module.Snapshot();
  EXPECT_TRUE(model.ReportEnabled);
  EXPECT_EQ(model.ReportMask, (std::vector<bool>{false, false, true, false}));
  ASSERT_TRUE(t.WriteInputChangeReport(1, 1));
  ASSERT_TRUE(t.WriteInputChangeReport(3, 0));
  model = sim.Module.Snapshot();
  EXPECT_TRUE(model.ReportEnabled);  // the flag read back is kept
  EXPECT_EQ(model.ReportMask, (std::vector<bool>{true, false, false, false}));
  // The module takes the setting only right after $E4, which the write sends itself.
  sim.Module.ClearRequestLog();
  EXPECT_TRUE(t.WriteProtocol(2));
  EXPECT_EQ(sim.Module.Snapshot().Protocol, 2);
  std::vector<std::uint8_t> sent;
  for (const TSimRequestRecord& r : sim.Module.RequestLog()) sent.push_back(r.Inst);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{0xE4, 0xED}));
}

// The module falls silent (a pulled cable) while the poll thread and a command wait on
// it: questions about the link still answer at once, Disconnect ends the waits, and
// the next Connect after the module is back fills the picture again.
TEST(TarvoManager, ASilentModuleFreezesNoQuestionAndNoDisconnect) {
  using Clock = std::chrono::steady_clock;
  TCoreSimModule sim(Config(), "127.0.0.161");
  TCorePoll poll(&sim);
  TTarvoManager& m = poll.Manager;
  m.Tarvo->SetTimeout(2000);  // as the program sets it
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Configuration.Valid && d.Fresh->InputErrorCount() == 0; }));
  const std::string connectionString = m.GetConnectionString();

  sim.Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  sim.Module.ClearRequestLog();
  ASSERT_TRUE(WaitUntil([&] { return !sim.Module.RequestLog().empty(); }));  // the poll waits now

  // A web command holds the device manager across its (unanswered) request meanwhile.
  std::atomic<bool> stop{false};
  std::thread command([&] {
    while (!stop) {
      m.BeginWrite();
      m.Tarvo->SetOutput(1, true, true, 0);
      m.EndWrite();
    }
  });
  double longest = 0;
  int calls = 0;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    const bool connected = m.IsConnected();
    const std::string text = m.GetConnectionString();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++calls;
    EXPECT_TRUE(connected);
    EXPECT_EQ(text, connectionString);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RecordProperty("longest_isconnected_ms", std::to_string(longest));
  // A freeze would last the 2 s answer time-out; measured well below 10 ms, and once 212 ms
  // on a loaded machine under AddressSanitizer.
  EXPECT_LT(longest, 500.0) << "longest of " << calls << " calls";

  const auto t0 = Clock::now();
  m.Disconnect();
  const double disconnectMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_LT(disconnectMs, 200.0);
  EXPECT_FALSE(m.IsConnected());
  EXPECT_FALSE(m.GetCommunicationInterface());
  stop = true;
  command.join();  // its requests fail at once without a link

  sim.Module.ModifyFaults([](TSimFaults& f) { f = TSimFaults(); });
  m.BeginWrite();
  EXPECT_TRUE(m.Connect());
  m.EndWrite();
  EXPECT_TRUE(poll.WaitUntil([](TDataManager& d) {
    return d.Info.Valid && d.Configuration.Valid && d.Fresh->InputErrorCount() == 0;
  }));
}

// A new connection string while a command waits on a silent module: the close comes
// first and ends that wait, so the change does not queue behind the command's time-out.
TEST(TarvoManager, ANewConnectionStringClosesBeforeItWaitsForACommand) {
  using Clock = std::chrono::steady_clock;
  TCoreSimModule sim(Config(), "127.0.0.162");
  TTarvoManager m;
  m.SetConnectionString(sim.ConnectionString());
  m.Tarvo->SetAddress(0x31);
  m.Tarvo->SetTimeout(2000);  // as the program sets it
  ASSERT_TRUE(m.Connect());
  sim.Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  sim.Module.ClearRequestLog();
  std::thread command([&] {
    m.BeginWrite();
    m.Tarvo->SetOutput(1, true, true, 0);  // twice the answer time-out without the close
    m.EndWrite();
  });
  ASSERT_TRUE(WaitUntil([&] { return !sim.Module.RequestLog().empty(); }));  // the command waits now
  const auto t0 = Clock::now();
  m.SetConnectionString(sim.ConnectionString());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  command.join();
  RecordProperty("set_connection_string_ms", std::to_string(ms));
  std::printf("SetConnectionString during a waiting command: %.1f ms\n", ms);
  EXPECT_LT(ms, 1000.0);  // measured a few ms; 2 s and more when it waits for the command
  EXPECT_FALSE(m.IsConnected());
}

// A connect that cannot complete (a module that never answers the handshake) and the
// identification read of one that stays silent both end at once when the attempt is
// aborted from another thread; a connect of the aborted generation does not start.
TEST(TarvoManager, AbortConnectEndsAnAttemptAtOnce) {
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  tarvo::comm::test::TStalledListener stalled("127.0.0.163");
  TCoreSimModule silent(Config(), "127.0.0.164");
  silent.Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  TTarvoManager m;
  m.Tarvo->SetTimeout(2000);
  m.Tarvo->SetAddress(0x31);
  struct TRow {
    const char* Name;
    std::string ConnectionString;
    bool ConnectOpens;  // the link opens; the identification read is what waits
  };
  const TRow rows[] = {
      {"no handshake", "provider=TCP_CLIENT;host=127.0.0.163;port=" + std::to_string(stalled.Port()) +
                           ";ConnectionTimeout=5000", false},
      {"silent module", silent.ConnectionString(), true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    m.SetConnectionString(row.ConnectionString);
    const std::uint64_t generation = m.AbortGeneration();
    std::atomic<bool> started{false};
    Clock::time_point abortedAt;
    std::thread aborter([&] {
      while (!started) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
      abortedAt = Clock::now();
      m.AbortConnect();
    });
    const auto t0 = Clock::now();
    bool opened = false, answered = false;
    m.BeginWrite();
    started = true;
    opened = m.Connect(generation);
    if (opened) answered = m.Tarvo->ReadInfo();
    m.EndWrite();
    aborter.join();
    const double afterAbort = msSince(abortedAt), total = msSince(t0);
    std::printf("%s: the attempt ended %.1f ms after the abort (%.0f ms in all)\n", row.Name, afterAbort, total);
    EXPECT_EQ(opened, row.ConnectOpens);
    EXPECT_FALSE(answered);
    EXPECT_LT(afterAbort, 150.0);  // measured a few ms; the time-outs are 5 s and 2 x 2 s
    m.Disconnect();
    EXPECT_FALSE(m.IsConnected());
    // An attempt that read its generation before the abort does not start.
    EXPECT_FALSE(m.Connect(generation));
  }
}

}  // namespace
