// The simulated Ethernet setup menu: the pure dialogue and the server.

#include "sim/uSimSetupMenu.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "uSimTestSupport.h"

namespace {

// The first argument holds the settings to edit, the second the factory values that menu choice 7
// goes back to.
TSimSetupSession NewSession(const TSimEthernetSettings& s = {}) { return TSimSetupSession(s, TSimEthernetSettings()); }

TEST(SimSetupSession, EnterShowsThePageWithAllSettings) {
  TSimEthernetSettings s;
  s.ModbusPort = 503;
  TSimSetupSession session = NewSession(s);
  EXPECT_NE(session.Greeting().find("MAC address 00204A8B1C2D\r\n"), std::string::npos);
  std::string page = session.Feed("\r\n");
  EXPECT_NE(page.find("IP addr 192.168.1.254, gateway 192.168.1.1, netmask 255.255.255.0\r\n"), std::string::npos);
  EXPECT_NE(page.find("Modbus Port       : (503)\r\n"), std::string::npos);
  EXPECT_NE(page.find("Source Port       : 10001\r\n"), std::string::npos);
  // The prompt is 14 characters long and has to end the page, with no line break after it.
  EXPECT_EQ(page.substr(page.size() - 14), "Your choice ? ");
  // An all-zero gateway counts as none, and the page says so instead of showing 0.0.0.0.
  s.Gateway = {};
  EXPECT_NE(TSimSetupSession::Page(s).find(", no gateway set, "), std::string::npos);
}

TEST(SimSetupSession, ServerAndChannelAnswersAreStoredBySave) {
  TSimSetupSession session = NewSession();
  session.Feed("\r\n");
  std::string out = session.Feed("0\r\n");
  EXPECT_NE(out.find("IP Address : (192) "), std::string::npos);
  // Four answers for the four numbers of the IP address, after which the gateway question appears.
  out = session.Feed("10\r\n0\r\n0\r\n7\r\n");
  EXPECT_NE(out.find("Set Gateway IP Address (Y) ? "), std::string::npos);
  // "Y" without Enter, as the program sends it, then the four gateway numbers.
  out = session.Feed("Y10\r\n0\r\n0\r\n1\r\n");
  EXPECT_NE(out.find("Netmask: Number of Bits for Host Part (8) "), std::string::npos);
  session.Feed("16\r\n");
  // Like Y, this answer takes effect without Enter and leads back to the menu.
  out = session.Feed("N");
  EXPECT_NE(out.find("Your choice ? "), std::string::npos);
  session.Feed("1\r\n5\r\n4000\r\n5000\r\n10\r\n0\r\n0\r\n9\r\n8080\r\n1502\r\n8\r\n8\r\n4\r\n4\r\n");
  // Answering the questions does not save anything; that takes choice 9.
  EXPECT_FALSE(session.Saved());
  out = session.Feed("9\r\n");
  EXPECT_TRUE(session.Saved());
  EXPECT_TRUE(session.Finished());
  const TSimEthernetSettings& w = session.Working();
  EXPECT_EQ(w.IP, (TSimIPv4{10, 0, 0, 7}));
  EXPECT_EQ(w.Gateway, (TSimIPv4{10, 0, 0, 1}));
  EXPECT_EQ(w.Mask(), (TSimIPv4{255, 255, 0, 0}));
  EXPECT_EQ(w.Mode, 5);
  EXPECT_EQ(w.LocalPort, 4000);
  EXPECT_EQ(w.DestinationPort, 5000);
  EXPECT_EQ(w.DestinationIP, (TSimIPv4{10, 0, 0, 9}));
  EXPECT_EQ(w.WebPort, 8080);
  EXPECT_EQ(w.ModbusPort, 1502);
  EXPECT_EQ(w.DNS, (TSimIPv4{8, 8, 4, 4}));
}

TEST(SimSetupSession, PersonTypingEnterAfterAnswersAndEmptyLinesKeepValues) {
  TSimSetupSession session = NewSession();
  session.Feed("\n");
  session.Feed("0\n");
  session.Feed("\n\n\n\n");   // keep the IP
  session.Feed("n\n");        // no gateway, Enter swallowed
  session.Feed("\n");         // keep the mask
  std::string out = session.Feed("n\n");
  EXPECT_NE(out.find("Your choice ? "), std::string::npos);
  // The mode question stays open after abc, so the 3 in the next delivery is taken as the mode.
  session.Feed("1\nabc\n");   // not a number: asked again
  // After the mode, twelve empty lines keep the rest: two ports, four numbers of the destination,
  // web and Modbus port, and four numbers of the DNS address.
  session.Feed("3\n\n\n\n\n\n\n\n\n\n\n\n\n");
  session.Feed("9\n");
  ASSERT_TRUE(session.Saved());
  EXPECT_EQ(session.Working().IP, (TSimIPv4{192, 168, 1, 254}));
  // Answering n removes the gateway, in contrast to an empty line, which keeps a value.
  EXPECT_EQ(session.Working().Gateway, (TSimIPv4{}));
  EXPECT_EQ(session.Working().Mode, 3);
  EXPECT_EQ(session.Working().LocalPort, 10001);
}

TEST(SimSetupSession, DefaultsKeepTheMacAndExitDropsChanges) {
  TSimEthernetSettings s;
  s.WebPort = 81;
  s.Mac = "0011223344AA";
  TSimSetupSession reset(s, TSimEthernetSettings());
  reset.Feed("\r\n");
  // Choice 7 shows the page again with web port 80 in place of 81, but the result still needs
  // choice 9 to be saved.
  EXPECT_NE(reset.Feed("7\r\n").find("Internal WEB port : 80\r\n"), std::string::npos);
  reset.Feed("9\r\n");
  EXPECT_TRUE(reset.Saved());
  EXPECT_EQ(reset.Working().WebPort, 80);
  EXPECT_EQ(reset.Working().Mac, "0011223344AA");

  TSimSetupSession leave = NewSession();
  // Both lines arrive together: the first opens the page, and the 8 leaves without saving.
  leave.Feed("\r\n8\r\n");
  EXPECT_TRUE(leave.Finished());
  EXPECT_FALSE(leave.Saved());
  // A finished session ignores further input, so a late 9 cannot save after all.
  EXPECT_EQ(leave.Feed("9\r\n"), "");
}

// ---- server ----

TEST(SimSetupMenu, ServesOnItsOwnAddressAndKeepsWhatWasSaved) {
  const std::string host = OwnLoopback(1);
  TSimSetupMenu menu;
  ASSERT_TRUE(menu.Start(host, 9999));
  TSimSetupMenu other;
  ASSERT_TRUE(other.Start(OwnLoopback(2), 9999));  // same port, another module

  int s = ConnectTcp(host, 9999);
  ASSERT_GE(s, 0);
  EXPECT_NE(ReadUntil(s, "Setup Mode").find("MAC address"), std::string::npos);
  ::send(s, "\r\n1\r\n", 5, 0);
  // Waiting for each prompt before sending keeps the dialogue in step, so the 2 that follows
  // answers the mode question.
  ReadUntil(s, "Mode (0) ? ");
  ::send(s, "2\r\n", 3, 0);
  ReadUntil(s, "Port No");
  ::send(s, "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", 24, 0);
  // The twelve empty lines sent before this keep the remaining channel values and bring the menu
  // back.
  ReadUntil(s, "Your choice ? ");
  ::send(s, "9\r\n", 3, 0);
  EXPECT_NE(ReadUntil(s, "stored").find("stored"), std::string::npos);  // saved before it answers
  ::close(s);
  EXPECT_EQ(menu.SaveCount(), 1);
  EXPECT_EQ(menu.GetSettings().Mode, 2);
  // The other menu shares the port number but not the settings, so it still has mode 0.
  EXPECT_EQ(other.GetSettings().Mode, 0);

  s = ConnectTcp(host, 9999);
  ASSERT_GE(s, 0);
  ReadUntil(s, "Setup Mode");
  ::send(s, "\r\n", 2, 0);
  // A new connection starts from the saved settings, so its page already shows mode 2.
  EXPECT_NE(ReadUntil(s, "Your choice ? ").find("Mode              : 2\r\n"), std::string::npos);
  ::close(s);
  menu.Stop();
  EXPECT_LT(ConnectTcp(host, 9999), 0);
}

}  // namespace
