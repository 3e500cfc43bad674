// Setup-menu dialogues of the Ethernet module: page parsing and the three dialogues
// against the simulated module's menu.

#include "core/uCore_EthernetConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "SlowSetupMenu.h"
#include "sim/uSimSetupMenu.h"
#include "tests/support/uTestLoopback.h"

using namespace tarvo::core;

namespace {

// Runs the Ethernet module's setup-menu code at three depths: page parsing on fixed texts, the
// field and address helpers on short strings, and the read, write and reset dialogues over
// loopback connections. The parser fills a TEthernetConfiguration and a MAC string, and the read
// dialogue hands back the same pair. Write is checked twice, by reading the settings back and by
// comparing the received bytes with WriteDialogueText. Each dialogue test starts a menu on an
// address or port of its own before it connects, so the tests share no module state.
const char* const Page =
    "MAC address 00204A8B1C2D\r\n"
    "*** basic parameters\r\n"
    "IP addr 10.1.2.3, gateway 10.1.2.1, netmask 255.255.254.0\r\n"
    "DNS IP            : 10.1.2.9\r\n"
    "Internal WEB port : 8080\r\n"
    "Modbus Port       : (502)\r\n"
    "Mode              : 76\r\n"
    "Source Port       : 10001\r\n"
    "Destination IP    : 10.1.2.100\r\n"
    "Destination Port  : 4000\r\n"
    "Change Setup:\r\n"
    "Your choice ? ";

TEST(EthernetConfiguration, PageGivesTenValuesAndTheMac) {
  TEthernetConfiguration c;
  std::string mac = "old";
  std::string page = Page;
  // Position 5 lies inside the word "address", so the MAC label is whole again only once the zero
  // byte is gone.
  page.insert(5, std::string(1, '\0'));  // zero bytes are dropped before parsing
  // Three values come from the "IP addr" line and seven from the lines "DNS IP" to "Destination
  // Port". The MAC is returned separately and is not counted.
  EXPECT_EQ(ParseEthernetMenuPage(page, c, mac), 10);
  EXPECT_EQ(mac, "00-20-4A-8B-1C-2D");
  EXPECT_EQ(c.IP, (TIPv4{10, 1, 2, 3}));
  EXPECT_EQ(c.Gateway, (TIPv4{10, 1, 2, 1}));
  EXPECT_EQ(c.Mask, (TIPv4{255, 255, 254, 0}));
  EXPECT_EQ(c.DNS, (TIPv4{10, 1, 2, 9}));
  EXPECT_EQ(c.WebPort, 8080);
  // The page shows this port as "(502)"; the brackets are not part of the value.
  EXPECT_EQ(c.ModbusPort, 502);
  EXPECT_EQ(c.Mode, 76);
  EXPECT_EQ(c.LocalPort, 10001);
  EXPECT_EQ(c.DestinationIP, (TIPv4{10, 1, 2, 100}));
  EXPECT_EQ(c.DestinationPort, 4000);
}

TEST(EthernetConfiguration, PageVariants) {
  struct Case {
    std::string page;
    int count;
    std::string mac;
  } cases[] = {
      {"IP addr 1.2.3.4, no gateway set, netmask 255.0.0.0\r\n", 3, ""},
      {"MAC address 00204A8B1C2\r\nMode : 1\r\n", 1, ""},      // 11 characters: no MAC
      {"Mode : 1\nMode : 2\n", 2, ""},                           // a value twice counts twice
      {"Mode : x\nColour : 3\nModbus Port : 70000\n", 1, ""},    // refused texts do not count
      {"MAC address 0a0b0c0d0e0f\r", 0, "0a-0b-0c-0d-0e-0f"},
  };
  for (const Case& k : cases) {
    TEthernetConfiguration c;
    c.Gateway = {9, 9, 9, 9};
    std::string mac;
    EXPECT_EQ(ParseEthernetMenuPage(k.page, c, mac), k.count) << k.page;
    EXPECT_EQ(mac, k.mac) << k.page;
  }
  // The loop's configuration is gone after each pass, so the first page is parsed again to look at
  // its addresses. Its count of 3 includes the absent gateway.
  TEthernetConfiguration c;
  c.Gateway = {9, 9, 9, 9};
  std::string mac;
  ParseEthernetMenuPage(cases[0].page, c, mac);
  EXPECT_EQ(c.Gateway, (TIPv4{0, 0, 0, 0}));
  EXPECT_EQ(c.Mask, (TIPv4{255, 0, 0, 0}));
}

TEST(EthernetConfiguration, FieldSetterAndAddressHelpers) {
  TEthernetConfiguration c;
  EXPECT_TRUE(c.SetField("IP", "1.2.3.4"));
  EXPECT_TRUE(c.SetField("DNS IP", "not an address"));  // stored as 0.0.0.0
  EXPECT_EQ(c.DNS, (TIPv4{}));
  EXPECT_TRUE(c.SetField("Mode", "258"));
  // 258 is 256 + 2, so 2 remains in the one-byte field and the setter still reports success.
  EXPECT_EQ(c.Mode, 2);  // low byte
  // A number must be digits to its end. Unlike an unreadable address, such a text is refused.
  EXPECT_FALSE(c.SetField("Source Port", "12a"));
  EXPECT_FALSE(c.SetField("ip", "1.2.3.4"));  // names are exact
  TIPv4 ip;
  EXPECT_FALSE(ParseIPv4("1.2.3.256", ip));
  EXPECT_FALSE(ParseIPv4("1.2.3", ip));
  EXPECT_FALSE(ParseIPv4("1.2.3.4.5", ip));
  // Refused texts leave no partial address behind, although "1.2.3" begins with three good
  // numbers.
  EXPECT_EQ(ip, (TIPv4{}));
  EXPECT_EQ(MaskHostBits({255, 255, 255, 0}), 8);
  EXPECT_EQ(MaskHostBits({255, 255, 0, 0}), 16);
  EXPECT_EQ(IPv4ToText({192, 168, 0, 7}), "192.168.0.7");
}

// ---- dialogues against the simulated module ----

constexpr int Wait = 60;  // the program uses 1000 ms; the simulator answers at once

// The menus listen on port 9999 of addresses of this process's own.
const std::string Host1 = OwnLoopback(1), Host2 = OwnLoopback(2), Host3 = OwnLoopback(3);
const std::string Host4 = OwnLoopback(4);  // nothing listens here

TEST(EthernetConfiguration, ReadShowsTheModuleSettings) {
  TSimEthernetSettings s;
  s.Gateway = {};
  s.ModbusPort = 1502;
  TSimSetupMenu menu(s);
  ASSERT_TRUE(menu.Start(Host1));
  TEthernetConfiguration c;
  std::string mac;
  // Each wait may last 2000 ms, so a finish within 1000 ms shows that none of them ran to its end.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadEthernetConfiguration(Host1, c, mac, 2000));
  // The waits end when the greeting, the page and the answer have arrived.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(mac, "00-20-4A-8B-1C-2D");
  EXPECT_EQ(c.IP, (TIPv4{192, 168, 1, 254}));
  EXPECT_EQ(c.Gateway, (TIPv4{}));
  EXPECT_EQ(c.Mask, (TIPv4{255, 255, 255, 0}));
  EXPECT_EQ(c.ModbusPort, 1502);
  EXPECT_EQ(c.LocalPort, 10001);
  EXPECT_EQ(menu.SaveCount(), 0);  // reading leaves without saving
}

TEST(EthernetConfiguration, WrittenSettingsAreReadBack) {
  TSimSetupMenu menu;
  ASSERT_TRUE(menu.Start(Host2));
  for (bool withGateway : {true, false}) {
    TEthernetConfiguration w;
    w.IP = {10, 0, 0, 7};
    w.Gateway = withGateway ? TIPv4{10, 0, 0, 1} : TIPv4{};
    w.Mask = {255, 255, 0, 0};
    w.DNS = {8, 8, 4, 4};
    w.WebPort = 8080;
    w.ModbusPort = 1502;
    w.Mode = 12;
    w.LocalPort = 4001;
    w.DestinationIP = {10, 0, 0, 9};
    w.DestinationPort = 5000;
    ASSERT_TRUE(WriteEthernetConfiguration(Host2, w, Wait)) << withGateway;
    TEthernetConfiguration r;
    std::string mac;
    ASSERT_TRUE(ReadEthernetConfiguration(Host2, r, mac, Wait));
    EXPECT_EQ(r, w) << withGateway;
  }
  // One save for each of the two writes; the reads in between add none.
  EXPECT_EQ(menu.SaveCount(), 2);
}

TEST(EthernetConfiguration, ResetRestoresTheDefaults) {
  TSimEthernetSettings s;
  s.WebPort = 81;
  TSimSetupMenu menu(s);
  // The settings given to the constructor are the defaults a reset returns to, and SetSettings
  // changes just the current ones. The web port must go from 9000 back to 81.
  TSimEthernetSettings changed = s;
  changed.WebPort = 9000;
  menu.SetSettings(changed);
  ASSERT_TRUE(menu.Start(Host3));
  ASSERT_TRUE(ResetEthernetConfiguration(Host3, Wait));
  // The menu handles the last bytes on its own thread; give it a moment.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (menu.SaveCount() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(menu.GetSettings().WebPort, 81);
  EXPECT_EQ(menu.SaveCount(), 1);
}

// The bytes a write sends, exactly: every answer of the dialogue in order.
std::string WriteDialogueText(const TEthernetConfiguration& c) {
  auto line = [](long v) { return std::to_string(v) + "\r\n"; };
  auto address = [&](const TIPv4& ip) { return line(ip[0]) + line(ip[1]) + line(ip[2]) + line(ip[3]); };
  std::string t = "\r\n0\r\n" + address(c.IP);
  // The letters Y and N go out without a line end, and the address follows only after Y.
  t += c.Gateway != TIPv4{} ? "Y" + address(c.Gateway) : std::string("N");
  // The mask goes as host bits, and the destination port comes before the destination address.
  t += line(MaskHostBits(c.Mask)) + "N" + "1\r\n" + line(c.Mode) + line(c.LocalPort) + line(c.DestinationPort);
  t += address(c.DestinationIP) + line(c.WebPort) + line(c.ModbusPort) + address(c.DNS) + "9\r\n\r\n";
  return t;
}

// A module whose menu answers only after a whole address, and late: every write is
// reported done, and each is sent once, with the same texts as ever.
TEST(EthernetConfiguration, AMenuThatAnswersWholeAnswersLateTakesEverySave) {
  TSlowSetupMenu menu(30);
  ASSERT_GT(menu.Port(), 0);
  std::vector<TEthernetConfiguration> written;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    TEthernetConfiguration w;
    w.IP = {10, 0, 0, static_cast<std::uint8_t>(20 + i)};
    w.Gateway = i % 2 ? TIPv4{10, 0, 0, 1} : TIPv4{};
    w.Mask = {255, 255, 255, 0};
    w.DNS = {10, 0, 0, 2};
    w.WebPort = 80 + i;
    w.ModbusPort = 502;
    w.Mode = static_cast<std::uint8_t>(i);
    w.LocalPort = 10001;
    w.DestinationIP = {10, 0, 0, 9};
    w.DestinationPort = 4000 + i;
    EXPECT_TRUE(WriteEthernetConfiguration("127.0.0.1", w, 1000, menu.Port()));
    written.push_back(w);
  }
  // The menu may still be finishing its last session when the last write returns, so the test
  // waits before it takes the list.
  ASSERT_TRUE(menu.WaitSessions(6));
  const std::vector<TSlowSetupMenu::TSession> sessions = menu.Sessions();
  ASSERT_EQ(sessions.size(), 6u) << "one dialogue per write, none repeated";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    // The writes ran one after another, so session i belongs to write i.
    EXPECT_EQ(sessions[i].Received, WriteDialogueText(written[i]));
    ASSERT_TRUE(sessions[i].Saved.has_value());
    EXPECT_EQ(SimIPv4Text(sessions[i].Saved->IP), IPv4ToText(written[i].IP));
    EXPECT_EQ(sessions[i].Saved->WebPort, written[i].WebPort);
    EXPECT_EQ(sessions[i].Saved->DestinationPort, written[i].DestinationPort);
  }
}

TEST(EthernetConfiguration, NoModuleGivesFalse) {
  TEthernetConfiguration c;
  // The old text must be gone after a failed read, so that a caller cannot take it for this
  // module's MAC.
  std::string mac = "x";
  EXPECT_FALSE(ReadEthernetConfiguration(Host4, c, mac, Wait));
  EXPECT_EQ(mac, "");
  EXPECT_FALSE(WriteEthernetConfiguration(Host4, c, Wait));
  EXPECT_FALSE(ResetEthernetConfiguration(Host4, Wait));
  EXPECT_FALSE(ReadEthernetConfiguration("", c, mac, Wait));
}

}  // namespace
