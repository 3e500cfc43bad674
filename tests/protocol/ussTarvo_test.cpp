/*
 * Runs TTarvo against a module at the far end of a test link and checks the requests it sends, the
 * caches it keeps and the change notices it raises. In the TarvoSim tests a simulated module
 * answers, and Start wires module, session, link, stack and device together before a test does
 * anything else. In the TarvoReplies tests a table of canned replies answers instead, which allows
 * malformed layouts. Notices can arrive on another thread, so the log classes lock, and tests wait
 * for a notice or an idle link before they compare. Inputs, outputs and counters are numbered from
 * 1, while change records and arrays count from 0.
 */
#include "protocol/ussTarvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/uKorvelStack.h"
#include "sim/uSimModule.h"
#include "sim/uSimSession.h"
#include "tests/support/uTestBytes.h"
#include "tests/support/uTestLink.h"
#include "tests/support/uTestWait.h"

using namespace std::chrono;

// Readable failure messages for change lists.
void PrintTo(const TIOChngRec& c, std::ostream* os) {
  *os << "{" << c.Index << ", " << c.OldState << "->" << c.NewState << "}";
}

namespace {

// Collects the change notices of one side (inputs or outputs) of a device.
class TChangeLog {
 public:
  void Single(ITarvo*, std::uint16_t index, bool oldState, bool newState) {
    std::lock_guard<std::mutex> g(FM);
    FSingle.push_back({index, oldState, newState});
    FCv.notify_all();
  }
  void Multi(ITarvo*, const TIOsChngRec& changes) {
    std::lock_guard<std::mutex> g(FM);
    FMulti.push_back(changes);
    FCv.notify_all();
  }
  // The eventers keep a pointer to this log, so it has to live as long as the device can raise
  // notices.
  void Subscribe(TeventerTarvoNotifyChangeIO& single, TeventerTarvoNotifyChangeIOs& multi) {
    single.Add(this, &TChangeLog::Single);
    multi.Add(this, &TChangeLog::Multi);
  }
  // Counts the single notices gathered since the last TakeSingle and leaves them in place; gives
  // false on timeout. The list notice comes after the single ones, so it may still be missing when
  // this returns.
  bool WaitSingle(std::size_t count, int ms = 3000) {
    std::unique_lock<std::mutex> l(FM);
    return FCv.wait_for(l, milliseconds(ms), [&] { return FSingle.size() >= count; });
  }
  // Takes the collected notices and leaves an empty list under one lock, so a notice arriving
  // meanwhile is kept for the next call and none is seen twice.
  TIOsChngRec TakeSingle() {
    std::lock_guard<std::mutex> g(FM);
    return std::exchange(FSingle, {});
  }
  std::vector<TIOsChngRec> TakeMulti() {
    std::lock_guard<std::mutex> g(FM);
    return std::exchange(FMulti, {});
  }

 private:
  std::mutex FM;
  std::condition_variable FCv;
  TIOsChngRec FSingle;
  std::vector<TIOsChngRec> FMulti;
};

struct TTemperatureNotice {
  TTarvoTemperature Old, New;
};

// Keeps each announced pair of old and new reading in order, so a test can check what a failed
// reading carried over from the one before.
class TTemperatureLog {
 public:
  void Notice(ITarvo*, const TTarvoTemperature& oldReading, const TTarvoTemperature& newReading) {
    std::lock_guard<std::mutex> g(FM);
    FNotices.push_back({oldReading, newReading});
  }
  std::vector<TTemperatureNotice> Take() {
    std::lock_guard<std::mutex> g(FM);
    return std::exchange(FNotices, {});
  }

 private:
  std::mutex FM;
  std::vector<TTemperatureNotice> FNotices;
};

// All changes reported with old = new, as the first reading after a resize gives them.
TIOsChngRec FirstReading(const TTarvoIOArray& states) {
  // An element whose state was unknown has no real old state, so the notice repeats the new one.
  // That is how these tests tell a first reading from a change: {1, true, true} is new, {1, false,
  // true} has switched.
  TIOsChngRec changes;
  for (std::size_t i = 0; i < states.size(); ++i)
    changes.push_back({static_cast<std::uint16_t>(i), states[i], states[i]});
  return changes;
}

// A TTarvo on a stack whose link is served by the simulated module: requests go to
// the module's session on the link's device thread; its own reports and late replies
// come back through the link's receive path.
class TarvoSim : public ::testing::Test {
 protected:
  // Builds the chain from the module up to the device and subscribes the logs last, still before
  // any request, so that the very first reading is recorded. An ASSERT failing in here leaves only
  // this function, not the calling test.
  void Start(const TSimModelConfig& config = {}) {
    Module = std::make_unique<TSimModule>(config);
    Session = std::make_unique<TSimSession>(*Module);
    Link = MakeRef<TTestLink>([this](const std::string& request) { return Session->Feed(request); });
    // The handler holds a plain pointer to the link, so the session must be gone before the link
    // is released; TearDown keeps that order.
    Session->SetHandlers([link = Link.get()](const std::string& bytes) { link->Inject(bytes); }, {});
    ASSERT_TRUE(Link->Open());
    Stack = MakeRef<TKorvelStack>();
    Stack->SetCommunicationInterface(Link);
    Tarvo = MakeRef<TTarvo>(config.Address);
    Tarvo->SetStack(Stack);
    Inputs.Subscribe(Tarvo->InputChangedEventer(), Tarvo->InputsChangedEventer());
    Outputs.Subscribe(Tarvo->OutputChangedEventer(), Tarvo->OutputsChangedEventer());
    Tarvo->TemperatureEventer().Add(&Temperatures, &TTemperatureLog::Notice);
  }

  void TearDown() override {
    // Tarvo is still null when a test never called Start or when the link failed to open, so there
    // is nothing to detach.
    if (!Tarvo) return;
    // Takes the chain apart from the device down to the link, so no new request can start while
    // the rest is released.
    Tarvo->SetStack(nullptr);
    Stack->SetCommunicationInterface(nullptr);
    // The responder uses Session through this fixture. It is removed and running work is awaited
    // before the session is destroyed, otherwise the link's thread could call into a dead session.
    Link->SetResponder({});
    Link->WaitIdle(3000);
    Session.reset();  // no more reports into the link
    Tarvo = nullptr;
    Stack = nullptr;
    Link = nullptr;
    // The session was built on a reference to the module, so the module goes last.
    Module.reset();
  }

  // Requests the module received since the last call.
  std::vector<TSimRequestRecord> Requests() {
    // Copying and clearing are two calls, and a request arriving between them would be lost from
    // the log. Call this only while nothing is in flight.
    std::vector<TSimRequestRecord> log = Module->RequestLog();
    Module->ClearRequestLog();
    return log;
  }
  // Empties the request log as well, so a test can look at either the codes or the full records of
  // a step, not both.
  std::vector<std::uint8_t> Insts() {
    std::vector<std::uint8_t> insts;
    for (const TSimRequestRecord& r : Requests()) insts.push_back(r.Inst);
    return insts;
  }
  // Reads identification and both sides once, so every cache element is known.
  void Prime() {
    // Identification comes first because it fixes the cache sizes; read the other way round, a
    // resize could make elements unknown again. The notices and requests caused here are then
    // thrown away so that a test starts from zero.
    ASSERT_TRUE(Tarvo->ReadInfo());
    TTarvoIOArray states;
    ASSERT_TRUE(Tarvo->ReadInputs(states, true));
    ASSERT_TRUE(Tarvo->ReadOutputs(states, true));
    Inputs.TakeSingle();
    Inputs.TakeMulti();
    Outputs.TakeSingle();
    Outputs.TakeMulti();
    Requests();
  }

  // The logs are declared ahead of the device and so are destroyed after it, which keeps the
  // subscribed pointers valid.
  TChangeLog Inputs;
  TChangeLog Outputs;
  TTemperatureLog Temperatures;
  std::unique_ptr<TSimModule> Module;
  std::unique_ptr<TSimSession> Session;
  TRef<TTestLink> Link;
  TRef<TKorvelStack> Stack;
  TRef<TTarvo> Tarvo;
};

TEST_F(TarvoSim, FirstReadReportsEveryInputOnceThenOnlyRealChanges) {
  Start();
  Module->SetInput(2, true);
  ASSERT_TRUE(Tarvo->ReadInfo());
  TTarvoIOArray states;
  // The result is the number of cached states, and 0 as long as they are not all known;
  // identification alone sets the size but no state.
  EXPECT_EQ(Tarvo->GetInputs(states), 0);

  ASSERT_TRUE(Tarvo->ReadInputs(states, true));
  const TTarvoIOArray expected{false, true, false, false, false, false, false, false};
  EXPECT_EQ(states, expected);
  EXPECT_EQ(Inputs.TakeSingle(), FirstReading(expected));
  // The list notice carries the same changes as the single notices, gathered into one list per
  // reading.
  EXPECT_EQ(Inputs.TakeMulti(), std::vector<TIOsChngRec>{FirstReading(expected)});
  TTarvoIOArray cached;
  EXPECT_EQ(Tarvo->GetInputs(cached), 8);
  EXPECT_EQ(cached, expected);

  // The same states again: nothing to report, not even an empty list.
  ASSERT_TRUE(Tarvo->ReadInputs(states, true));
  EXPECT_TRUE(Inputs.TakeSingle().empty());
  EXPECT_TRUE(Inputs.TakeMulti().empty());

  Module->SetInput(2, false);
  Module->SetInput(5, true);
  ASSERT_TRUE(Tarvo->ReadInputs(states, true));
  // Inputs 2 and 5 appear as indexes 1 and 4, in ascending order.
  const TIOsChngRec changes{{1, true, false}, {4, false, true}};
  EXPECT_EQ(Inputs.TakeSingle(), changes);
  EXPECT_EQ(Inputs.TakeMulti(), std::vector<TIOsChngRec>{changes});
  bool value = false;
  EXPECT_TRUE(Tarvo->GetInput(5, value));
  EXPECT_TRUE(value);
  EXPECT_FALSE(Tarvo->GetInput(9, value));
  EXPECT_TRUE(Outputs.TakeSingle().empty());
}

TEST_F(TarvoSim, CachesAreSizedByTheIdentification) {
  // A module that says 4/4 but answers with 16 input and output bits.
  TSimModelConfig config;
  config.InputCount = 16;
  config.OutputCount = 16;
  config.IdentText = "TARVO ETH 4/4; v0100.03.30; f97,66";
  Start(config);
  Module->SetInput(10, true);

  // Unidentified, the cache takes what the reply holds.
  TTarvoIOArray states;
  ASSERT_TRUE(Tarvo->ReadInputs(states, true));
  EXPECT_EQ(states.size(), 16u);
  EXPECT_EQ(Inputs.TakeSingle().size(), 16u);
  TTarvoIOArray cached;
  EXPECT_EQ(Tarvo->GetInputs(cached), 16);

  // Identified, it is cut to the identified count, which makes every input new again.
  ASSERT_TRUE(Tarvo->ReadInfo());
  EXPECT_EQ(Tarvo->InputCount(), 4);
  EXPECT_EQ(Tarvo->OutputCount(), 4);
  EXPECT_EQ(Tarvo->CounterCount(), 4);
  // Cleared so that the 16 elements checked below come from this reply and not from the earlier
  // read.
  states.clear();
  ASSERT_TRUE(Tarvo->ReadInputs(states, true));
  EXPECT_EQ(states.size(), 16u);  // the caller's array holds the whole reply
  EXPECT_EQ(Inputs.TakeSingle(), FirstReading({false, false, false, false}));
  cached.clear();
  EXPECT_EQ(Tarvo->GetInputs(cached), 4);
  EXPECT_EQ(cached.size(), 4u);
  bool value = false;
  // Input 10 is on in the module and was in the reply, but it lies beyond the four identified
  // inputs, so the cache does not know it.
  EXPECT_FALSE(Tarvo->GetInput(10, value));

  states.clear();
  ASSERT_TRUE(Tarvo->ReadOutputs(states, true));
  EXPECT_EQ(Outputs.TakeSingle().size(), 4u);
  EXPECT_EQ(Tarvo->GetOutputs(cached), 4);
}

TEST_F(TarvoSim, WaitedSetOutputSetsOneOutputLocallyOrRereadsKnownOutputs) {
  Start();
  ASSERT_TRUE(Tarvo->ReadInfo());
  // Drops the identification request, so the log below holds only what SetOutput sent.
  Requests();

  // Empty cache: the switched output becomes known, the others stay unknown.
  ASSERT_TRUE(Tarvo->SetOutput(3, true, true, 0));
  std::vector<TSimRequestRecord> log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Inst, 0x20);
  // 0x83 is output 3 in the low seven bits plus the top bit for on.
  EXPECT_EQ(log[0].Data, "\x83");
  EXPECT_EQ(Outputs.TakeSingle(), (TIOsChngRec{{2, true, true}}));
  bool value = false;
  EXPECT_TRUE(Tarvo->GetOutput(3, value));
  EXPECT_TRUE(value);
  EXPECT_FALSE(Tarvo->GetOutput(1, value));
  TTarvoIOArray states;
  // One known output is not enough: the whole-array getter gives 0 until every element is known,
  // while GetOutput already answers for output 3.
  EXPECT_EQ(Tarvo->GetOutputs(states), 0);

  // Known outputs: the module's own picture is read back after the command.
  ASSERT_TRUE(Tarvo->ReadOutputs(states, true));
  Outputs.TakeSingle();
  Requests();
  Module->Modify([](TSimModel& m) { m.Outputs[6] = true; });  // changed behind our back
  ASSERT_TRUE(Tarvo->SetOutput(2, true, true, 0));
  // The command 0x20 is followed by a read 0x30. That read also finds output 7, which was switched
  // in the module without a request, so two changes are reported though only one was commanded.
  EXPECT_EQ(Insts(), (std::vector<std::uint8_t>{0x20, 0x30}));
  EXPECT_EQ(Outputs.TakeSingle(), (TIOsChngRec{{1, false, true}, {6, false, true}}));
  EXPECT_EQ(Module->Snapshot().Outputs, (std::vector<bool>{false, true, true, false, false, false, true, false}));

  // A refused command reports failure and changes nothing.
  EXPECT_FALSE(Tarvo->SetOutput(9, true, true, 0));
  EXPECT_EQ(Tarvo->GetLastStatus(), KorvelStatusNak);
  EXPECT_TRUE(Outputs.TakeSingle().empty());
}

TEST_F(TarvoSim, UnwaitedSetOutputTakesTheStateFromItsReply) {
  Start();
  Prime();

  ASSERT_TRUE(Tarvo->SetOutput(4, true, false, 0));
  // The call returns without waiting, so the state arrives with the reply. Waiting for the single
  // notice first and then for an idle link makes sure the list notice has been delivered too.
  ASSERT_TRUE(Outputs.WaitSingle(1));
  ASSERT_TRUE(Link->WaitIdle(3000));
  EXPECT_EQ(Outputs.TakeSingle(), (TIOsChngRec{{3, false, true}}));
  const TIOsChngRec one{{3, false, true}};
  EXPECT_EQ(Outputs.TakeMulti(), std::vector<TIOsChngRec>{one});
  bool value = false;
  EXPECT_TRUE(Tarvo->GetOutput(4, value));
  EXPECT_TRUE(value);
  EXPECT_TRUE(Module->Snapshot().Outputs[3]);

  // A refusal changes nothing, neither for a number beyond the outputs nor for one
  // the module turns down.
  ASSERT_TRUE(Tarvo->SetOutput(9, true, false, 0));
  ASSERT_TRUE(Link->WaitIdle(3000));
  // Makes the module refuse exactly one request with code 0x20, so output 5, a valid number, is
  // turned down.
  Module->ModifyFaults([](TSimFaults& f) {
    f.Nak.Remaining = 1;
    f.Nak.Inst = 0x20;
  });
  ASSERT_TRUE(Tarvo->SetOutput(5, true, false, 0));
  ASSERT_TRUE(Link->WaitIdle(3000));
  // One request per call for outputs 4, 9 and 5. An unwaited command causes no read afterwards,
  // unlike a waited one on a known cache.
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_TRUE(Outputs.TakeSingle().empty());
  TTarvoIOArray states;
  EXPECT_EQ(Tarvo->GetOutputs(states), 8);
  EXPECT_EQ(states, (TTarvoIOArray{false, false, false, true, false, false, false, false}));
}

TEST_F(TarvoSim, TimerSetOutputSendsTheTimerAndLeavesTheCacheAlone) {
  TSimModelConfig config;
  // With a timer of 5 the output stays on for about 500 ms, long enough for the checks below to
  // still see it on.
  config.PulseUnitMs = 100;
  Start(config);
  Prime();

  ASSERT_TRUE(Tarvo->SetOutput(3, true, true, 5));
  std::vector<TSimRequestRecord> log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Inst, 0x23);
  // The timer byte comes first, then the same number and state byte as in an untimed command.
  EXPECT_EQ(log[0].Data, "\x05\x83");
  EXPECT_TRUE(Outputs.TakeSingle().empty());
  // Starts as true so that the false below must come from the cache. The cache is left alone
  // because the output goes off again without a further request.
  bool value = true;
  EXPECT_TRUE(Tarvo->GetOutput(3, value));
  EXPECT_FALSE(value);

  // The module runs the timer itself: on now, off again after 5 x 100 ms.
  EXPECT_TRUE(Module->Snapshot().Outputs[2]);
  EXPECT_TRUE(WaitUntil([&] { return !Module->Snapshot().Outputs[2]; }));
}

TEST_F(TarvoSim, BadNumbersAreRefusedWithoutTraffic) {
  Start();
  ASSERT_TRUE(Tarvo->ReadInfo());
  Requests();
  std::uint32_t counter = 0;
  bool b7 = false, b6 = false;
  EXPECT_FALSE(Tarvo->SetOutput(0, true, true, 0));
  EXPECT_FALSE(Tarvo->SetOutput(128, true, false, 0));  // would be output 0 in 7 bits
  EXPECT_FALSE(Tarvo->SetOutput(129, true, true, 3));   // would switch output 1
  EXPECT_FALSE(Tarvo->SetOutputs(TTarvoIOArray{}, true));
  EXPECT_FALSE(Tarvo->ReadCounter(0, counter, true, false));  // 0 selects all counters
  // Only six bits carry a counter number, so 65 would turn into 1 and 64 into 0. The check has to
  // happen before the number is packed, or the wrong counter would be addressed.
  EXPECT_FALSE(Tarvo->ReadCounter(65, counter, true, false));
  EXPECT_FALSE(Tarvo->ReadCounterMode(64, b7, b6));
  EXPECT_FALSE(Tarvo->WriteCounterMode(65, true, false));
  EXPECT_FALSE(Tarvo->WriteCounter(64, 1));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(TarvoSim, CountersStopAtSixty) {
  TSimModelConfig config;
  config.InputCount = 64;
  Start(config);
  Module->SetCounter(1, 7);
  Module->SetCounter(60, 0xDEADBEEF);

  // There are 64 inputs, but the count is capped at 60, so values[59] is the last counter in the
  // array.
  EXPECT_EQ(Tarvo->CounterCount(), 60);
  TTarvoCounterArray values;
  ASSERT_TRUE(Tarvo->ReadCounters(values, false, true));
  ASSERT_EQ(values.size(), 60u);
  EXPECT_EQ(values[0], 7u);
  EXPECT_EQ(values[59], 0xDEADBEEFu);
  std::uint32_t value = 0;
  EXPECT_TRUE(Tarvo->GetCounter(60, value));
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_FALSE(Tarvo->GetCounter(61, value));
  EXPECT_FALSE(Tarvo->ReadCounter(61, value, true, false));  // the module has no such counter
  EXPECT_FALSE(Tarvo->GetCounter(0, value));
}

TEST_F(TarvoSim, ReadingWithClearEmptiesTheCounters) {
  Start();
  ASSERT_TRUE(Module->InputEdges(2, 3));
  Module->SetCounter(5, 50);
  Requests();

  std::uint32_t value = 0;
  // The last argument asks the module to clear the counter after reading it, sent as 0x80 on top
  // of the number: 0x80 + 2 = 0x82.
  ASSERT_TRUE(Tarvo->ReadCounter(2, value, true, true));
  EXPECT_EQ(value, 3u);
  std::vector<TSimRequestRecord> log = Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].Inst, 0x60);
  EXPECT_EQ(log[0].Data, "\x82");
  // The cache holds the value as it was read, not the zero the counter has afterwards; the next
  // read brings the 0.
  EXPECT_TRUE(Tarvo->GetCounter(2, value));
  EXPECT_EQ(value, 3u);
  ASSERT_TRUE(Tarvo->ReadCounter(2, value, true, false));
  EXPECT_EQ(value, 0u);

  TTarvoCounterArray values;
  // Here the clear flag comes before the wait flag, the other way round than in ReadCounter. The
  // reply still carries the old 50, and the module's counter is 0 from then on.
  ASSERT_TRUE(Tarvo->ReadCounters(values, true, true));
  EXPECT_EQ(values, (TTarvoCounterArray{0, 0, 0, 0, 50, 0, 0, 0}));
  EXPECT_EQ(Module->Snapshot().Counters[4], 0u);
  ASSERT_TRUE(Tarvo->ReadCounters(values, false, true));
  EXPECT_EQ(values[4], 0u);

  ASSERT_TRUE(Tarvo->WriteCounter(3, 0x1234));
  ASSERT_TRUE(Tarvo->ReadCounter(3, value, true, false));
  EXPECT_EQ(value, 0x1234u);
}

TEST_F(TarvoSim, CounterModesRoundTrip) {
  Start();
  struct TMode {
    int Counter;
    bool Bit7, Bit6;
  };
  // The four combinations of the two bits, each on its own counter so that a mix-up between
  // counters would show.
  const TMode modes[] = {{1, false, false}, {2, false, true}, {3, true, false}, {4, true, true}};
  for (const TMode& m : modes) {
    ASSERT_TRUE(Tarvo->WriteCounterMode(m.Counter, m.Bit7, m.Bit6));
    EXPECT_EQ(Module->Snapshot().CounterModes[m.Counter - 1], (m.Bit7 ? 0x80 : 0) | (m.Bit6 ? 0x40 : 0));
  }
  bool b7 = false, b6 = false;
  // Writing a mode does not fill the cache. Reading counter 3 makes just that one known, which is
  // why counter 4 still fails further down.
  EXPECT_FALSE(Tarvo->GetCounterMode(3, b7, b6));
  ASSERT_TRUE(Tarvo->ReadCounterMode(3, b7, b6));
  EXPECT_TRUE(b7);
  EXPECT_FALSE(b6);
  EXPECT_TRUE(Tarvo->GetCounterMode(3, b7, b6));
  EXPECT_FALSE(Tarvo->GetCounterMode(4, b7, b6));

  TTarvoIOArray bit7s, bit6s;
  ASSERT_TRUE(Tarvo->ReadCounterModes(bit7s, bit6s, true));
  ASSERT_EQ(bit7s.size(), 8u);
  ASSERT_EQ(bit6s.size(), 8u);
  for (const TMode& m : modes) {
    EXPECT_EQ(bit7s[m.Counter - 1], m.Bit7) << m.Counter;
    EXPECT_EQ(bit6s[m.Counter - 1], m.Bit6) << m.Counter;
    ASSERT_TRUE(Tarvo->GetCounterMode(m.Counter, b7, b6));
    EXPECT_EQ(b7, m.Bit7);
    EXPECT_EQ(b6, m.Bit6);
  }
  // Counter 8 was never written; after the full read it is known, with both bits clear.
  EXPECT_TRUE(Tarvo->GetCounterMode(8, b7, b6));
  EXPECT_FALSE(b7 || b6);
}

TEST_F(TarvoSim, NamesKeepTheirNumberTextAndPictures) {
  Start();
  // The application's record: 18 bytes of text, the on picture, the off picture.
  std::string record = "Hall";
  // 18 bytes of zero-padded text and two picture bytes make 20; with the number in front they fill
  // the 21 bytes of a name field exactly.
  record.resize(18, '\0');
  record += "\x07\x09";
  ASSERT_TRUE(Tarvo->WriteInputName(3, record, 2));
  std::vector<TSimRequestRecord> log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Inst, 0x2B);
  // The literal is split on purpose: in "\x032" the hex escape would swallow the digit 2 and give
  // one wrong byte.
  EXPECT_EQ(log[0].Data, "\x03" "2" + record);
  EXPECT_EQ(Module->Snapshot().InputNames[2], "2" + record);

  // Both variables start with other values, so a read that leaves them alone would be noticed. The
  // number travels as the character '2' but is returned as 2.
  std::string name = "old";
  std::uint8_t number = 9;
  ASSERT_TRUE(Tarvo->ReadInputName(3, name, number));
  EXPECT_EQ(number, 2);
  EXPECT_EQ(name, record);

  std::string pump = "Pump";
  pump.resize(18, '\0');
  pump += "\x20\x04";
  ASSERT_TRUE(Tarvo->WriteOutputName(8, pump, 0));
  EXPECT_EQ(Module->Snapshot().OutputNames[7], "0" + pump);
  ASSERT_TRUE(Tarvo->ReadOutputName(8, name, number));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(name, pump);
  EXPECT_TRUE(Tarvo->ReadInputName(3, name, number));  // inputs and outputs are apart
  EXPECT_EQ(name, record);

  EXPECT_FALSE(Tarvo->ReadInputName(9, name, number));
}

TEST_F(TarvoSim, ThermostatAndOutputModeRoundTrip) {
  Start();
  TTarvoThermostat factory;
  // Nothing has been written yet, so these are the values the simulated module starts with.
  ASSERT_TRUE(Tarvo->ReadThermostat(1, factory));
  EXPECT_EQ(factory.Output, 1);
  EXPECT_EQ(factory.Limit1, 1250);
  EXPECT_EQ(factory.Limit2, -550);

  TTarvoThermostat t;
  t.Output = 2;
  t.Bit7 = true;
  t.Bit5Clear = true;
  t.Bit4 = true;
  t.Low4 = 5;
  t.Limit1 = 235;
  t.Limit2 = -40;
  t.Value6 = 3;
  t.Enabled7 = true;
  t.Even7 = true;
  // The write takes no separate number: the record's Output field says which thermostat it is for,
  // and the read back asks for the same 2.
  ASSERT_TRUE(Tarvo->WriteThermostat(t));
  TTarvoThermostat back;
  ASSERT_TRUE(Tarvo->ReadThermostat(2, back));
  EXPECT_EQ(back, t);

  struct TMode {
    int Output;
    bool FlagA;
    std::uint8_t Value;
    bool FlagB;
  };
  for (const TMode& m : {TMode{1, true, 25, true}, TMode{2, true, 10, false}, TMode{3, false, 7, true}}) {
    ASSERT_TRUE(Tarvo->WriteOutputMode(m.Output, m.FlagA, m.Value, m.FlagB));
    // Both flags start as the opposite of what is expected, so the read has to set them.
    bool flagA = !m.FlagA, flagB = !m.FlagB;
    std::uint8_t value = 0;
    ASSERT_TRUE(Tarvo->ReadOutputMode(m.Output, flagA, value, flagB));
    EXPECT_EQ(flagA, m.FlagA) << m.Output;
    EXPECT_EQ(value, m.Value) << m.Output;
    EXPECT_EQ(flagB, m.FlagB) << m.Output;
  }
  // FlagA sets 2 and a false FlagB adds 1: output 1 has 2, output 2 has 2 + 1 = 3, and output 3
  // has 0. The outputs that were not written stay 0.
  EXPECT_EQ(Module->Snapshot().OutputModeBytes, (std::vector<std::uint8_t>{2, 3, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TarvoSim, ThermometerUnitsAndParameterRoundTrip) {
  Start();
  ASSERT_TRUE(Tarvo->WriteThermometerSettings(1, 1250, 0, -550));
  std::vector<TSimRequestRecord> log = Requests();
  ASSERT_EQ(log.size(), 1u);
  // After the first byte come numbered fields: 1 the enable flag, 2 the value 1250 (0x04E2), 3 the
  // value -550 (0xFDDA), 4 the value 0. The last argument is therefore sent ahead of the one
  // before it. The explicit length 12 keeps the two zero bytes at the end.
  EXPECT_EQ(log[0].Data, std::string("\x01\x01\x01\x02\x04\xE2\x03\xFD\xDA\x04\x00\x00", 12));
  // Every value differs from the first write, so a read that returned old settings would fail.
  ASSERT_TRUE(Tarvo->WriteThermometerSettings(0, 300, 7, -100));
  bool enabled = true;
  std::int16_t a = 0, c = 0, b = 0;
  ASSERT_TRUE(Tarvo->ReadThermometerSettings(enabled, a, c, b));
  EXPECT_FALSE(enabled);
  EXPECT_EQ(a, 300);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(b, -100);

  ASSERT_TRUE(Tarvo->WriteTemperatureUnits(1));
  // The data starts with a zero byte, so without the explicit length 2 the expected string would
  // be empty.
  EXPECT_EQ(Requests().back().Data, std::string("\x00\x01", 2));
  std::uint8_t units = 0;
  ASSERT_TRUE(Tarvo->ReadTemperatureUnits(units));
  EXPECT_EQ(units, 1);

  ASSERT_TRUE(Tarvo->WriteParameter62(42));
  std::uint8_t p = 0;
  // The value is written under one parameter number and read under the next; the read gives back
  // what was written.
  ASSERT_TRUE(Tarvo->ReadParameter63(p));
  EXPECT_EQ(p, 42);
}

TEST_F(TarvoSim, TemperatureReadingsAreAnnouncedAlsoWhenTheyFail) {
  Start();
  Module->SetTemperature(25.0);
  TTarvoTemperature reading;
  // A lower bound for the timestamp, taken from the system clock because the reading is compared
  // with that clock.
  const auto before = system_clock::now();
  ASSERT_TRUE(Tarvo->ReadTemperature(reading));
  EXPECT_TRUE(reading.Valid);
  EXPECT_DOUBLE_EQ(reading.Value, 25.0);
  EXPECT_GE(reading.Timestamp, before);
  std::vector<TTemperatureNotice> notices = Temperatures.Take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].Old.Valid);
  EXPECT_TRUE(notices[0].New.Valid);
  EXPECT_DOUBLE_EQ(notices[0].New.Value, 25.0);

  // The sensor fails: no reading, the last value stays, and the failure is announced.
  Module->SetThermometerFault(true);
  TTarvoTemperature untouched;
  // A marker no reading in this test produces; it must survive the failed call.
  untouched.Value = -1;
  EXPECT_FALSE(Tarvo->ReadTemperature(untouched));
  EXPECT_DOUBLE_EQ(untouched.Value, -1);
  notices = Temperatures.Take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].Old.Valid);
  EXPECT_DOUBLE_EQ(notices[0].Old.Value, 25.0);
  EXPECT_FALSE(notices[0].New.Valid);
  EXPECT_DOUBLE_EQ(notices[0].New.Value, 25.0);
  // Not strictly later, since two readings can fall on the same clock tick.
  EXPECT_GE(notices[0].New.Timestamp, notices[0].Old.Timestamp);
  EXPECT_FALSE(Tarvo->GetTemperature().Valid);

  Module->SetThermometerFault(false);
  Module->SetTemperature(-20.0);
  ASSERT_TRUE(Tarvo->ReadTemperature(reading));
  EXPECT_DOUBLE_EQ(reading.Value, -20.0);
  notices = Temperatures.Take();
  ASSERT_EQ(notices.size(), 1u);
  // After the sensor recovers, the old side of the notice is the failed reading, so a listener can
  // see the change from invalid to valid.
  EXPECT_FALSE(notices[0].Old.Valid);
}

TEST_F(TarvoSim, ReportMaskRoundTripAndReportsReachTheInputNotices) {
  Start();
  Prime();
  const TTarvoIOArray mask{false, true, false, false, false, false, false, true};
  ASSERT_TRUE(Tarvo->WriteInputReportMask(1, mask));
  std::vector<TSimRequestRecord> log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Inst, 0x10);
  // The flag byte, then the mask with input 1 in the lowest bit: inputs 2 and 8 give 0x02 + 0x80 =
  // 0x82.
  EXPECT_EQ(log[0].Data, "\x01\x82");
  EXPECT_TRUE(Module->Snapshot().ReportEnabled);
  EXPECT_EQ(Module->Snapshot().ReportMask, mask);

  bool enabled = false;
  // One wrong element to begin with, so the read has to set both the size and the content.
  TTarvoIOArray back{true};
  ASSERT_TRUE(Tarvo->ReadInputReportMask(enabled, back));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(back, mask);
  ASSERT_TRUE(Tarvo->ReadInputReporting(enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(Tarvo->GetInputReporting(), 1);

  // Input 1 is not in the mask: no report. Input 2 is: the report carries all inputs.
  Module->SetInput(1, true);
  Module->SetInput(2, true);
  ASSERT_TRUE(Inputs.WaitSingle(2));
  ASSERT_TRUE(Link->WaitIdle(3000));  // the list notice follows the single ones
  EXPECT_EQ(Inputs.TakeSingle(), (TIOsChngRec{{0, false, true}, {1, false, true}}));
  // Both changes came in one report, so there is a single list. Had input 1 been reported by
  // itself, there would be two.
  EXPECT_EQ(Inputs.TakeMulti().size(), 1u);
  bool value = false;
  EXPECT_TRUE(Tarvo->GetInput(2, value));
  EXPECT_TRUE(value);

  // Switched off through the cached setting, which is then answered without traffic.
  Tarvo->SetInputReporting(0);
  EXPECT_FALSE(Module->Snapshot().ReportEnabled);
  Requests();
  EXPECT_EQ(Tarvo->GetInputReporting(), 0);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(TarvoSim, ReportingFlagIsReadBesideTheMaskOfManyInputs) {
  TSimModelConfig config;
  config.InputCount = 16;
  Start(config);
  // Sets only the flag; the mask read at the end is still 16 times false.
  ASSERT_TRUE(Tarvo->WriteInputReporting(1));
  bool enabled = false;
  ASSERT_TRUE(Tarvo->ReadInputReporting(enabled));  // flag and two mask bytes
  EXPECT_TRUE(enabled);
  EXPECT_EQ(Tarvo->GetInputReporting(), 1);
  TTarvoIOArray mask;
  ASSERT_TRUE(Tarvo->ReadInputReportMask(enabled, mask));
  EXPECT_EQ(mask, TTarvoIOArray(16, false));
}

TEST_F(TarvoSim, SpontaneousInputReportsUpdateTheCache) {
  Start();
  // Before identification the cache takes the report's 8 states.
  Link->Inject(BuildPacket97(0x31, 0, 0x0D, "\x05"));
  ASSERT_TRUE(Inputs.WaitSingle(8));
  EXPECT_EQ(Inputs.TakeSingle(), FirstReading({true, false, true, false, false, false, false, false}));

  // Other spontaneous messages and reports for other addresses are ignored.
  Link->Inject(BuildPacket97(0x31, 0, 0x0C, "\xFF") + BuildPacket97(0x32, 0, 0x0D, "\xFF") +
               BuildPacket97(0x31, 0, 0x0D, "\x04"));
  ASSERT_TRUE(Inputs.WaitSingle(1));
  ASSERT_TRUE(Link->WaitIdle(3000));
  EXPECT_EQ(Inputs.TakeSingle(), (TIOsChngRec{{0, true, false}}));
}

TEST_F(TarvoSim, ReadAllFillsEveryCacheAndStopsAtTheFirstFailure) {
  Start();
  Module->SetInput(3, true);
  Module->SetCounter(3, 11);
  ASSERT_TRUE(Tarvo->WriteCounterMode(3, true, true));
  Requests();

  ASSERT_TRUE(Tarvo->ReadAll(true, true, true, true));
  // The order is fixed: identification, outputs, inputs, counters, counter modes. Identification
  // is asked for only while it is missing, so the second call below starts at 0x30.
  EXPECT_EQ(Insts(), (std::vector<std::uint8_t>{0xF3, 0x30, 0x31, 0x60, 0x6B}));
  TTarvoIOArray states;
  EXPECT_EQ(Tarvo->GetInputs(states), 8);
  EXPECT_EQ(Tarvo->GetOutputs(states), 8);
  std::uint32_t counter = 0;
  EXPECT_TRUE(Tarvo->GetCounter(3, counter));
  EXPECT_EQ(counter, 11u);
  bool b7 = false, b6 = false;
  EXPECT_TRUE(Tarvo->GetCounterMode(3, b7, b6));
  EXPECT_TRUE(b7 && b6);

  // Identified already; the inputs fail, so nothing after them is asked.
  Module->ModifyFaults([](TSimFaults& f) {
    f.Nak.Remaining = 1;
    f.Nak.Inst = 0x31;
  });
  EXPECT_FALSE(Tarvo->ReadAll(true, true, true, true));
  EXPECT_EQ(Insts(), (std::vector<std::uint8_t>{0x30, 0x31}));
}

TEST_F(TarvoSim, ConcurrentCallersAndReportsKeepTheCachesConsistent) {
  Start();
  Prime();
  // Every input is in the mask, so each switch made by the thread below causes a report that
  // competes with the replies.
  ASSERT_TRUE(Tarvo->WriteInputReportMask(1, TTarvoIOArray(8, true)));

  std::atomic<bool> stop{false};
  std::thread world([&] {
    for (int i = 0; !stop; ++i) {
      // Walks through inputs 1 to 8 and turns the direction after each round: steps 0 to 7 switch
      // on, 8 to 15 switch off.
      Module->SetInput(1 + i % 8, (i / 8) % 2 == 0);
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::thread poller([&] {
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(Tarvo->ReadAll(true, true, false, true));
      TTarvoTemperature t;
      EXPECT_TRUE(Tarvo->ReadTemperature(t));
    }
  });
  for (int i = 0; i < 6; ++i) {
    // Even steps switch on and wait, odd steps switch off without waiting, so both ways of
    // updating the output cache run against the poller.
    EXPECT_TRUE(Tarvo->SetOutput(1 + i % 3, i % 2 == 0, i % 2 == 0, 0));
    TTarvoIOArray states;
    Tarvo->GetInputs(states);
    Tarvo->GetOutputs(states);
  }
  // The poller ends first, with inputs still changing under it; only then is the switching thread
  // told to stop.
  poller.join();
  stop = true;
  world.join();

  // Quiet again: one more read makes the cache the module's picture.
  ASSERT_TRUE(Link->WaitIdle(3000));
  TTarvoIOArray states;
  ASSERT_TRUE(Tarvo->ReadInputs(states, true));
  ASSERT_TRUE(Tarvo->ReadOutputs(states, true));
  const TSimModel model = Module->Snapshot();
  TTarvoIOArray cached;
  EXPECT_EQ(Tarvo->GetInputs(cached), 8);
  EXPECT_EQ(cached, model.Inputs);
  EXPECT_EQ(Tarvo->GetOutputs(cached), 8);
  EXPECT_EQ(cached, model.Outputs);
}

// Replies of a scripted module, for layouts the simulator never produces.
class TarvoReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs for every request: a code with an entry gets its data back with 0, and a code without
    // one is refused with 1. The lock is needed because a test can change the table while the link
    // asks for a reply.
    Link = MakeRef<TTestLink>([this](const std::string& request) {
      const TKorvelFormat97 p = ParsePacket97(request);
      std::lock_guard<std::mutex> g(FM);
      const auto it = FReplies.find(p.Inst);
      if (it == FReplies.end()) return BuildPacket97(p.Adr, p.Sig, 1);
      return BuildPacket97(p.Adr, p.Sig, 0, it->second);
    });
    ASSERT_TRUE(Link->Open());
    Stack = MakeRef<TKorvelStack>();
    Stack->SetCommunicationInterface(Link);
    Tarvo = MakeRef<TTarvo>(0x31);
    Tarvo->SetStack(Stack);
  }
  void TearDown() override {
    Tarvo->SetStack(nullptr);
    Stack->SetCommunicationInterface(nullptr);
  }
  // A reply stays in force for its code until it is replaced, however many requests use it.
  void Reply(std::uint8_t inst, const std::string& data) {
    std::lock_guard<std::mutex> g(FM);
    FReplies[inst] = data;
  }

  std::mutex FM;
  std::map<std::uint8_t, std::string> FReplies;
  TRef<TTestLink> Link;
  TRef<TKorvelStack> Stack;
  TRef<TTarvo> Tarvo;
};

TEST_F(TarvoReplies, EveryReadChecksTheReplyLayout) {
  // Fields numbered 1 to 6 start at offsets 1, 3, 6, 9, 12 and 23, padded with zeros to 34 bytes.
  // The values are 1250 in field 2, -550 in field 3 and 9 in field 4.
  std::string thermometer = B({1, 1, 1, 2, 0x04, 0xE2, 3, 0xFD, 0xDA, 4, 0, 9, 5});
  thermometer.resize(23, '\0');
  thermometer += B({6});
  thermometer.resize(34, '\0');
  std::string wrongField = thermometer;
  // Changes the number of the last field from 6 to 7 and keeps the length, so only a check of the
  // field numbers can refuse it.
  wrongField[23] = 7;

  // Each read gives true only when it succeeds with the values the good layout holds.
  using TRead = std::function<bool(TTarvo&)>;
  // The values are compared as well as the result, so a layout read at the wrong offset fails even
  // if the call reports success.
  const TRead temperature = [](TTarvo& t) {
    TTarvoTemperature r;
    return t.ReadTemperature(r) && r.Value == -20.0;
  };
  const TRead name = [](TTarvo& t) {
    std::string n;
    std::uint8_t number = 0;
    return t.ReadInputName(1, n, number) && n == "Hall" && number == 2;
  };
  const TRead units = [](TTarvo& t) {
    std::uint8_t u = 0;
    return t.ReadTemperatureUnits(u) && u == 2;
  };
  const TRead parameter = [](TTarvo& t) {
    std::uint8_t v = 0;
    return t.ReadParameter63(v) && v == 5;
  };
  const TRead thermometerSettings = [](TTarvo& t) {
    bool enabled = false;
    std::int16_t a = 0, c = 0, b = 0;
    return t.ReadThermometerSettings(enabled, a, c, b) && enabled && a == 1250 && b == -550 && c == 9;
  };
  const TRead reporting = [](TTarvo& t) {
    bool enabled = false;
    return t.ReadInputReporting(enabled) && enabled;
  };
  const TRead thermostat = [](TTarvo& t) {
    TTarvoThermostat th;
    return t.ReadThermostat(1, th) && th.Output == 1;
  };
  const TRead outputMode = [](TTarvo& t) {
    bool a = false, b = false;
    std::uint8_t v = 0;
    return t.ReadOutputMode(1, a, v, b) && a && v == 5;
  };
  // A width of 16 bits means two bytes per counter, so 1, 2 is 0x0102. A width of 0 gives no value
  // size and must be refused.
  const TRead counter = [](TTarvo& t) {
    std::uint32_t v = 0;
    return t.ReadCounter(1, v, true, false) && v == 0x0102;
  };

  struct TCase {
    const char* What;
    std::uint8_t Inst;
    std::string Data;
    const TRead* Read;
    bool Ok;
  };
  const TCase cases[] = {
      {"temperature -20.0", 0x51, B({0, 0xFF, 0x38}), &temperature, true},
      {"temperature of 2 bytes", 0x51, B({0, 0xFA}), &temperature, false},
      {"name of 21 bytes", 0x3B, "2Hall" + std::string(16, '\0'), &name, true},
      {"name of 20 bytes", 0x3B, "2Hall" + std::string(15, '\0'), &name, false},
      {"units of 2 bytes", 0x1D, B({0, 2}), &units, true},
      {"units of 1 byte", 0x1D, B({2}), &units, false},
      {"parameter of 1 byte", 0x63, B({5}), &parameter, true},
      {"parameter of 2 bytes", 0x63, B({5, 5}), &parameter, false},
      {"thermometer of 34 bytes", 0x14, thermometer, &thermometerSettings, true},
      {"thermometer of 33 bytes", 0x14, thermometer.substr(0, 33), &thermometerSettings, false},
      {"thermometer with a wrong field", 0x14, wrongField, &thermometerSettings, false},
      {"reporting of 2 bytes", 0x11, "a\x01", &reporting, true},
      {"reporting with the mask of 16 inputs", 0x11, "a\x01\x01", &reporting, true},
      {"reporting with 9 mask bytes", 0x11, "a" + std::string(9, '\x01'), &reporting, false},
      {"thermostat of 8 bytes", 0x1B, B({1, 0, 0, 0, 0, 0, 0, 0}), &thermostat, true},
      {"thermostat of 9 bytes", 0x1B, B({1, 0, 0, 0, 0, 0, 0, 0, 0}), &thermostat, false},
      {"output mode of 2 bytes", 0x36, B({2, 5}), &outputMode, true},
      {"output mode of 3 bytes", 0x36, B({2, 5, 0}), &outputMode, false},
      {"counter of 16 bits", 0x60, B({16, 1, 2}), &counter, true},
      {"counters without a width", 0x60, B({0, 1, 2}), &counter, false},
  };
  // One device serves all the cases in turn, so a refused reply must not disturb the reads that
  // follow it. The name tells which row failed.
  for (const TCase& c : cases) {
    Reply(c.Inst, c.Data);
    EXPECT_EQ((*c.Read)(*Tarvo), c.Ok) << c.What;
  }
}

TEST_F(TarvoReplies, ReportMaskWithTooFewBitsKeepsTheMask) {
  // The test never calls ReadInfo, yet the mask below has 16 elements: the mask read learns the
  // input count from this reply.
  Reply(0xF3, "TARVO RS 16/4; v0100.03.30; f97");
  Reply(0x11, "B\x01");  // 8 bits for 16 inputs
  bool enabled = false;
  // Three elements grow to 16 with false in the new places. The single mask byte covers just 8
  // inputs, so it is not applied and the old elements 0 and 2 stay, while the flag is still taken.
  TTarvoIOArray mask{true, false, true};
  ASSERT_TRUE(Tarvo->ReadInputReportMask(enabled, mask));
  EXPECT_TRUE(enabled);
  TTarvoIOArray expected(16, false);
  expected[0] = expected[2] = true;
  EXPECT_EQ(mask, expected);

  // Two bytes cover all 16 inputs, so the mask is replaced: 0x01 in the last byte is input 1 and
  // 0x80 in the first is input 16. The flag letter 'n' reads as off, where 'B' read as on.
  Reply(0x11, "n\x80\x01");
  ASSERT_TRUE(Tarvo->ReadInputReportMask(enabled, mask));
  EXPECT_FALSE(enabled);
  expected.assign(16, false);
  expected[0] = expected[15] = true;
  EXPECT_EQ(mask, expected);
}

}  // namespace
