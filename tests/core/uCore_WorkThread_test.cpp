// The poll thread against the simulated module: identification, configuration and
// live values, old and new firmware, and the ways reads fail.

#include "core/uCore_WorkThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "CorePoll.h"

using namespace tarvo::core;

namespace {

// Runs the poll thread against a simulated module on a loopback address and compares what it
// leaves in the data manager with what the simulator was set up to hold. A test prepares the
// simulator, starts polling through TCorePoll and waits for a condition or a number of cycles.
// Shared fields are then compared under a read guard, because the poll thread may be writing them
// at the same time. Identification and configuration are judged by their Valid flags, live values
// by error counters that stand at 0 after a good read. The helper supplies a default model, so a
// test names only what differs.
TSimModelConfig Config(const char* connection = "RS", int inputs = 4, int outputs = 2, int minor = 30) {
  return HallModel(connection, inputs, outputs, minor);
}


TEST(WorkThread, RefusesMissingCollaborators) {
  TDataManager dm;
  try {
    TWorkThread t(&dm, nullptr);
    // Reached only when the constructor accepts the null pointer; FAIL then leaves the test, so
    // the handler below is the only way to pass.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TWorkThread.Create");
  }
}

TEST(WorkThread, WithoutConnectionEverythingStaysInvalid) {
  TCorePoll poll;
  poll.Cycles(3);
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_FALSE(poll.Data.Info.Valid);
  EXPECT_FALSE(poll.Data.Configuration.Valid);
  // Three cycles without a connection must not turn Never into an ordinary count of failures, so
  // "no good read yet" stays distinguishable from "a few reads failed".
  EXPECT_EQ(poll.Data.Fresh->InputErrorCount(), TDataErrorCount::Never);
}

TEST(WorkThread, ReadsIdentificationConfigurationAndLiveValues) {
  TCoreSimModule sim(Config(), "127.0.0.101");
  sim.Module.Modify([](TSimModel& m) {
    // The record is 21 bytes: one leading digit, 18 bytes of name padded with zeros (4 + 14), then
    // the on and off pictures. The digit 2 makes the input hidden and is not part of the name, so
    // the test expects "Gate", Shown false and picture 5.
    m.InputNames[1] = std::string("2Gate") + std::string(14, '\0') + "\x05\x06";
    m.ReportEnabled = true;
    // Reporting is on for the module, but the mask has only the second input set, so Change must
    // be true for Inputs[1] and false for Inputs[0].
    m.ReportMask = {false, true, false, false};
    m.CounterModes[0] = SimCounterOff;  // both mode bits
    m.Sampling = 7;
  });
  // The simulator counts inputs and counters from 1, the live data from 0: input 2 is read back
  // with Get(1) and counter 1 with Get(0).
  sim.Module.SetInput(2, true);
  sim.Module.SetCounter(1, 42);
  sim.Module.SetTemperature(23.4);
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  // A valid configuration does not prove that a live read has happened, so the input counter is
  // waited for separately.
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->InputErrorCount() == 0; }));
  TReadGuard<TDataManager> g(poll.Data);
  const DM_TInfoData& info = poll.Data.Info;
  // The minor version counts hundredths: 3 + 30 / 100 = 3.3.
  EXPECT_DOUBLE_EQ(info.Version, 3.3);
  EXPECT_EQ(info.Kind, 0);
  EXPECT_EQ(info.Device, "TARVO RS 4/2");
  EXPECT_EQ(info.Info, sim.Module.Snapshot().IdentificationText());
  EXPECT_EQ(info.ProductNumber, 12);
  EXPECT_EQ(info.SerialNumber, 345);
  EXPECT_EQ(info.Mac, "");
  const DM_TConfigurationData& c = poll.Data.Configuration;
  ASSERT_EQ(c.Inputs.size(), 4u);
  ASSERT_EQ(c.Outputs.size(), 2u);
  EXPECT_EQ(c.Inputs[1].Name, "Gate");
  EXPECT_FALSE(c.Inputs[1].Shown);
  EXPECT_EQ(c.Inputs[1].OnPicture, 5);
  EXPECT_TRUE(c.Inputs[1].Change);
  EXPECT_FALSE(c.Inputs[0].Change);
  EXPECT_TRUE(c.Inputs[0].CounterBit1);
  EXPECT_TRUE(c.Inputs[0].CounterBit0);
  EXPECT_EQ(c.Inputs[0].Sampling, 7);
  EXPECT_EQ(c.Inputs[0].Name, "");
  EXPECT_EQ(c.Inputs[0].OnPicture, 3);
  EXPECT_EQ(c.Inputs[0].OffPicture, 4);
  EXPECT_TRUE(c.Outputs[0].ThermostatValid);
  EXPECT_EQ(c.Outputs[0].Thermostat.Limit1, 1250);
  ASSERT_EQ(c.Thermometers.size(), 1u);
  EXPECT_EQ(c.Name, "Hall");
  EXPECT_EQ(c.Address, 0x31);
  EXPECT_EQ(c.BaudRate, 115200);
  EXPECT_TRUE(c.TextIdentity);
  EXPECT_FALSE(c.EthernetValid);
  // The live values have a guard of their own, taken here after the data manager's; the sixty-four
  // input test nests them in the same order.
  TReadGuard<IFreshData> f(*poll.Data.Fresh);
  EXPECT_TRUE(poll.Data.Fresh->GetInputs()->Get(1));
  EXPECT_FALSE(poll.Data.Fresh->GetInputs()->Get(0));
  EXPECT_EQ(poll.Data.Fresh->GetCounters()->Get(0), 42u);
  EXPECT_NEAR(poll.Data.Fresh->GetTemperatures()->Get(0), 23.4, 1e-9);
}

TEST(WorkThread, OldFirmwareDefaultsAndOptionalReads) {
  TCoreSimModule sim(Config("USB", 2, 1, 20), "127.0.0.102");
  sim.Module.Modify([](TSimModel& m) { m.ReportEnabled = true; });
  // With minor version 20 a refusal of this read must not hold up the configuration; the units
  // fall back to 0. The next test expects the opposite from minor version 30.
  sim.Refuse(0x1D);  // temperature units
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  TReadGuard<TDataManager> g(poll.Data);
  const DM_TConfigurationData& c = poll.Data.Configuration;
  EXPECT_EQ(poll.Data.Info.Kind, 1);
  EXPECT_EQ(c.TemperatureUnits, 0);
  EXPECT_EQ(c.Inputs[0].Name, "");  // "---" placeholder
  EXPECT_EQ(c.Inputs[0].OnPicture, 3);
  EXPECT_EQ(c.Inputs[0].OffPicture, 4);
  EXPECT_TRUE(c.Inputs[1].Change);  // the global flag alone on old firmware
  EXPECT_EQ(c.Outputs[0].Name, "");
  EXPECT_EQ(c.Outputs[0].OffPicture, 4);
}

TEST(WorkThread, NewFirmwareNeedsItsUnits) {
  TCoreSimModule sim(Config("RS", 2, 1, 30), "127.0.0.103");
  sim.Refuse(0x1D);
  TCorePoll poll(&sim);
  // Identification is awaited first, so that an invalid configuration afterwards comes from the
  // refused read and not from a module that was never reached.
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Info.Valid; }));
  poll.Cycles(2);
  {
    // The inner block releases the guard before the wait below; held any longer, it would keep the
    // poll thread from storing the configuration.
    TReadGuard<TDataManager> g(poll.Data);
    EXPECT_FALSE(poll.Data.Configuration.Valid);
  }
  // Instruction 0 lifts the refusal.
  sim.Refuse(0);
  EXPECT_TRUE(poll.WaitConfigured());  // retried in the next cycle
}

TEST(WorkThread, FailingSerialNumberStillIdentifies) {
  TCoreSimModule sim(Config(), "127.0.0.104");
  // The refused read costs only the two numbers, which become 0; the module still gets as far as a
  // valid configuration.
  sim.Refuse(0xFA);
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_EQ(poll.Data.Info.ProductNumber, 0);
  EXPECT_EQ(poll.Data.Info.SerialNumber, 0);
}

TEST(WorkThread, ModuleWithoutInputs) {
  TCoreSimModule sim(Config("RS", 0, 2), "127.0.0.105");
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->OutputErrorCount() == 0; }));
  // Two more cycles give the input and counter error counts time to rise if a group with nothing
  // to read were treated as a failed read.
  poll.Cycles(2);
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_TRUE(poll.Data.Configuration.Inputs.empty());
  EXPECT_EQ(poll.Data.Fresh->InputErrorCount(), 0);
  EXPECT_EQ(poll.Data.Fresh->CounterErrorCount(), 0);
}

TEST(WorkThread, SixtyFourInputsHaveSixtyCounters) {
  TCoreSimModule sim(Config("RS", 64, 1), "127.0.0.106");
  // Counter 60 is the last one although there are 64 inputs, so it is found at index 59 and the
  // array ends there.
  sim.Module.SetCounter(60, 600);
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured(30000));
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->CounterErrorCount() == 0; }));
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_EQ(poll.Data.Configuration.Inputs.size(), 64u);
  TReadGuard<IFreshData> f(*poll.Data.Fresh);
  EXPECT_EQ(poll.Data.Fresh->GetCounters()->GetCount(), 60);
  EXPECT_EQ(poll.Data.Fresh->GetCounters()->Get(59), 600u);
}

TEST(WorkThread, FailedLiveReadsRaiseTheErrorCounters) {
  TCoreSimModule sim(Config(), "127.0.0.107");
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  // The counter has to reach 0 first, so that a value of 2 or more later can only come from the
  // injected fault and not from the state before the first read.
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->TemperatureErrorCount() == 0; }));
  sim.Module.SetThermometerFault(true);
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->TemperatureErrorCount() >= 2; }));
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_EQ(poll.Data.Fresh->InputErrorCount(), 0);
}

TEST(WorkThread, PacketAddressedFFCountsAsAFailedRead) {
  TCoreSimModule sim(Config(), "127.0.0.112");
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->InputErrorCount() == 0; }));
  sim.AdrFFInst = 0x31;  // inputs
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->InputErrorCount() >= 2; }));
  {
    TReadGuard<TDataManager> g(poll.Data);
    EXPECT_TRUE(poll.Data.Configuration.Valid);
    EXPECT_EQ(poll.Data.Fresh->TemperatureErrorCount(), 0);  // the rest of the cycle ran
  }
  // Zero ends the fault, and the next good read has to bring the counter back to 0.
  sim.AdrFFInst = 0;
  EXPECT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Fresh->InputErrorCount() == 0; }));
}

TEST(WorkThread, CzechAndQuotedNamesArriveAsUtf8) {
  TCoreSimModule sim(Config(), "127.0.0.108");
  sim.Module.Modify([](TSimModel& m) {
    // windows-1250: 0x8E Ž, 0xFD ý, 0xF9 ů, 0xF2 ň
    m.InputNames[0] = std::string("0\x8Elut\xFD k\xF9\xF2") + std::string(9, '\0') + "\x03\x04";
    // This record is 16 bytes: a leading 0x01, eight characters and seven zeros. The leading byte
    // must not show up in the name.
    m.UserName = std::string("\x01Say \"hi\"") + std::string(7, '\0');
  });
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  TReadGuard<TDataManager> g(poll.Data);
  // The four accented letters take two bytes each in UTF-8, so nine characters arrive as 13 bytes.
  EXPECT_EQ(poll.Data.Configuration.Inputs[0].Name, "\xC5\xBDlut\xC3\xBD k\xC5\xAF\xC5\x88");
  EXPECT_EQ(poll.Data.Configuration.Name, "Say \"hi\"");
}

TEST(WorkThread, EthernetModuleReadsItsSetupMenu) {
  TCoreSimModule sim(Config("ETH"), "127.0.0.109", true);
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitConfigured());
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_EQ(poll.Data.Info.Kind, 2);
  EXPECT_EQ(poll.Data.Info.Mac, "00-20-4A-8B-1C-2D");
  EXPECT_TRUE(poll.Data.Configuration.EthernetValid);
  EXPECT_EQ(poll.Data.Configuration.Ethernet.LocalPort, 10001);
  EXPECT_EQ(poll.Data.Configuration.Ethernet.IP, (TIPv4{192, 168, 1, 254}));
}

TEST(WorkThread, EthernetModuleWithoutSetupMenuIsNotIdentified) {
  // Without the setup menu the identification itself fails, not just the Ethernet part of the
  // configuration, so Info stays invalid after three full cycles.
  TCoreSimModule sim(Config("ETH"), "127.0.0.110", false);
  TCorePoll poll(&sim);
  poll.Cycles(3);
  TReadGuard<TDataManager> g(poll.Data);
  EXPECT_FALSE(poll.Data.Info.Valid);
}

TEST(WorkThread, ReportsEachLiveReadLength) {
  TCoreSimModule sim(Config(), "127.0.0.111");
  // The thread is created stopped, so that the observer is in place before the first live read;
  // Resume below starts it.
  TCorePoll poll(&sim, false);
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> last{0};
  poll.Thread.SetFreshDataObserver([&](std::uint32_t us) {
    // The length is stored before the count goes up, so a test that sees two calls also sees a
    // measured length.
    last = us;
    ++calls;
  });
  poll.Thread.Resume();
  ASSERT_TRUE(poll.WaitConfigured());
  ASSERT_TRUE(poll.WaitUntil([&](TDataManager&) { return calls >= 2; }));
  EXPECT_GT(last.load(), 0u);
}

// With input change reporting on, a change the module reports ($0D) reaches the data
// manager and the change notices although the poll cannot read the inputs.
TEST(WorkThread, AReportedInputChangeReachesTheDataManagerAtOnce) {
  TCoreSimModule sim(Config(), "127.0.0.162");
  TCorePoll poll(&sim);
  ASSERT_TRUE(poll.WaitUntil([](TDataManager& d) { return d.Configuration.Valid && d.Fresh->InputErrorCount() == 0; }));
  ITarvoEx& tarvo = *poll.Manager.Tarvo;
  // The test sends a command of its own on the connection the poll thread uses, so it brackets it
  // with BeginWrite and EndWrite.
  poll.Manager.BeginWrite();
  ASSERT_TRUE(tarvo.WriteInputReportMask(1, TTarvoIOArray(4, true)));
  poll.Manager.EndWrite();
  std::atomic<int> changed{0};
  // The address of the local counter serves as the key for removing the callback. Indexes count
  // from 0 here, so input 3 of the simulator is reported as 2.
  tarvo.InputChangedEventer().AddCallback(&changed, [&](ITarvo*, std::uint16_t index, bool oldState, bool newState) {
    if (index == 2 && !oldState && newState) ++changed;
  });
  // The poll's own input read goes unanswered from now on.
  sim.Module.ModifyFaults([](TSimFaults& f) {
    // With instruction 0x31 unanswered, the new state can reach the data manager only through the
    // module's own report.
    f.Silent.Remaining = SimFaultAlways;
    f.Silent.Inst = 0x31;
  });
  sim.Module.SetInput(3, true);
  EXPECT_TRUE(poll.WaitUntil([](TDataManager& d) {
    TReadGuard<IFreshData> f(*d.Fresh);
    return d.Fresh->GetInputs()->Get(2);
  }, 5000));
  EXPECT_EQ(changed.load(), 1);
  // The callback refers to a local that is destroyed before the poll object, so it has to be
  // removed while that local still exists.
  tarvo.InputChangedEventer().RemoveCallback(&changed);
}

}  // namespace
