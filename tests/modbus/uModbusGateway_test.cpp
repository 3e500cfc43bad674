// The gateway against the simulated module: reads and writes through libmodbus's
// client and Debian's mbpoll, every exception, many clients at once, and clients that
// misbehave.
#include "modbus/uModbusGateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ModbusSimGateway.h"
#include "tests/support/uTestProcess.h"

using namespace tarvo::modbus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until the condition holds, generously: the module is polled every 100 ms.
bool Eventually(const std::function<bool()>& condition) { return WaitUntil(condition, 15000); }

// A plain TCP connection to the gateway, for clients that do not speak Modbus properly.
class TRawClient {
 public:
  TRawClient(const std::string& host, int port) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TRawClient() { ::close(Fd); }
  void Send(const std::string& bytes) { EXPECT_EQ(::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // True when the gateway closed the connection within the time (what it sent before is skipped).
  bool ClosedWithin(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  int Fd = -1;
  bool Connected = false;
};

#ifdef MBPOLL_EXE
struct TMbpoll {
  int Exit = -1;
  std::string Out;
};
TMbpoll Mbpoll(const TModbusSimGateway& g, std::vector<std::string> args) {
  args.insert(args.begin(), {"-m", "tcp", "-p", std::to_string(g.Port()), "-a", "49", "-0", "-1", "-o", "5"});
  // The host goes after the options, the values to write after the host.
  auto host = std::find(args.begin(), args.end(), "HOST");
  *host = g.Host();
  TTestProcess p(MBPOLL_EXE, args);
  TMbpoll r;
  r.Out = p.ReadOutUntil(std::string(1, '\0'), 15000);
  r.Exit = p.Wait(5000);
  r.Out += p.ReadAllErr(1000);
  return r;
}
#endif

TEST(ModbusGateway, ReadsTheModulesPicture) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  TSimModule& m = g.Sim.Module();
  m.SetInputs({true, false, true, false, false, false, false, true});
  m.SetCounter(1, 70000);
  m.SetCounter(2, 0x12345678);
  m.SetCounter(8, 0xFFFFFFFE);
  m.SetTemperature(-5.5);
  m.Modify([](TSimModel& s) { s.SetOutput(4, true); });

  TModbusTestClient c(g.Host(), g.Port());
  ASSERT_TRUE(c.Connected);
  ASSERT_TRUE(Eventually([&] {
    return c.InputBits(0, 8) == "10100001" && c.InputRegisters(2, 2) == std::vector<std::uint16_t>{0x1234, 0x5678} &&
           c.InputRegisters(1000, 1) == std::vector<std::uint16_t>{static_cast<std::uint16_t>(-55)};
  })) << c.InputBits(0, 8);
  EXPECT_EQ(c.Coils(0, 6), "000010");
  // Counters as 32 bits, high word first (counter 3 counted input 3's rising edge).
  EXPECT_EQ(c.InputRegisters(0, 16), (std::vector<std::uint16_t>{0x0001, 0x1170, 0x1234, 0x5678, 0, 1, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0xFFFF, 0xFFFE}));
  // Temperature and status in one read: online and current, within the limits.
  EXPECT_EQ(c.InputRegisters(1000, 2), (std::vector<std::uint16_t>{0xFFC9, 0x0003}));
  // Pulse lengths (output 2's is set), and the clear register reading 0.
  std::uint16_t holding[6] = {};
  ASSERT_EQ(modbus_read_registers(c.Context, 0, 6, holding), 6);
  EXPECT_EQ(holding[1], 7);
  EXPECT_EQ(holding[0], 1);
  ASSERT_EQ(modbus_read_registers(c.Context, 1000, 1, holding), 1);
  EXPECT_EQ(holding[0], 0);

  // Above the upper limit: the alarm bit; a failing thermometer: its fault bit.
  m.SetTemperature(30.5);
  EXPECT_TRUE(Eventually([&] { return c.InputRegisters(1000, 2) == std::vector<std::uint16_t>{305, 0x0003 | 0x0008}; }))
      << c.InputRegisters(1000, 2)[1];
  m.SetThermometerFault(true);
  EXPECT_TRUE(Eventually([&] { return c.InputRegisters(1001, 1) == std::vector<std::uint16_t>{0x0003 | 0x0004}; }));
}

#ifdef MBPOLL_EXE
TEST(ModbusGateway, MbpollReadsAndSwitches) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  g.Sim.Module().SetInputs({false, true, true});
  g.Sim.Module().SetCounter(3, 100000);
  ASSERT_TRUE(Eventually([&] { return g.Core.Feed().Picture()->Counters[2] == 100000; }));

  TMbpoll inputs = Mbpoll(g, {"-t", "1", "-r", "0", "-c", "3", "HOST"});
  EXPECT_EQ(inputs.Exit, 0) << inputs.Out;
  EXPECT_NE(inputs.Out.find("[0]: \t0\n[1]: \t1\n[2]: \t1\n"), std::string::npos) << inputs.Out;
  // Counter 3 as one 32-bit integer with the high word first.
  TMbpoll counter = Mbpoll(g, {"-t", "3:int", "-B", "-r", "4", "-c", "1", "HOST"});
  EXPECT_EQ(counter.Exit, 0) << counter.Out;
  EXPECT_NE(counter.Out.find("[4]: \t100000\n"), std::string::npos) << counter.Out;
  TMbpoll temperature = Mbpoll(g, {"-t", "3", "-r", "1000", "-c", "2", "HOST"});
  EXPECT_NE(temperature.Out.find("[1000]: \t215\n[1001]: \t3\n"), std::string::npos) << temperature.Out;

  TMbpoll write = Mbpoll(g, {"-t", "0", "-r", "3", "HOST", "1"});
  EXPECT_EQ(write.Exit, 0) << write.Out;
  EXPECT_TRUE(g.Sim.Module().Snapshot().Outputs[3]);
  TMbpoll outside = Mbpoll(g, {"-t", "1", "-r", "8", "-c", "1", "HOST"});
  EXPECT_NE(outside.Out.find("Illegal data address"), std::string::npos) << outside.Out;
}
#endif

TEST(ModbusGateway, WritesAreAnsweredOnceTheModuleConfirmed) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  TSimModule& m = g.Sim.Module();
  TModbusTestClient c(g.Host(), g.Port());
  ASSERT_TRUE(c.Connected);

  // The module has switched by the time the answer is here.
  ASSERT_EQ(modbus_write_bit(c.Context, 2, 1), 1);
  EXPECT_TRUE(m.Snapshot().Outputs[2]);
  EXPECT_TRUE(Eventually([&] { return c.Coils(0, 6) == "001000"; })) << c.Coils(0, 6);

  // All outputs: one command; some: one command each.
  m.ClearRequestLog();
  const std::uint8_t all[6] = {1, 1, 0, 0, 1, 0};
  ASSERT_EQ(modbus_write_bits(c.Context, 0, 6, all), 6);
  EXPECT_EQ(m.Snapshot().Outputs, (std::vector<bool>{true, true, false, false, true, false}));
  int switching = 0;
  for (const auto& r : m.RequestLog()) switching += r.Inst == 0x20;
  EXPECT_EQ(switching, 1);
  const std::uint8_t two[2] = {1, 1};
  ASSERT_EQ(modbus_write_bits(c.Context, 2, 2, two), 2);
  EXPECT_EQ(m.Snapshot().Outputs, (std::vector<bool>{true, true, true, true, true, false}));

  // A pulse of 5 units on output 1 (a plain output: it pulses on), and on output 2,
  // which rests off in pulse mode.
  m.ClearRequestLog();
  ASSERT_EQ(modbus_write_register(c.Context, 0, 5), 1);
  const std::uint16_t lengths[1] = {3};
  ASSERT_EQ(modbus_write_registers(c.Context, 1, 1, lengths), 1);
  std::vector<std::string> pulses;
  for (const auto& r : m.RequestLog())
    if (r.Inst == 0x23) pulses.push_back(ToHex(r.Data));
  EXPECT_EQ(pulses, (std::vector<std::string>{"05 81", "03 82"}));
  EXPECT_TRUE(m.Snapshot().Pulses[0].Active);

  // Clearing counter 2 leaves counter 1.
  m.SetCounter(1, 11);
  m.SetCounter(2, 22);
  ASSERT_TRUE(Eventually([&] { return c.InputRegisters(0, 4) == std::vector<std::uint16_t>{0, 11, 0, 22}; }));
  ASSERT_EQ(modbus_write_register(c.Context, 1000, 2), 1);
  EXPECT_EQ(m.Snapshot().Counters[1], 0u);
  EXPECT_EQ(m.Snapshot().Counters[0], 11u);
  EXPECT_TRUE(Eventually([&] { return c.InputRegisters(0, 4) == std::vector<std::uint16_t>{0, 11, 0, 0}; }));
}

// Requests and their answers as PDUs in hex, against the 8-input, 6-output module.
struct ExceptionCase {
  const char* what;
  const char* request;
  const char* answer;
};

const ExceptionCase kExceptionCases[] = {
    {"discrete input beyond the inputs", "02 00 08 00 01", "82 02"},
    {"discrete inputs reaching beyond", "02 00 04 00 05", "82 02"},
    {"coils beyond the outputs", "01 00 00 00 07", "81 02"},
    {"counter registers beyond the counters", "04 00 10 00 02", "84 02"},
    {"registers across the gap", "04 03 E7 00 02", "84 02"},
    {"registers behind the status", "04 03 EA 00 01", "84 02"},
    {"holding register beyond the outputs", "03 00 06 00 01", "83 02"},
    {"holding register in the gap", "03 01 F4 00 01", "83 02"},
    {"coil written beyond the outputs", "05 00 06 FF 00", "85 02"},
    {"coil written with a value not on or off", "05 00 00 12 34", "85 03"},
    {"pulse of length 0", "06 00 00 00 00", "86 03"},
    {"pulse longer than the module's timer", "06 00 00 01 00", "86 03"},
    {"pulse on an output that does not exist", "06 00 06 00 05", "86 02"},
    {"clearing counter 0", "06 03 E8 00 00", "86 03"},
    {"clearing a counter that does not exist", "06 03 E8 00 09", "86 03"},
    {"clearing two at once", "10 03 E8 00 02 04 00 01 00 01", "90 02"},
    {"write to an input register's address", "06 03 E9 00 01", "86 02"},
    {"no values to read", "04 00 00 00 00", "84 03"},
    {"more registers than a read may take", "03 00 00 00 7E", "83 03"},
    {"byte count not matching", "10 00 00 00 02 03 00 05 00 05", "90 03"},
    {"read exception status", "07", "87 01"},
    {"read device identification", "2B 0E 01 00", "AB 01"},
    {"read and write registers", "17 00 00 00 01 00 00 00 01 02 00 01", "97 01"},
    // And what is well asked is answered.
    {"temperature and status", "04 03 E8 00 02", "04 04 00 D7 00 03"},
    {"holding register 1000", "03 03 E8 00 01", "03 02 00 00"},
};

TEST(ModbusGateway, ExceptionsAsModbusExpects) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  TModbusTestClient c(g.Host(), g.Port());
  ASSERT_TRUE(c.Connected);
  for (const auto& row : kExceptionCases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(c.Pdu(row.request), row.answer);
  }
  // Nothing of it reached the module's outputs.
  EXPECT_EQ(g.Sim.Module().Snapshot().Outputs, std::vector<bool>(6, false));
}

TEST(ModbusGateway, ExceptionsOfTheModuleAndTheLink) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  TModbusTestClient c(g.Host(), g.Port());
  ASSERT_TRUE(c.Connected);
  TSimModule& m = g.Sim.Module();
  auto refuse = [&m](std::uint8_t inst) {
    m.ModifyFaults([inst](TSimFaults& f) {
      f.Nak.Remaining = inst != 0 ? SimFaultAlways : 0;
      f.Nak.Inst = inst;
      f.NakCode = 3;
    });
  };

  // The module refuses: 04, and nothing changed.
  refuse(0x20);
  EXPECT_EQ(c.Pdu("05 00 01 FF 00"), "85 04");
  EXPECT_EQ(c.Pdu("0F 00 00 00 06 01 3F"), "8F 04");
  refuse(0x23);
  EXPECT_EQ(c.Pdu("06 00 00 00 05"), "86 04");
  refuse(0x60);
  EXPECT_EQ(c.Pdu("06 03 E8 00 01"), "86 04");
  refuse(0);
  EXPECT_EQ(m.Snapshot().Outputs, std::vector<bool>(6, false));
  ASSERT_TRUE(g.WaitLive());

  // The module gone: writes 0B, reads still answer, and the status says so.
  g.Sim.Stop();
  ASSERT_TRUE(Eventually([&] { return c.Pdu("04 03 E9 00 01") == "04 02 00 00"; })) << c.Pdu("04 03 E9 00 01");
  EXPECT_EQ(c.Pdu("05 00 01 FF 00"), "85 0B");
  EXPECT_EQ(c.Pdu("06 03 E8 00 01"), "86 0B");
  EXPECT_EQ(c.Pdu("02 00 00 00 08"), "02 01 00");  // the last inputs the module showed
  EXPECT_EQ(c.Pdu("04 03 E8 00 01"), "04 02 00 D7");
}

TEST(ModbusGateway, ReadOnlyRefusesEveryWrite) {
  TModbusGatewayOptions o;
  o.ReadOnly = true;
  TModbusSimGateway g(ModbusTestModel(), o);
  ASSERT_TRUE(g.WaitLive());
  TModbusTestClient c(g.Host(), g.Port());
  for (const char* write : {"05 00 00 FF 00", "0F 00 00 00 02 01 03", "06 00 00 00 05", "10 03 E8 00 01 02 00 01"})
    EXPECT_EQ(c.Pdu(write).substr(2), " 01") << write;
  EXPECT_EQ(c.Pdu("01 00 00 00 06"), "01 01 00");
  EXPECT_TRUE(g.Sim.Module().RequestLog().size() > 0);
  for (const auto& r : g.Sim.Module().RequestLog()) EXPECT_NE(r.Inst, 0x20);
}

TEST(ModbusGateway, UnitIdIsTheModulesAddressWhenAsked) {
  TModbusGatewayOptions o;
  o.UnitIsModuleAddress = true;
  TModbusSimGateway g(ModbusTestModel(), o);
  ASSERT_TRUE(g.WaitLive());
  TModbusTestClient module(g.Host(), g.Port(), 0x31);
  TModbusTestClient other(g.Host(), g.Port(), 1);
  EXPECT_EQ(module.Pdu("03 03 E8 00 01"), "03 02 00 00");
  EXPECT_EQ(other.Pdu("03 03 E8 00 01"), "83 0A");
  EXPECT_EQ(other.Pdu("05 00 00 FF 00"), "85 0A");
  EXPECT_FALSE(g.Sim.Module().Snapshot().Outputs[0]);

  // Without the option every unit id is the module.
  TModbusSimGateway any;
  ASSERT_TRUE(any.WaitLive());
  TModbusTestClient anyUnit(any.Host(), any.Port(), 7);
  EXPECT_EQ(anyUnit.Pdu("03 03 E8 00 01"), "03 02 00 00");
}

// Connections are spread over the gateway's loop threads: six clients at once, each
// switching its own output, every answer on its own connection once the module has it.
TEST(ModbusGateway, ClientsConnectedTogetherEachGetTheirWriteAnswered) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  TSimModule& m = g.Sim.Module();
  std::vector<std::unique_ptr<TModbusTestClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<TModbusTestClient>(g.Host(), g.Port()));
    ASSERT_TRUE(clients.back()->Connected);
  }
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { answered += modbus_write_bit(clients[static_cast<std::size_t>(i)]->Context, i, 1) == 1; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(m.Snapshot().Outputs, std::vector<bool>(6, true));
  for (auto& c : clients) EXPECT_TRUE(Eventually([&] { return c->Coils(0, 6) == "111111"; })) << c->Coils(0, 6);
  EXPECT_EQ(g.Gateway->ClientCount(), 6u);
}

TEST(ModbusGateway, SixteenClientsPollWhileTheModuleChanges) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  constexpr int Clients = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<int> reads(Clients), changesSeen(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    threads.emplace_back([&, i] {
      TModbusTestClient c(g.Host(), g.Port());
      if (!c.Connected) {
        ++failures;
        return;
      }
      std::string last;
      while (!stop) {
        const std::string inputs = c.InputBits(0, 8);
        const std::vector<std::uint16_t> counters = c.InputRegisters(0, 16);
        if (inputs.size() != 8 || counters.size() != 16) ++failures;
        if (!last.empty() && inputs != last) ++changesSeen[i];
        last = inputs;
        ++reads[i];
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The module's input 1 toggles a few times while they poll.
  for (int k = 0; k < 6; ++k) {
    g.Sim.Module().SetInput(1, k % 2 == 0);
    const std::string want = k % 2 == 0 ? "1" : "0";
    EXPECT_TRUE(Eventually([&] { return g.Core.Feed().Picture()->Inputs[0] == (k % 2 == 0); }));
    std::this_thread::sleep_for(150ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < Clients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(reads[i], 10);
    EXPECT_GE(changesSeen[i], 3);  // each saw the module change
  }
  EXPECT_EQ(g.Gateway->Stats().Connections, static_cast<std::uint64_t>(Clients));
  EXPECT_EQ(g.Gateway->Stats().Closed, 0u);
}

// Times one read by a well-behaved client, in ms.
double TimedRead(TModbusTestClient& c) {
  const auto t0 = Clock::now();
  const bool ok = c.InputBits(0, 8).size() == 8;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return ok ? ms : 1e9;
}

TEST(ModbusGateway, GarbageAndStalledClientsAreClosedWithoutTouchingOthers) {
  TModbusGatewayOptions o;
  o.FrameTimeoutMs = 400;
  TModbusSimGateway g(ModbusTestModel(), o);
  ASSERT_TRUE(g.WaitLive());
  TModbusTestClient good(g.Host(), g.Port());
  ASSERT_TRUE(good.Connected);

  // Another protocol on the port: closed at once.
  TRawClient http(g.Host(), g.Port());
  ASSERT_TRUE(http.Connected);
  http.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(http.ClosedWithin(2000));
  EXPECT_LT(TimedRead(good), 200);

  // A well-framed request of an unknown function is answered, and the connection stays.
  TRawClient odd(g.Host(), g.Port());
  odd.Send(HexBytes("00 05 00 00 00 02 31 41"));
  char answer[16];
  ASSERT_EQ(::recv(odd.Fd, answer, sizeof answer, 0), 9);
  EXPECT_EQ(ToHex(std::string(answer + 7, 2)), "C1 01");

  // Half a request, then nothing: the others are served meanwhile; it is closed after the time.
  TRawClient half(g.Host(), g.Port());
  half.Send(HexBytes("00 01 00 00 00 06 31 04"));
  const auto t0 = Clock::now();
  double slowest = 0;
  for (int i = 0; i < 10; ++i) slowest = std::max(slowest, TimedRead(good));
  EXPECT_LT(slowest, 200);
  EXPECT_TRUE(half.ClosedWithin(3000));
  EXPECT_GE(ElapsedMs(t0), 300);
  // Silence after a complete request is not a stall.
  odd.Send(HexBytes("00 06 00 00 00 06 31 04 03 E9 00 01"));
  ASSERT_EQ(::recv(odd.Fd, answer, sizeof answer, 0), 11);
  EXPECT_EQ(ToHex(std::string(answer + 7, 4)), "04 02 00 03");

  // A peer that closes its half after its request still gets the answer.
  TRawClient ended(g.Host(), g.Port());
  ended.Send(HexBytes("00 07 00 00 00 06 31 02 00 00 00 08"));
  ::shutdown(ended.Fd, SHUT_WR);
  ASSERT_EQ(::recv(ended.Fd, answer, sizeof answer, 0), 10);
  EXPECT_TRUE(ended.ClosedWithin(2000));

  EXPECT_LT(TimedRead(good), 200);
  EXPECT_EQ(g.Gateway->Stats().Closed, 2u);  // the HTTP client and the half request
}

TEST(ModbusGateway, ConnectionsBeyondTheLimitAreTurnedAway) {
  TModbusGatewayOptions o;
  o.MaxClients = 3;
  TModbusSimGateway g(ModbusTestModel(), o);
  ASSERT_TRUE(g.WaitLive());
  std::vector<std::unique_ptr<TModbusTestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<TModbusTestClient>(g.Host(), g.Port()));
  for (auto& c : clients) EXPECT_EQ(c->InputBits(0, 1).size(), 1u);
  TRawClient fourth(g.Host(), g.Port());
  EXPECT_TRUE(fourth.ClosedWithin(2000));
  for (auto& c : clients) EXPECT_EQ(c->InputBits(0, 1).size(), 1u);
  EXPECT_EQ(g.Gateway->Stats().Turned, 1u);
  // A place that became free is taken again.
  clients.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return g.Gateway->ClientCount() == 2; }));
  TModbusTestClient again(g.Host(), g.Port());
  EXPECT_EQ(again.InputBits(0, 1).size(), 1u);
}

TEST(ModbusGateway, ReadsAreAnsweredWhileAWriteWaitsForASilentModule) {
  TModbusSimGateway g;
  ASSERT_TRUE(g.WaitLive());
  TModbusTestClient writer(g.Host(), g.Port());
  TModbusTestClient reader(g.Host(), g.Port());
  // The module stops answering output commands (it still answers the poll).
  g.Sim.Module().ModifyFaults([](TSimFaults& f) {
    f.Silent.Remaining = SimFaultAlways;
    f.Silent.Inst = 0x20;
  });
  std::string answer;
  const auto t0 = Clock::now();
  std::thread write([&] { answer = writer.Pdu("05 00 00 FF 00"); });
  std::vector<double> times;
  while (ElapsedMs(t0) < 700) times.push_back(TimedRead(reader));
  write.join();
  const long long writeMs = ElapsedMs(t0);
  std::printf("write to a silent module answered after %lld ms; %zu reads meanwhile, slowest %.2f ms\n", writeMs,
              times.size(), *std::max_element(times.begin(), times.end()));
  EXPECT_GE(writeMs, 700);
  EXPECT_GT(times.size(), 20u);
  EXPECT_LT(*std::max_element(times.begin(), times.end()), 200);
  // The module did not answer the command: the gateway's target failed to respond.
  EXPECT_EQ(answer, "85 0B");
}

}  // namespace
