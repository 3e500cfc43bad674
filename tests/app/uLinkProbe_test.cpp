// The look whether a lost module is back: what is looked at for each kind of link,
// and the look itself against a listening, a refusing and a stalled TCP port and a
// device node that is there or not.
#include "app/uLinkProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "comm/transports/uComPortTable.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::app;

namespace {

TEST(LinkProbeTest, TargetsOfConnectionStrings) {
  struct TRow {
    const char* ConnectionString;
    TProbeTarget Target;
  };
  auto tcp = [](const char* host, int port, int timeout) {
    TProbeTarget t;
    t.Kind = TProbeKind::Tcp;
    t.Host = host;
    t.Port = port;
    t.TimeoutMs = timeout;
    return t;
  };
  auto device = [](const std::string& path) {
    TProbeTarget t;
    t.Kind = TProbeKind::Device;
    t.Device = path;
    return t;
  };
  TProbeTarget converter;
  converter.Kind = TProbeKind::Converter;
  converter.SerialNumber = "FT123456";
  const TRow rows[] = {
      {"provider=TCP_CLIENT;host=192.168.1.50;port=4001;ConnectionTimeout=5000", tcp("192.168.1.50", 4001, 1000)},
      {"provider=tcp_client;host=10.0.0.5", tcp("10.0.0.5", 10001, 1000)},
      {"provider=TCP_CLIENT;host=10.0.0.5;ConnectionTimeout=300", tcp("10.0.0.5", 10001, 300)},
      {"provider=SERIAL_PORT;device=/dev/serial/by-id/usb-x;comport=3", device("/dev/serial/by-id/usb-x")},
      {"provider=SERIAL_PORT;comport=33;baudrate=9600", device(tarvo::comm::ComPortDevicePath(33))},
      {"provider=FTD_USB;serial_number=FT123456;baudrate=115200", converter},
      {"provider=HID", TProbeTarget{}},
      {"", TProbeTarget{}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.ConnectionString);
    EXPECT_EQ(ProbeTargetOf(row.ConnectionString), row.Target);
  }
}

TEST(LinkProbeTest, LooksAtTcpPortsAndDeviceNodes) {
  tarvo::comm::test::TTestTcpServer listening("127.0.0.183", tarvo::comm::test::TTestTcpServer::Record);
  tarvo::comm::test::TRefusingPort refusing("127.0.0.183");
  tarvo::comm::test::TStalledListener stalled("127.0.0.183");
  auto tcp = [](int port) { return ProbeTargetOf("provider=TCP_CLIENT;host=127.0.0.183;port=" + std::to_string(port)); };
  EXPECT_TRUE(ProbeOnce(tcp(listening.Port())));
  EXPECT_TRUE(WaitUntil([&] { return listening.Accepted() == 1; }));  // a connection, nothing sent
  EXPECT_FALSE(ProbeOnce(tcp(refusing.Port())));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeOnce(tcp(stalled.Port())));  // the handshake never completes: the look's second
  EXPECT_LT(ElapsedMs(t0), 3000);
  // Broken off at once when the look is no longer wanted.
  std::atomic<bool> abort{true};
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeOnce(tcp(stalled.Port()), &abort));
  EXPECT_LT(ElapsedMs(t1), 200);

  const std::string node = ::testing::TempDir() + "tarvofx-probe-node";
  std::ofstream(node) << "";
  EXPECT_TRUE(ProbeOnce(ProbeTargetOf("provider=SERIAL_PORT;device=" + node)));
  std::remove(node.c_str());
  EXPECT_FALSE(ProbeOnce(ProbeTargetOf("provider=SERIAL_PORT;device=" + node)));
  EXPECT_FALSE(ProbeOnce(ProbeTargetOf("provider=HID")));
}

TEST(LinkProbeTest, OneLookAtATimeOnItsOwnThread) {
  tarvo::comm::test::TStalledListener stalled("127.0.0.184");
  const TProbeTarget target = ProbeTargetOf("provider=TCP_CLIENT;host=127.0.0.184;port=" + std::to_string(stalled.Port()) +
                                            ";ConnectionTimeout=400");
  std::atomic<int> answers{0};
  {
    TLinkProbe probe;
    EXPECT_TRUE(probe.Start(target, [&](bool reachable) { answers += reachable ? 100 : 1; }));
    EXPECT_TRUE(probe.Running());
    EXPECT_FALSE(probe.Start(target, [&](bool) { answers += 1000; }));
    EXPECT_TRUE(WaitUntil([&] { return !probe.Running(); }, 3000));
    EXPECT_EQ(answers.load(), 1);
    EXPECT_TRUE(probe.Start(target, [&](bool) { answers += 10; }));
  }  // the destructor breaks the second look off and waits for it, without its answer
  EXPECT_EQ(answers.load(), 1);
}

}  // namespace
