// tarvofx-server with its Modbus gateway, as a process against tarvo-sim: the module over
// Modbus with the link state the program keeps, the map document, the start message, a
// port that is taken, and the read-only setting from config.xml.
#include "app/uModbusStart.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ModbusTestClient.h"
#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestServerHome.h"
#include "tests/support/uTestWait.h"

#if defined(TARVOFX_SERVER_EXE) && defined(TARVO_SIM_EXE)

namespace {

// Starts the real server executable in a home directory of the test's own and talks to it from
// outside: over Modbus, over HTTP and through standard error. The Modbus port is fixed at 1502, so
// every test takes a different loopback number for its gateway (2, 3 and 4) and none can find the
// port held by another.
class ModbusServerProcess : public TServerHomeTest {
 protected:
  // The settings file with these attributes besides the address, a free web port and English.
  void WriteRoot(const std::string& attributes) {
    // The attributes go into the XML as they are, so the caller writes the quotes. With web port 0
    // the real port is known only from the server's ready line, from which the tests read it.
    WriteConfig("<Root Adr=\"49\" WebPort=\"0\" Language=\"e\" " + attributes + "/>");
  }
  // tarvo-sim on a loopback address of this test's own; its connection string.
  std::string StartSim(std::unique_ptr<TTestProcess>& sim) {
    const std::string host = OwnLoopback(1);
    // Port 0 lets the system choose a free port; the simulator prints the chosen one in its first
    // line, as tcp=host:port.
    sim = std::make_unique<TTestProcess>(TARVO_SIM_EXE, std::vector<std::string>{"--tcp", host + ":0", "--no-pty",
                                                                                 "--no-setup-menu", "--kind", "RS",
                                                                                 "--inputs", "8", "--outputs", "6"});
    const std::string ready = sim->ReadLine();
    const std::string port = Field(ready, "tcp=" + host + ":");
    // EXPECT and not ASSERT, because the fatal macros of GoogleTest return without a value and
    // this method returns a string.
    EXPECT_FALSE(port.empty()) << ready;
    return "provider=TCP_CLIENT;host=" + host + ";port=" + port + ";KeepAlive=500";
  }
};

TEST_F(ModbusServerProcess, ServesTheModuleOverModbusAndItsMap) {
  std::unique_ptr<TTestProcess> sim;
  // The simulator is started while the argument is built, so it already listens when its port is
  // written to the settings and when the server reads them.
  WriteRoot("ConnectionString=\"" + StartSim(sim) + "\"");
  const std::string modbus = OwnLoopback(2);
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--modbus", modbus + ":1502"}, Env());
  const std::string ready = server.ReadLine();
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);

  TModbusTestClient c(modbus, 1502);
  ASSERT_TRUE(c.Connected);
  // Online and current once the program has read the module.
  ASSERT_TRUE(WaitUntil([&] { return c.InputRegisters(1001, 1) == std::vector<std::uint16_t>{0x0003}; }, 20000));
  // The simulator numbers inputs from 1 and Modbus addresses start at 0: input 2 is address 1, the
  // second character of the string.
  sim->Write("input 2 1\n");
  EXPECT_TRUE(WaitUntil([&] { return c.InputBits(0, 8) == "01000000"; }, 10000)) << c.InputBits(0, 8);
  // Address 2 is output 3. The libmodbus call returns the number of bits written, so 1 is success.
  ASSERT_EQ(modbus_write_bit(c.Context, 2, 1), 1);
  // Asks the simulator itself, which proves that the write reached the module and was not merely
  // acknowledged by the gateway.
  sim->Write("output 3\n");
  EXPECT_NE(sim->ReadOutUntil("ok 1\n").find("ok 1\n"), std::string::npos);

  TTestHttpClient http("127.0.0.1", std::stoi(Field(ready, "http://127.0.0.1:")));
  auto map = http.Get("/modbus-map.csv");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Status, 200);
  EXPECT_EQ(map->Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(map->Body.rfind("table,address,reference,type,access,name,description\r\n", 0), 0u) << map->Body;
  // Six outputs give the coil addresses 0 to 5. The last row is address 5 with reference 6, and a
  // row for address 6 must not exist.
  EXPECT_NE(map->Body.find("\r\ncoil,5,6,bool,read-write,"), std::string::npos) << map->Body;
  EXPECT_EQ(map->Body.find("\r\ncoil,6,"), std::string::npos) << map->Body;

  // The module gone: the program says the link is lost, writes get 0B, reads answer.
  EXPECT_EQ(sim->Stop(SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return c.InputRegisters(1001, 1) == std::vector<std::uint16_t>{0}; }, 20000));
  // Function 05 writes coil 0, and FF 00 means on. The reply carries 05 with the high bit set
  // (85), which marks an exception, and code 0B: the device behind the gateway does not respond.
  EXPECT_EQ(c.Pdu("05 00 00 FF 00"), "85 0B");
  // Input 2, set before the link was lost, is still reported as on: reads answer from the last
  // known state.
  EXPECT_EQ(c.InputBits(0, 8), "01000000");

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // Read after the process has ended, so the text is complete.
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("Modbus TCP gateway listening on " + modbus + ":1502. Modbus has no authentication: whoever "
                     "reaches this address can read the module and switch its outputs."),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadConfig().find("Modbus"), std::string::npos) << "--modbus is for this run";
}

TEST_F(ModbusServerProcess, ATakenPortIsSaidAndTheRestRuns) {
  const std::string host = OwnLoopback(3);
  // The test holds the port itself, bound and listening before the server starts, and closes it
  // only at the end. The gateway must then fail to listen on the same address and port.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1502);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  WriteRoot("");
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--demo", "--modbus", host + ":1502"}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  TTestHttpClient http("127.0.0.1", std::stoi(Field(ready, "http://127.0.0.1:")));
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 200);
  auto map = http.Get("/modbus-map.csv");
  ASSERT_TRUE(map);
  EXPECT_NE(map->Status, 200);  // no gateway, no map
  // A gateway that could not start does not change the exit status.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("Modbus TCP gateway not started: cannot listen on " + host +
                     ":1502: Address already in use (another program uses the port)"),
            std::string::npos)
      << err;
  ::close(taken);
}

TEST_F(ModbusServerProcess, ReadOnlyGatewayFromTheSettingsFile) {
  const std::string host = OwnLoopback(4);
  // Here the address comes from the settings file and no --modbus option is given, the opposite of
  // the first test.
  WriteRoot("Modbus=\"" + host + ":1502\" ModbusReadOnly=\"True\"");
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--demo"}, Env());
  ASSERT_EQ(server.ReadLine().rfind("tarvofx-server ready", 0), 0u) << server.ReadAllErr(100);
  TModbusTestClient c(host, 1502);
  ASSERT_TRUE(WaitUntil([&] { return c.InputRegisters(1001, 1) == std::vector<std::uint16_t>{0x0003}; }, 20000));
  // The same write as in the first test, but the exception code is 01, illegal function: the
  // gateway refuses the write although the module is online.
  EXPECT_EQ(c.Pdu("05 00 00 FF 00"), "85 01");
  // Coils can still be read, and the refused write has left this one off.
  EXPECT_EQ(c.Coils(0, 1), "0");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_NE(server.ReadAllErr().find("can read the module (writes are off)."), std::string::npos);
  // The test never wrote ModbusUnitId, so the server has saved the settings itself and added the
  // default. The attributes are compared as one string, so their order matters too.
  EXPECT_NE(ReadConfig().find("Modbus=\"" + host + ":1502\" ModbusReadOnly=\"True\" ModbusUnitId=\"any\""),
            std::string::npos)
      << ReadConfig();
}

}  // namespace

#endif
