#include "comm/transports/uInetSocketFunctions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/comm/uTestTcpServer.h"
#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

TEST(InetSocketFunctions, AddressesAreNumericIPv4Only) {
  const struct {
    const char* Host;
    bool Ok;
  } rows[] = {
      {"127.0.0.1", true}, {"192.168.1.254", true}, {"0.0.0.0", true},
      {"", false},         {"localhost", false},    {"module.local", false},
      {"1.2.3", false},    {"1.2.3.4.5", false},    {"300.1.1.1", false},
      {"::1", false},      {"1.2.3.4 ", false},     {"0x7f.0.0.1", false},
  };
  for (const auto& r : rows) {
    sockaddr_in a;
    EXPECT_EQ(SocketMakeAddress(r.Host, 10001, a), r.Ok) << r.Host;
    if (r.Ok) {
      EXPECT_EQ(a.sin_family, AF_INET);
      EXPECT_EQ(ntohs(a.sin_port), 10001);
    }
  }
}

TEST(InetSocketFunctions, ErrorKindsAreSortedForCallers) {
  EXPECT_EQ(SocketErrorKindOf(ECONNREFUSED), TSocketErrorKind::ConnectionRefused);
  EXPECT_EQ(SocketErrorKindOf(ETIMEDOUT), TSocketErrorKind::TimedOut);
  EXPECT_EQ(SocketErrorKindOf(ECONNRESET), TSocketErrorKind::ConnectionReset);
  EXPECT_EQ(SocketErrorKindOf(EPIPE), TSocketErrorKind::ConnectionReset);
  EXPECT_EQ(SocketErrorKindOf(EHOSTUNREACH), TSocketErrorKind::HostUnreachable);
  EXPECT_EQ(SocketErrorKindOf(ENETUNREACH), TSocketErrorKind::NetworkUnreachable);
  EXPECT_EQ(SocketErrorKindOf(ENOTCONN), TSocketErrorKind::NotConnected);
  EXPECT_EQ(SocketErrorKindOf(0), TSocketErrorKind::None);
  EXPECT_EQ(SocketErrorKindOf(ENOMEM), TSocketErrorKind::Other);
  EXPECT_NE(SocketErrorText({TSocketErrorKind::ConnectionRefused, ECONNREFUSED}).find("ConnectionRefused"),
            std::string::npos);
}

TEST(InetSocketFunctions, LastErrorBelongsToTheCallingThread) {
  SetLastSocketErrorCode(ECONNREFUSED);
  std::thread other([] {
    EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::None);
    SetLastSocketErrorCode(ETIMEDOUT);
  });
  other.join();
  EXPECT_EQ(LastSocketError().Kind, TSocketErrorKind::ConnectionRefused);
  SetLastSocketErrorCode(0);
  EXPECT_EQ(LastSocketError(), TSocketError{});
}

TEST(InetSocketFunctions, ReceiveWaitingTakesExactlyWhatIsThere) {
  test::TTestTcpServer server("127.0.0.31");
  int s = SocketNewStream();
  ASSERT_NE(s, InvalidSocket);
  ASSERT_EQ(SocketConnect(s, server.Ip(), server.Port()), 0);
  std::string data;
  EXPECT_EQ(SocketReceiveWaiting(s, data), 0);  // nothing yet, and no blocking
  EXPECT_EQ(SocketSendAll(s, ""), 0);            // the zero-byte probe
  EXPECT_EQ(SocketSendAll(s, "abcdef"), 6);
  std::string all;
  ASSERT_TRUE(test::WaitUntil([&] {
    long n = SocketReceiveWaiting(s, data);
    if (n > 0) all += data;
    return all.size() >= 6;
  }));
  EXPECT_EQ(all, "abcdef");
  std::string ip;
  std::uint16_t port = 0;
  EXPECT_TRUE(SocketLocalAddress(s, ip, port));
  EXPECT_EQ(ip.rfind("127.", 0), 0u) << ip;  // never bound by us: the kernel chose it
  EXPECT_NE(port, 0);
  EXPECT_TRUE(SocketSetKeepAlive(s, true, 1500, 200));  // rounded up to whole seconds
  EXPECT_TRUE(SocketClose(s));
}

}  // namespace
}  // namespace tarvo::comm
