// The recorder against the simulated module: the poll thread's pictures and the
// command path's events arrive in the file in order with their cause, a restart
// continues the file, a second module starts series of its own, retention follows the
// injected clock.
#include "history/record/uHistoryRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "core/uCore_TarvoFX.h"
#include "history/query/uHistoryAnswer.h"
#include "sim/uSimServer.h"
#include "tests/history/HistoryTestSupport.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::history;
using tarvo::core::TTarvoFX;

namespace {

constexpr std::int64_t Forever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Day = 86400000;

// A simulated module with its own serial number on a loopback address of the test's.
struct TSim {
  TSim(int serial, int n) : Host(OwnLoopback(n)), Server(Model(serial), Options(Host)) {
    std::string error;
    EXPECT_TRUE(Server.Start(error)) << error;
  }
  // Three outputs, so that output 1 can be switched by a command and output 3 by the module
  // itself. The serial number comes back in the last digits of the module's name: 345 gives
  // tarvo-0012-0345.
  static TSimModelConfig Model(int serial) {
    TSimModelConfig c;
    c.Connection = "RS";
    c.InputCount = 4;
    c.OutputCount = 3;
    c.SerialNumber = static_cast<std::uint16_t>(serial);
    c.UserName = "Hall";
    return c;
  }
  static TSimServerOptions Options(const std::string& host) {
    TSimServerOptions o;
    o.Host = host;
    return o;
  }
  std::string ConnectionString() {
    return "provider=TCP_CLIENT;host=" + Host + ";port=" + std::to_string(Server.Port()) +
           ";ConnectionTimeout=2000;KeepAlive=500";
  }
  // Must stay declared before Server: members are built in this order, and Server's options are
  // made from Host.
  const std::string Host;
  TSimServer Server;
};

void Connect(TTarvoFX& core, TSim& sim) {
  auto& m = *core.TarvoManager();
  m.Tarvo->SetTimeout(500);
  m.SetConnectionString(sim.ConnectionString());
  m.BeginWrite();
  m.Tarvo->SetAddress(0x31);
  ASSERT_TRUE(m.Connect());
  m.EndWrite();
}

// The file as the documents read it: samples of a series of a module by name.
struct TReader {
  // A connection of its own beside the recorder's, so a test sees only what has reached the file.
  // Open the store first, so that the file exists. The check is EXPECT_TRUE because a constructor
  // cannot use the fatal ASSERT form.
  explicit TReader(const std::string& file) {
    TStoreError error;
    Store = THistoryStore::OpenReader(file, error);
    EXPECT_TRUE(Store) << error.Detail;
  }
  // Looks the module and its series up again on each call, so a test can poll it while the
  // recorder is still adding them. An unknown module or series gives an empty list and not a
  // failure; the waits rely on that.
  std::vector<TSampleRecord> Samples(const std::string& module, TSeriesKey key) {
    std::vector<TSampleRecord> out;
    TStoreError error;
    std::vector<TModuleRecord> modules;
    if (!Store->Modules(modules, error)) return out;
    for (const TModuleRecord& m : modules) {
      if (m.Ident != module) continue;
      std::vector<TSeriesRecord> series;
      Store->SeriesOf(m.Id, series, error);
      for (const TSeriesRecord& s : series)
        if (s.Key == key)
          Store->VisitSamples(s.Id, 0, Forever, false, [&](const TSampleRecord& r) {
            out.push_back(r);
            return true;
          }, error);
    }
    return out;
  }
  std::vector<TEventRecord> Events(const std::string& module) {
    std::vector<TEventRecord> out;
    TStoreError error;
    std::vector<TModuleRecord> modules;
    Store->Modules(modules, error);
    for (const TModuleRecord& m : modules)
      if (m.Ident == module)
        Store->VisitEvents(m.Id, 0, Forever, false, [&](const TEventRecord& e) {
          out.push_back(e);
          return true;
        }, error);
    return out;
  }
  std::unique_ptr<THistoryStore> Store;
};

std::shared_ptr<THistoryStore> OpenStore(const std::string& file) {
  TStoreError error;
  std::shared_ptr<THistoryStore> store = THistoryStore::Open(file, error);
  EXPECT_TRUE(store) << error.Detail;
  return store;
}

// The short commit interval lets the waiting tests see values soon; the other options keep their
// defaults.
TRecorderOptions Quick() {
  TRecorderOptions o;
  o.CommitMs = 50;
  return o;
}

std::vector<double> Values(const std::vector<TSampleRecord>& samples) {
  std::vector<double> v;
  for (const TSampleRecord& s : samples) v.push_back(s.Value);
  return v;
}

constexpr const char* Module345 = "tarvo-0012-0345";

}  // namespace

TEST(HistoryRecorder, ChangesArriveInTheFileInOrderWithTheirCause) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  TSim sim(345, 61);
  TTarvoFX core;
  THistoryRecorder recorder(core.Feed(), OpenStore(file), Quick(), [](const TStoreError& e) { ADD_FAILURE() << e.Detail; });
  recorder.Start();
  // Published before the module has a name, yet expected below as its first event, so the recorder
  // has to hold it until the module is known.
  core.Feed().PublishLink("connecting");
  Connect(core, sim);
  core.Feed().PublishLink("online");
  TReader reader(file);
  const TSeriesKey in2{TSeriesKind::Input, 2}, out1{TSeriesKind::Output, 1}, out3{TSeriesKind::Output, 3};
  // Waits for the first states before changing anything. An input set earlier could end up in the
  // first state itself, and the expected 0, 1, 0 would lose its start.
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, out3).size() == 1; }, 15000))
      << "the first states of a new module";
  EXPECT_EQ(recorder.CurrentModule(), Module345);

  sim.Server.Module().SetInput(2, true);
  // The 1 must be in the file before the input drops again; a pulse shorter than the polling could
  // pass unseen.
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, in2).size() == 2; }, 5000));
  sim.Server.Module().SetInput(2, false);
  std::string reply;
  ASSERT_TRUE(core.ExecuteCommand({{"type", "s"}, {"id", "1"}}, reply, "test"));
  // The module switches an output by itself (a thermostat would).
  sim.Server.Module().Modify([](TSimModel& m) { m.SetOutput(2, true); });
  core.Feed().PublishLink("lost", "no answer for 3 s");

  // Input 2 has its first state and two changes, outputs 1 and 3 a first state and one change
  // each, and the four events are connecting, online, the command and lost.
  ASSERT_TRUE(WaitUntil([&] {
    return reader.Samples(Module345, in2).size() == 3 && reader.Samples(Module345, out1).size() == 2 &&
           reader.Samples(Module345, out3).size() == 2 && reader.Events(Module345).size() == 4;
  }, 10000));
  const auto inputs = reader.Samples(Module345, in2);
  EXPECT_EQ(Values(inputs), (std::vector<double>{0, 1, 0}));
  for (const TSampleRecord& s : inputs) EXPECT_EQ(s.Cause, TChangeCause::Polled);
  EXPECT_LT(inputs[0].TimeMs, inputs[1].TimeMs);
  EXPECT_LT(inputs[1].TimeMs, inputs[2].TimeMs);
  const auto commanded = reader.Samples(Module345, out1);
  EXPECT_EQ(Values(commanded), (std::vector<double>{0, 1}));
  EXPECT_EQ(commanded[1].Cause, TChangeCause::Command);
  const auto own = reader.Samples(Module345, out3);
  EXPECT_EQ(own[1].Cause, TChangeCause::Polled);
  const auto events = reader.Events(Module345);
  EXPECT_EQ(events[0].State, "connecting");
  EXPECT_EQ(events[1].State, "online");
  EXPECT_EQ(events[2].Kind, TEventKind::Command);
  // Here id stands before type although the command gave type first, so the detail does not keep
  // the caller's order.
  EXPECT_EQ(events[2].Detail, "id=1&type=s");
  EXPECT_EQ(events[2].Cause, "test");
  EXPECT_EQ(events[3].State, "lost");
  EXPECT_EQ(events[3].Cause, "no answer for 3 s");
  EXPECT_FALSE(reader.Samples(Module345, {TSeriesKind::Temperature, 1}).empty());
  EXPECT_EQ(reader.Samples(Module345, {TSeriesKind::Counter, 2}).back().Value, 1) << "the rising edge counted";
  recorder.Stop();
  // Still true after Stop(), so Recording() does not tell whether the recorder is running.
  EXPECT_TRUE(recorder.Recording());
  EXPECT_EQ(recorder.Dropped(), 0u);
}

TEST(HistoryRecorder, ARestartContinuesTheSameFile) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  TSim sim(345, 62);
  const TSeriesKey in1{TSeriesKind::Input, 1}, in3{TSeriesKind::Input, 3};
  OpenStore(file);  // the file exists before the reader looks
  TReader reader(file);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TTarvoFX core;
    // Built after core and so destroyed before it, which matters because the recorder works on the
    // core's feed.
    THistoryRecorder recorder(core.Feed(), OpenStore(file), Quick(), {});
    recorder.Start();
    Connect(core, sim);
    // Run 0 waits for the first state, one sample. In run 1 the two samples of run 0 are already
    // there, so this passes at once and does not show that the new recorder has seen the module.
    ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, in3).size() == static_cast<std::size_t>(run + 1); }, 15000));
    // Run 0 sets the input and run 1 clears it, so each run adds one change: two samples after run
    // 0, three after run 1.
    sim.Server.Module().SetInput(3, run == 0);
    ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, in3).size() == static_cast<std::size_t>(run + 2); }, 5000));
    recorder.Stop();
    core.TarvoManager()->Disconnect();
  }
  std::vector<TModuleRecord> modules;
  TStoreError error;
  ASSERT_TRUE(reader.Store->Modules(modules, error));
  EXPECT_EQ(modules.size(), 1u) << "the same module, not a new one";
  EXPECT_EQ(Values(reader.Samples(Module345, in3)), (std::vector<double>{0, 1, 0}))
      << "no second first state after the restart";
  EXPECT_EQ(reader.Samples(Module345, in1).size(), 1u);
}

TEST(HistoryRecorder, ASecondModuleStartsItsOwnSeries) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  TSim first(345, 63), second(999, 64);
  // Input 1 differs between the modules from the start, 1 here and 0 in the second, so samples
  // filed under the wrong module would show in the values.
  first.Server.Module().SetInput(1, true);
  TTarvoFX core;
  auto store = OpenStore(file);
  THistoryRecorder recorder(core.Feed(), store, Quick(), {});
  recorder.Start();
  TReader reader(file);
  const TSeriesKey in1{TSeriesKind::Input, 1};
  Connect(core, first);
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, in1).size() == 1; }, 15000));
  core.TarvoManager()->Disconnect();
  // The poll thread forgets the module once it sees the link gone.
  ASSERT_TRUE(WaitUntil([&] { return !core.Feed().Picture()->Valid; }, 5000));
  Connect(core, second);
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples("tarvo-0012-0999", in1).size() == 1; }, 15000));
  second.Server.Module().SetInput(1, true);
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples("tarvo-0012-0999", in1).size() == 2; }, 5000));
  recorder.Stop();
  EXPECT_EQ(Values(reader.Samples(Module345, in1)), (std::vector<double>{1}));
  EXPECT_EQ(Values(reader.Samples("tarvo-0012-0999", in1)), (std::vector<double>{0, 1}));
  // The documents answer for the module being recorded unless asked for another.
  THistoryParams params;
  params.ToMs = Forever / 2;
  params.Points = 100;
  params.AllSeries = false;
  params.Series = {in1};
  // The empty name must give the module recorded last, 999, even though the recorder has already
  // stopped; its series has two points, 0 and 1. Asked for by name, 345 gives its single point.
  for (const char* asked : {"", Module345}) {
    SCOPED_TRACE(asked);
    params.Module = asked;
    THistoryAnswer answer;
    TStoreError error;
    ASSERT_TRUE(BuildHistoryAnswer(*reader.Store, params, recorder.CurrentModule(), answer, error));
    ASSERT_TRUE(answer.HasModule);
    EXPECT_EQ(answer.Module.Ident, asked[0] ? Module345 : "tarvo-0012-0999");
    ASSERT_EQ(answer.Series.size(), 1u);
    EXPECT_EQ(answer.Series[0].Data.Points.size(), asked[0] ? 1u : 2u);
  }
}

TEST(HistoryRecorder, RetentionFollowsTheClock) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  constexpr std::int64_t T0 = 1719835200000;
  {
    // Fills the file with one temperature a day for days 0 to 9. The block closes this store
    // before the recorder opens the file.
    auto store = OpenStore(file);
    std::int64_t m = 0;
    TSeriesRecord s;
    TStoreError error;
    ASSERT_TRUE(store->FindOrAddModule(Module345, T0, m, error));
    ASSERT_TRUE(store->FindOrAddSeries(m, {TSeriesKind::Temperature, 1}, "", "C", true, s, error));
    TStoreBatch batch;
    for (int day = 0; day < 10; ++day) batch.Samples.push_back({s.Id, {T0 + day * Day, 20.0 + day, TChangeCause::None}});
    ASSERT_TRUE(store->Write(batch, error));
  }
  // Starts at day 9. The clock lambda below refers to this variable, so it has to outlive the
  // recorder, and it is atomic because the test changes it while the recorder runs.
  std::atomic<std::int64_t> now{T0 + 9 * Day};
  TRecorderOptions options = Quick();
  options.KeepDays = 5;
  options.RetentionEveryMs = Day;
  options.Clock = [&] { return now.load(); };
  tarvo::core::TModuleFeed feed;
  THistoryRecorder recorder(feed, OpenStore(file), options, {});
  recorder.Start();
  TReader reader(file);
  const TSeriesKey temp{TSeriesKind::Temperature, 1};
  // At start: older than five days goes, but the value in force then.
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, temp).size() == 7; }, 5000));
  // The limit is day 9 - 5 = day 4. Days 4 to 9 are six samples, and day 3 stays as the value in
  // force at the limit, which makes seven.
  EXPECT_EQ(reader.Samples(Module345, temp).front().TimeMs, T0 + 3 * Day);
  // Two days later by the clock, the next round.
  now = T0 + 11 * Day;
  ASSERT_TRUE(WaitUntil([&] { return reader.Samples(Module345, temp).size() == 5; }, 5000));
  // The limit has moved to day 6: days 6 to 9 stay, and day 5 for the value in force, five
  // samples.
  EXPECT_EQ(reader.Samples(Module345, temp).front().TimeMs, T0 + 5 * Day);
  recorder.Stop();
}

// A feed that never rests (a counter counting fast, a picture every 50 ms) still gets
// its values and commits out every second, not only when a batch is full.
TEST(HistoryRecorder, ABusyFeedIsStillWrittenEverySecond) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  tarvo::core::TModuleFeed feed;
  // Default options and not Quick(), since the default commit timing is what this test measures.
  THistoryRecorder recorder(feed, OpenStore(file), {}, {});
  recorder.Start();
  TReader reader(file);
  feed.PublishLink("online");
  auto picture = MakePicture(12, 345, 2, 2, tarvo::core::TModuleFeed::NowMs());
  const auto start = std::chrono::steady_clock::now();
  bool written = false;
  for (std::uint32_t n = 1; !written && std::chrono::steady_clock::now() - start < std::chrono::seconds(8); ++n) {
    // A new copy for each round, because the picture published before may still be in use by the
    // recorder. Copying from the last one also keeps output 2 on after round 5.
    auto next = std::make_shared<tarvo::core::TModulePicture>(*picture);
    next->Sequence = n + 1;
    next->TimeMs = tarvo::core::TModuleFeed::NowMs();
    next->Counters[0] = n;
    if (n == 5) next->Outputs[1] = true;  // held a moment for a command, then written
    feed.PublishPicture(next);
    picture = next;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Two samples of output 2 are its first state and the switch of round 5; three of counter 1
    // show that its values keep arriving as well.
    written = reader.Samples(Module345, {TSeriesKind::Output, 2}).size() == 2 &&
              reader.Samples(Module345, {TSeriesKind::Counter, 1}).size() >= 3;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(written) << "after " << took.count() << " ms";
  EXPECT_LT(took.count(), 6000);
  recorder.Stop();
}
