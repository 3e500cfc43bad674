// The bridge's settings: the broker URL, topic prefixes, the password file's checks,
// and the whole check that turns settings into what the bridge runs with.
#include "mqtt/uMqttSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tarvo::mqtt;

namespace {

TEST(MqttSettings, BrokerUrls) {
  struct TCase {
    const char* Url;
    bool Ok;
    bool Tls;
    const char* Host;
    int Port;
    const char* Why;  // part of the English reason when refused
  } cases[] = {
      {"mqtt://192.168.1.10:1883", true, false, "192.168.1.10", 1883, ""},
      {"mqtt://broker.lan", true, false, "broker.lan", 1883, ""},
      {"MQTTS://broker.lan/", true, true, "broker.lan", 8883, ""},
      {"mqtts://[fd00::1]:8884", true, true, "fd00::1", 8884, ""},
      {"mqtt://[::1]", true, false, "::1", 1883, ""},
      {"broker.lan:1883", false, false, "", 0, "mqtt:// or mqtts://"},
      {"http://broker.lan", false, false, "", 0, "scheme http"},
      {"mqtt://", false, false, "", 0, "host is missing"},
      {"mqtt://broker.lan:", false, false, "", 0, "port is missing"},
      {"mqtt://broker.lan:0", false, false, "", 0, "1 to 65535"},
      {"mqtt://broker.lan:65536", false, false, "", 0, "1 to 65535"},
      {"mqtt://broker.lan:18x3", false, false, "", 0, "1 to 65535"},
      {"mqtt://broker.lan/topic", false, false, "", 0, "path or query"},
      {"mqtt://fd00::1:1883", false, false, "", 0, "IPv6"},
      {"mqtt://bro ker", false, false, "", 0, "not allowed"},
      {"mqtt://user:secret@broker.lan", false, false, "", 0, "user name or password"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Url);
    TBrokerUrl u;
    TMqttText error;
    EXPECT_EQ(ParseBrokerUrl(c.Url, u, error), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(u.Tls, c.Tls);
      EXPECT_EQ(u.Host, c.Host);
      EXPECT_EQ(u.Port, c.Port);
    } else {
      EXPECT_NE(error.English.find(c.Why), std::string::npos) << error.English;
      EXPECT_FALSE(error.Czech.empty());
      EXPECT_EQ(error.English.find("secret"), std::string::npos) << error.English;
    }
  }
  TBrokerUrl v6{true, "fd00::1", 8884};
  EXPECT_EQ(v6.Text(), "mqtts://[fd00::1]:8884");
  EXPECT_EQ(UrlWithoutCredentials("mqtt://user:secret@broker.lan:1883"), "mqtt://broker.lan:1883");
  EXPECT_EQ(UrlWithoutCredentials("mqtt://broker.lan:1883"), "mqtt://broker.lan:1883");
}

TEST(MqttSettings, TopicPrefixes) {
  for (const char* ok : {"tarvofx", "tarvofx/hall", "home/ground floor/io"}) {
    TMqttText why;
    EXPECT_TRUE(CheckTopicPrefix(ok, why)) << ok;
  }
  for (const char* bad : {"", "tarvofx/#", "tarvofx/+/x", "/tarvofx", "tarvofx/", "a//b", "$SYS/x", "bad\xff"}) {
    TMqttText why;
    EXPECT_FALSE(CheckTopicPrefix(bad, why)) << bad;
    EXPECT_FALSE(why.English.empty());
  }
}

class MqttPasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("tarvofx-mqtt-settings-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string File(const std::string& text, mode_t mode) {
    const std::string path = (Dir / "password").string();
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path Dir;
};

TEST_F(MqttPasswordFileTest, OnlyAFileOfTheUsersOwnIsRead) {
  std::string password;
  TMqttText error;
  EXPECT_TRUE(ReadPasswordFile(File("s3cret\r\nsecond line\n", 0600), password, error));
  EXPECT_EQ(password, "s3cret");
  EXPECT_TRUE(ReadPasswordFile(File("only", 0400), password, error));
  EXPECT_EQ(password, "only");

  for (mode_t mode : {0644, 0640, 0604, 0620}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(ReadPasswordFile(File("s3cret\n", mode), password, error));
    EXPECT_NE(error.English.find("chmod 600"), std::string::npos) << error.English;
    EXPECT_NE(error.Czech.find("chmod 600"), std::string::npos);
    EXPECT_EQ(error.English.find("s3cret"), std::string::npos);
  }
  EXPECT_FALSE(ReadPasswordFile(File("\n", 0600), password, error));
  EXPECT_NE(error.English.find("is empty"), std::string::npos);
  EXPECT_FALSE(ReadPasswordFile((Dir / "none").string(), password, error));
  EXPECT_NE(error.English.find("cannot be read"), std::string::npos);
  EXPECT_FALSE(ReadPasswordFile(Dir.string(), password, error));  // a folder
}

TEST_F(MqttPasswordFileTest, PrepareChecksEverythingAndTakesThePassword) {
  TMqttSettings s;
  s.Url = "mqtt://127.0.0.1:1883";
  TMqttConfig c;
  TMqttText error;
  std::vector<TMqttText> notes;
  ASSERT_TRUE(PrepareMqttConfig(s, nullptr, c, error, notes));
  EXPECT_EQ(c.DiscoveryPrefix, "homeassistant");  // on by default
  EXPECT_FALSE(c.Commands);                        // off by default
  EXPECT_FALSE(c.Password.has_value());
  EXPECT_EQ(BaseTopicFor(c, "tarvo-0012-0345"), "tarvofx/tarvo-0012-0345");
  EXPECT_EQ(ClientIdFor(c, "tarvo-0012-0345"), "tarvofx-tarvo-0012-0345");

  s.Discovery = "OFF";
  s.BaseTopic = "plant/hall";
  s.ClientId = "hall-io";
  s.User = "tarvo";
  s.PasswordFile = File("from-file\n", 0600);
  ASSERT_TRUE(PrepareMqttConfig(s, nullptr, c, error, notes));
  EXPECT_TRUE(c.DiscoveryPrefix.empty());
  EXPECT_EQ(BaseTopicFor(c, "tarvo-0012-0345"), "plant/hall");
  EXPECT_EQ(ClientIdFor(c, "tarvo-0012-0345"), "hall-io");
  EXPECT_EQ(c.Password.value_or(""), "from-file");
  ASSERT_TRUE(PrepareMqttConfig(s, "from-environment", c, error, notes));
  EXPECT_EQ(c.Password.value_or(""), "from-environment");  // the environment wins

  // TLS files only mean something with mqtts; there they must be readable.
  s.CaFile = (Dir / "ca.crt").string();
  notes.clear();
  ASSERT_TRUE(PrepareMqttConfig(s, nullptr, c, error, notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].English.find("mqtts://"), std::string::npos);
  s.Url = "mqtts://127.0.0.1";
  EXPECT_FALSE(PrepareMqttConfig(s, nullptr, c, error, notes));
  EXPECT_NE(error.English.find("the CA file"), std::string::npos) << error.English;
  std::ofstream(s.CaFile) << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_TRUE(PrepareMqttConfig(s, nullptr, c, error, notes)) << error.English;
  EXPECT_EQ(c.Broker.Port, 8883);
  EXPECT_EQ(c.CaFile, s.CaFile);
  s.CaFile.clear();
  ASSERT_TRUE(PrepareMqttConfig(s, nullptr, c, error, notes));
  EXPECT_EQ(c.CaPath, "/etc/ssl/certs");  // the system's CAs
  s.CertFile = s.PasswordFile;
  EXPECT_FALSE(PrepareMqttConfig(s, nullptr, c, error, notes));
  EXPECT_NE(error.English.find("--mqtt-key"), std::string::npos);

  // Refusals, each with its reason.
  struct TCase {
    void (*Change)(TMqttSettings&);
    const char* Why;
  } cases[] = {
      {[](TMqttSettings& x) { x.Url = "mqtt//x"; }, "not valid"},
      {[](TMqttSettings& x) { x.BaseTopic = "a/+"; }, "base topic"},
      {[](TMqttSettings& x) { x.Discovery = "ha/"; }, "discovery prefix"},
      {[](TMqttSettings& x) { x.User.clear(); }, "no user"},
      {[](TMqttSettings& x) { x.ClientId = std::string(300, 'x'); }, "client id"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Why);
    TMqttSettings x;
    x.Url = "mqtt://127.0.0.1";
    x.User = "tarvo";
    x.PasswordFile = s.PasswordFile;
    k.Change(x);
    EXPECT_FALSE(PrepareMqttConfig(x, nullptr, c, error, notes));
    EXPECT_NE(error.English.find(k.Why), std::string::npos) << error.English;
    EXPECT_NE(error.English.find("not running"), std::string::npos);
  }
}

}  // namespace
