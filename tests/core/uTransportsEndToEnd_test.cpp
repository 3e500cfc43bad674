// End to end over the real transports: a connection string through the provider
// registry, the protocol stack and TTarvo against the simulated module, once over
// TCP (the module's data port on its own loopback address) and once over a serial
// line (the simulator's pseudo-terminal, named by COM number through the device
// folder and directly by path).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "CoreDeviceSide.h"
#include "CoreSimModule.h"
#include "comm/transports/uComPortTable.h"
#include "comm/uCI_Registry.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"
#include "sim/uSimModule.h"
#include "sim/uSimPtyLink.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

namespace {

// Reads a simulated module's whole state through a real transport and compares it with what was
// set on the module. Each test starts a TCP listener or a pseudo-terminal that serves sessions of
// the module, then names that endpoint in a connection string. The same configuration builds the
// module and supplies the expected identification, so the checks are shared and only the transport
// differs. The device side lives in an inner scope, which ends the connection before the listener
// or terminal is stopped.
TSimModelConfig Module(const char* connection) {
  TSimModelConfig c = SimModel(connection, 8, 6);
  c.Thermometer = true;
  c.Temperature = 23.4;
  return c;
}

class TDeviceSide : public TCoreDeviceSide {
 public:
  using TCoreDeviceSide::TCoreDeviceSide;

  // What the poll thread reads: identification, inputs, outputs, counters, temperature.
  void ReadsEverything(TSimModule& module, const TSimModelConfig& config) {
    ASSERT_TRUE(Link);
    ASSERT_TRUE(Link->Open());
    ASSERT_TRUE(Tarvo->ReadInfo());
    TTarvoInfo info;
    ASSERT_TRUE(Tarvo->GetInfo(info));
    EXPECT_EQ(config.IdentificationText(), info.KorvelInfo.Text);
    EXPECT_EQ(config.Connection, info.ConnectionText);
    EXPECT_EQ(8, info.InputCount);
    EXPECT_EQ(6, info.OutputCount);

    ASSERT_TRUE(module.SetInputs({true, false, false, true, false, false, false, true}));
    TTarvoIOArray inputs;
    ASSERT_TRUE(Tarvo->ReadInputs(inputs, true));
    EXPECT_EQ((TTarvoIOArray{true, false, false, true, false, false, false, true}), inputs);

    // Clears every output first, so the expected pattern does not depend on the model's initial
    // state.
    module.Modify([](TSimModel& m) {
      m.Outputs.assign(m.Outputs.size(), false);
      m.Outputs[1] = true;
      m.Outputs[5] = true;
    });
    TTarvoIOArray outputs;
    ASSERT_TRUE(Tarvo->ReadOutputs(outputs, true));
    ASSERT_GE(outputs.size(), 6u);  // whole bytes of bits come back
    // Six outputs need one byte, which can come back as eight flags; the spare ones are cut off
    // before comparing.
    outputs.resize(6);
    EXPECT_EQ((TTarvoIOArray{false, true, false, false, false, true}), outputs);

    // Counters are numbered from 1 here, so counter 3 is read at index 2. Its value 123456 is
    // above 65535, so a result cut to 16 bits would fail.
    ASSERT_TRUE(module.SetCounter(3, 123456));
    ASSERT_TRUE(module.SetCounter(8, 7));
    TTarvoCounterArray counters;
    ASSERT_TRUE(Tarvo->ReadCounters(counters, false, true));
    ASSERT_EQ(8u, counters.size());
    EXPECT_EQ(123456u, counters[2]);
    EXPECT_EQ(7u, counters[7]);

    // Differs from the configured 23.4 and is negative, so neither a stale reading nor a lost sign
    // can pass.
    module.SetTemperature(-4.5);
    TTarvoTemperature t;
    ASSERT_TRUE(Tarvo->ReadTemperature(t));
    EXPECT_TRUE(t.Valid);
    EXPECT_NEAR(-4.5, t.Value, 0.05);
  }
};

TEST(TarvoOverTransports, OverTcp) {
  const TSimModelConfig config = Module("ETH");
  TSimModule module(config);
  // Port 0 lets the system choose a free port; the real number is known after Start and goes into
  // the connection string.
  TSimTcpListener listener("tcp", "127.0.0.71", 0, SimSessionFactory(module));
  std::string error;
  ASSERT_TRUE(listener.Start(error)) << error;
  {
    TDeviceSide side("provider=TCP_CLIENT;host=127.0.0.71;port=" + std::to_string(listener.Port()) +
                     ";ConnectionTimeout=2000;KeepAlive=5000");
    side.ReadsEverything(module, config);
  }
  listener.Stop();
}

TEST(TarvoOverTransports, OverASerialLineByComNumber) {
  const TSimModelConfig config = Module("RS");
  TSimModule module(config);
  TSimPtyLink pty(SimSessionFactory(module));
  std::string error;
  ASSERT_TRUE(pty.Start(error)) << error;
  // A writable array, because mkdtemp replaces the X characters in place with the unique name.
  char tmpl[] = "/tmp/tarvo-dev-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Gives the pseudo-terminal the name ttyUSB0 inside a private folder, which the environment
  // variable then puts in place of the device folder. COM number 33 resolves to that name.
  ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir + "/ttyUSB0").c_str()), 0);
  ::setenv(tarvo::comm::ComPortDevDirVariable, dir.c_str(), 1);
  {
    TDeviceSide side("provider=SERIAL_PORT;comport=33;baudrate=115200");  // ttyUSB0
    side.ReadsEverything(module, config);
  }
  ::unsetenv(tarvo::comm::ComPortDevDirVariable);
  // Removes the link itself, not the terminal it points to.
  std::filesystem::remove_all(dir);
  pty.Stop();
}

TEST(TarvoOverTransports, OverASerialLineByDevicePath) {
  const TSimModelConfig config = Module("RS");
  TSimModule module(config);
  TSimPtyLink pty(SimSessionFactory(module));
  std::string error;
  ASSERT_TRUE(pty.Start(error)) << error;
  {
    // A pseudo-terminal has no physical line, so these settings do not alter the bytes; the test
    // shows that they are accepted and the exchange still works.
    TDeviceSide side("provider=SERIAL_PORT;device=" + pty.SlavePath() + ";baudrate=9600;parity=Even;stopbits=2");
    side.ReadsEverything(module, config);
  }
  pty.Stop();
}

}  // namespace
