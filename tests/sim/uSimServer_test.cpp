/*
 * Starts servers on real loopback sockets and talks to them as a client. A start may open a data
 * port, a pseudo terminal and the setup menu; the tests check that these work together and that a
 * failed start or a stop closes the data port again. Servers using the fixed setup port get
 * loopback addresses of their own so that they do not collide.
 */
#include "sim/uSimServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"
#include "uSimTestSupport.h"

namespace {

TEST(SimServer, DataPortAndSetupMenuOnItsOwnAddress) {
  TSimServerOptions o;
  o.Host = OwnLoopback(1);
  o.SetupMenu = true;
  o.Pty = true;
  TSimServer server({}, o);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(server.SetupPort(), 9999);
  ASSERT_NE(server.SetupMenu(), nullptr);
  EXPECT_FALSE(server.PtyPath().empty());
  EXPECT_EQ(server.Describe(), "tcp=" + o.Host + ":" + std::to_string(server.Port()) + " pty=" + server.PtyPath() +
                                   " setup=" + o.Host + ":9999");

  const int data = ConnectTcp(o.Host, server.Port());
  ASSERT_GE(data, 0);
  // The module counts inputs from 1, unlike the model: input 2 is bit 1, so the reply below holds
  // 02.
  server.Module().SetInput(2, true);
  const std::string request = BuildPacket97(0x31, 9, 0x31);
  ASSERT_EQ(::send(data, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string buffer;
  EXPECT_EQ(ToHex(ParsePacket97(ReadPacket(data, buffer)).Data), "02");
  ::close(data);

  const int setup = ConnectTcp(o.Host, 9999);
  ASSERT_GE(setup, 0);
  EXPECT_NE(ReadUntil(setup, "Setup Mode").find("Press Enter for Setup Mode"), std::string::npos);
  ::close(setup);
}

TEST(SimServer, FailedStartLeavesNothingOpen) {
  TSimServerOptions o;
  o.Host = OwnLoopback(2);
  o.SetupMenu = true;
  TSimServer first({}, o);
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  TSimServer second({}, o);  // the setup port is taken
  // Both servers use the same host, and the first one still holds port 9999 there.
  EXPECT_FALSE(second.Start(error));
  EXPECT_EQ(error, "setup: cannot listen on " + o.Host + ":9999");
  ASSERT_NE(second.Port(), 0);  // its data port had been opened ...
  EXPECT_LT(ConnectTcp(o.Host, second.Port()), 0);  // ... and is closed again
}

TEST(SimServer, WithoutExtrasOnlyTheDataPort) {
  TSimServer server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  EXPECT_EQ(server.SetupMenu(), nullptr);
  EXPECT_EQ(server.PtyPath(), "");
  EXPECT_EQ(server.Describe(), "tcp=127.0.0.1:" + std::to_string(server.Port()));
  server.Stop();
  // Port() keeps its number after Stop, so this connects to the port that was open before.
  EXPECT_LT(ConnectTcp("127.0.0.1", server.Port()), 0);
}

}  // namespace
