// config.xml: reading with defaults and tolerance, writing in order and atomically.
#include "app/uAppSettings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "foundation/uCodePage.h"

using namespace tarvo::app;
namespace fs = std::filesystem;

namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = fs::temp_directory_path() /
             ("tarvofx-settings-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Folder);
    fs::create_directories(Folder);
  }
  void TearDown() override { fs::remove_all(Folder); }
  std::string Path(const std::string& name = "config.xml") const { return (Folder / name).string(); }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path Folder;
};

constexpr const char* Decl = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>";

TEST(SettingsReadTest, AttributesAndDefaults) {
  struct TRow {
    const char* Root;  // the Root element as written
    const char* Connection;
    int Adr;
    int WebPort;
    std::vector<int> ComPorts;
    char Language;
    bool AutoConnect;
  };
  const TRow rows[] = {
      {"<Root/>", "", 49, 8080, {1}, 'c', false},
      {"<Root Language=\"en\"/>", "", 49, 8080, {1}, 'c', false},
      {"<Root Language=\"e\"/>", "", 49, 8080, {1}, 'e', false},
      {"<Root Language=\"x\"/>", "", 49, 8080, {1}, 'c', false},
      {"<Root ComPorts=\"3;x;;7\"/>", "", 49, 8080, {3, 7}, 'c', false},
      {"<Root ComPorts=\"\"/>", "", 49, 8080, {}, 'c', false},
      {"<Root AutoConnect=\"true\"/>", "", 49, 8080, {1}, 'c', true},
      {"<Root AutoConnect=\"yes\"/>", "", 49, 8080, {1}, 'c', false},
      {"<Root Adr=\"abc\" WebPort=\"80\"/>", "", 49, 80, {1}, 'c', false},
      {"<Root Adr=\"$1F\" WebPort=\"0\"/>", "", 31, 0, {1}, 'c', false},
      {"<Root ConnectionString=\"provider=TCP_CLIENT;host=10.0.0.5;port=10001\" Adr=\"17\" Unknown=\"1\"/>",
       "provider=TCP_CLIENT;host=10.0.0.5;port=10001", 17, 8080, {1}, 'c', false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Root);
    TAppSettings s;
    ASSERT_TRUE(ReadSettingsText(std::string(Decl) + row.Root, s));
    EXPECT_EQ(s.ConnectionString, row.Connection);
    EXPECT_EQ(s.Adr, row.Adr);
    EXPECT_EQ(s.WebPort, row.WebPort);
    EXPECT_EQ(s.ComPorts, row.ComPorts);
    EXPECT_EQ(s.Language, row.Language);
    EXPECT_EQ(s.AutoConnect, row.AutoConnect);
    EXPECT_EQ(s.ListenAddress, "127.0.0.1");  // an older file: the new settings' defaults
    EXPECT_TRUE(s.WebUser.empty());
    EXPECT_TRUE(s.WebPasswordHash.empty());
  }
}

TEST(SettingsReadTest, UnreadableFilesChangeNothing) {
  const char* texts[] = {"", "not xml", "<?xml version=\"1.0\"?><Other/>", "<Root", "<Root Adr=\"5\"></Wrong>"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TAppSettings s;
    s.Adr = 7;
    EXPECT_FALSE(ReadSettingsText(text, s));
    EXPECT_EQ(s, [] {
      TAppSettings d;
      d.Adr = 7;
      return d;
    }());
  }
  TAppSettings s;
  EXPECT_FALSE(ReadSettingsFile("/nonexistent/folder/config.xml", s));
  EXPECT_EQ(s, TAppSettings());  // the start values: address 49 (what the dialog offers), 8080, no COM ports
  EXPECT_EQ(s.Adr, 49);
  EXPECT_TRUE(s.ComPorts.empty());
}

TEST(SettingsReadTest, TextIsWindows1250AndUtf8FilesReadToo) {
  TAppSettings s;
  ASSERT_TRUE(ReadSettingsText(std::string(Decl) + "<Root WebUser=\"" + Utf8ToCp1250("Žluťoučký") + "\"/>", s));
  EXPECT_EQ(s.WebUser, "Žluťoučký");
  ASSERT_TRUE(ReadSettingsText("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Root WebUser=\"Kůň\"/>", s));
  EXPECT_EQ(s.WebUser, "Kůň");
}

TEST(SettingsWriteTest, AttributesInOrderTrueFalseAndCodePage) {
  TAppSettings s;
  s.ConnectionString = "provider=SERIAL_PORT;comport=3";
  s.Adr = 49;
  s.WebPort = 8080;
  s.ComPorts = {7, 3, 300};
  s.Language = 'e';
  s.AutoConnect = true;
  s.WebUser = "Šárka";
  s.HostNames = {"tarvo.lan", "panel"};
  s.TlsCertificate = "/etc/tarvofx/cert.pem";
  const std::string text = SettingsFileText(s);
  EXPECT_EQ(text, std::string(Decl) + "\n" +
                      "<Root ConnectionString=\"provider=SERIAL_PORT;comport=3\" Adr=\"49\" WebPort=\"8080\" "
                      "ComPorts=\"3;7;\" Language=\"e\" AutoConnect=\"True\" ListenAddress=\"127.0.0.1\" "
                      "WebUser=\"" + Utf8ToCp1250("Šárka") + "\" WebPasswordHash=\"\" HostNames=\"tarvo.lan;panel\" "
                      "HistoryFile=\"\" HistoryDays=\"90\" HistoryMaxMB=\"200\" TlsCertificate=\"/etc/tarvofx/cert.pem\"/>\n");
  s.AutoConnect = false;
  s.ComPorts.clear();
  const std::string off = SettingsFileText(s);
  EXPECT_NE(off.find("ComPorts=\"\" Language=\"e\" AutoConnect=\"False\""), std::string::npos);
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsText(text, back));
  s.AutoConnect = true;
  s.ComPorts = {3, 7};  // 300 is no COM port number
  EXPECT_EQ(back, s);
}

TEST(SettingsReadTest, HistorySettingsReadBackAndBadNumbersKeepTheDefaults) {
  TAppSettings s;
  s.History.File = "/var/lib/tarvofx/Historie.sqlite";
  s.History.KeepDays = 30;
  s.History.MaxSizeMB = 1024;
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsText(SettingsFileText(s), back));
  EXPECT_EQ(back.History, s.History);
  TAppSettings bad;
  ASSERT_TRUE(ReadSettingsText(std::string(Decl) + "<Root HistoryDays=\"0\" HistoryMaxMB=\"-5\"/>", bad));
  EXPECT_EQ(bad.History, tarvo::history::THistorySettings{}) << "retention is never switched off by a typo";
}

// The module's web user and the name of its password file; never a password.
TEST(SettingsWriteTest, ModuleCredentialSettingsOnlyWhenSet) {
  TAppSettings s;
  EXPECT_EQ(SettingsFileText(s).find("ModuleWeb"), std::string::npos);
  s.ModuleWebUser = "admin";
  s.ModuleWebPasswordFile = "/home/u/.config/tarvofx/module-password";
  const std::string text = SettingsFileText(s);
  EXPECT_NE(text.find("HostNames=\"\" ModuleWebUser=\"admin\" "
                      "ModuleWebPasswordFile=\"/home/u/.config/tarvofx/module-password\" HistoryFile="),
            std::string::npos)
      << text;
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsText(text, back));
  EXPECT_EQ(back, s);
}

TEST(SettingsWriteTest, TheMqttBlockOnlyWhenUsedAndNeverAPassword) {
  TAppSettings s;
  EXPECT_EQ(SettingsFileText(s).find("Mqtt"), std::string::npos);
  s.Mqtt.Url = "mqtt://tarvo:secret@broker.lan:1883";  // typed in by hand
  s.Mqtt.User = "tarvo";
  s.Mqtt.PasswordFile = "/etc/tarvofx/mqtt-password";
  s.Mqtt.BaseTopic = "plant/hall";
  s.Mqtt.Discovery = "off";
  s.Mqtt.Commands = true;
  s.Mqtt.CaFile = "/etc/ssl/ca.crt";
  const std::string text = SettingsFileText(s);
  EXPECT_NE(text.find("HostNames=\"\" MqttUrl=\"mqtt://broker.lan:1883\" MqttUser=\"tarvo\""), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsText(text, back));
  s.Mqtt.Url = "mqtt://broker.lan:1883";
  EXPECT_EQ(back.Mqtt, s.Mqtt);
  // A file of before the bridge reads with its defaults.
  ASSERT_TRUE(ReadSettingsText(std::string(Decl) + "<Root Adr=\"5\"/>", back));
  EXPECT_EQ(back.Mqtt, tarvo::mqtt::TMqttSettings());
  EXPECT_EQ(back.Mqtt.Discovery, "homeassistant");
}

TEST(SettingsWriteTest, ComPortsFollowTheScanner) {
  auto scan = [](int port) {
    if (port == 2 || port == 9) return TComPortPresence::Present;
    if (port == 3) return TComPortPresence::Absent;
    return TComPortPresence::Unknown;
  };
  EXPECT_EQ(FormatComPorts({1, 3}, scan), "1;2;9;");  // 1 only read, not rescanned: kept
  EXPECT_EQ(FormatComPorts({5, 1}), "1;5;");
  EXPECT_EQ(FormatComPorts({}), "");
}

TEST_F(SettingsFileTest, SaveReplacesTheFileAndCreatesItsFolder) {
  const std::string path = (Folder / "sub" / "config.xml").string();
  TAppSettings s;
  s.Adr = 12;
  std::string error;
  ASSERT_TRUE(WriteSettingsFile(path, s, error)) << error;
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsFile(path, back));
  EXPECT_EQ(back.Adr, 12);
  s.Adr = 13;
  ASSERT_TRUE(WriteSettingsFile(path, s, error)) << error;
  ASSERT_TRUE(ReadSettingsFile(path, back));
  EXPECT_EQ(back.Adr, 13);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder / "sub"), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // it may hold a password hash
}

TEST_F(SettingsFileTest, InterruptedSaveLeavesTheOldFileWhole) {
  TAppSettings s;
  s.ConnectionString = "old";
  std::string error;
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error));
  const std::string before = Slurp(Path());
  s.ConnectionString = "new";
  std::string temp;
  EXPECT_FALSE(WriteSettingsFile(Path(), s, error, {}, [&](const std::string& t) {
    temp = t;
    return false;  // the program dies between writing and renaming
  }));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Slurp(Path()), before);
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsFile(Path(), back));
  EXPECT_EQ(back.ConnectionString, "old");
  EXPECT_NE(Slurp(temp).find("\"new\""), std::string::npos);  // the new text was complete
  // The next save still works with the leftover beside it.
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error)) << error;
  ASSERT_TRUE(ReadSettingsFile(Path(), back));
  EXPECT_EQ(back.ConnectionString, "new");
}

TEST_F(SettingsFileTest, UnwritablePlaceSaysWhy) {
  // A file where the folder should be: no one, root included, can write there.
  Put(Path("blocked"), "x");
  TAppSettings s;
  std::string error;
  EXPECT_FALSE(WriteSettingsFile(Path("blocked") + "/config.xml", s, error));
  EXPECT_NE(error.find("blocked"), std::string::npos);
  EXPECT_EQ(Slurp(Path("blocked")), "x");
}

TEST_F(SettingsFileTest, LocationFollowsTheConfigFolderThenTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", (Folder / "xdg").c_str(), 1);
  fs::current_path(Folder);
  const std::string inFolder = (Folder / "xdg" / "tarvofx" / "config.xml").string();

  EXPECT_EQ(LocateSettingsFile(std::string("/etc/x.xml")).ReadPath, "/etc/x.xml");
  EXPECT_EQ(LocateSettingsFile(std::string("/etc/x.xml")).WritePath, "/etc/x.xml");
  TSettingsLocation none = LocateSettingsFile(std::nullopt);
  EXPECT_EQ(none.ReadPath, inFolder);
  Put(Path(), "<Root/>");  // a file where the program used to keep it
  TSettingsLocation old = LocateSettingsFile(std::nullopt);
  EXPECT_EQ(old.ReadPath, "config.xml");
  EXPECT_EQ(old.WritePath, inFolder);
  fs::create_directories(Folder / "xdg" / "tarvofx");
  Put(inFolder, "<Root/>");
  EXPECT_EQ(LocateSettingsFile(std::nullopt).ReadPath, inFolder);

  fs::current_path(cwd);
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// The start: a missing file is quiet, a readable one read, an unreadable one (cut
// short, empty, another encoding, not ours) moved aside under its time and named in
// the message in both languages; the save afterwards writes normally beside it.
TEST_F(SettingsFileTest, AnUnreadableFileIsSetAsideAtStart) {
  struct TRow {
    const char* Name;
    std::optional<std::string> Bytes;  // none: no file
    TSettingsStart::TState State;
  };
  const std::string utf16 = std::string("\xFF\xFE<\0R\0o\0o\0t\0/\0>\0", 16);
  const TRow rows[] = {
      {"missing", std::nullopt, TSettingsStart::Missing},
      {"good", std::string(Decl) + "<Root Adr=\"17\"/>", TSettingsStart::Read},
      {"truncated", std::string(Decl) + "<Root ConnectionString=\"provider=TCP_CLIENT;host=10.", TSettingsStart::Unreadable},
      {"empty", std::string(), TSettingsStart::Unreadable},
      {"utf-16", utf16, TSettingsStart::Unreadable},
      {"another root", std::string(Decl) + "<Other/>", TSettingsStart::Unreadable},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    if (row.Bytes) Put(Path(), *row.Bytes);
    TAppSettings s;
    const TSettingsStart start = StartSettings({Path(), Path()}, s);
    EXPECT_EQ(start.State, row.State);
    EXPECT_TRUE(start.SaveAllowed);
    if (row.State != TSettingsStart::Unreadable) {
      EXPECT_TRUE(start.Message('c').empty());
      EXPECT_EQ(s.Adr, row.State == TSettingsStart::Read ? 17 : 49);
      continue;
    }
    EXPECT_EQ(s, TAppSettings());
    ASSERT_FALSE(start.SetAsidePath.empty());
    EXPECT_EQ(start.SetAsidePath.rfind(Path() + ".unreadable-", 0), 0u) << start.SetAsidePath;
    EXPECT_EQ(Slurp(start.SetAsidePath), *row.Bytes);
    EXPECT_FALSE(fs::exists(Path()));
    for (char language : {'c', 'e'}) {
      const std::string said = start.Message(language);
      EXPECT_NE(said.find(Path()), std::string::npos) << said;
      EXPECT_NE(said.find(start.SetAsidePath), std::string::npos) << said;
    }
    EXPECT_NE(start.Message('e').find("could not be read"), std::string::npos);
    EXPECT_NE(start.Message('c').find("nelze přečíst"), std::string::npos);
    std::string error;
    ASSERT_TRUE(WriteSettingsFile(Path(), s, error)) << error;
    EXPECT_TRUE(ReadSettingsFile(Path(), s));
    EXPECT_EQ(Slurp(start.SetAsidePath), *row.Bytes);
  }
}

// A save killed between its temporary file and the rename leaves the temporary file;
// the next start removes it and nothing else.
TEST_F(SettingsFileTest, TheNextStartRemovesWhatAKilledSaveLeft) {
  TAppSettings s;
  std::string error, temp;
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error));
  EXPECT_FALSE(WriteSettingsFile(Path(), s, error, {}, [&](const std::string& t) {
    temp = t;
    return false;
  }));
  ASSERT_TRUE(fs::exists(temp));
  Put(Path(".config.xml.x"), "not ours");
  Put(Path(".other.xml.AbCd12"), "not ours");
  TAppSettings read;
  EXPECT_EQ(StartSettings({Path(), Path()}, read).State, TSettingsStart::Read);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(Path(".config.xml.x")));
  EXPECT_TRUE(fs::exists(Path(".other.xml.AbCd12")));
  EXPECT_TRUE(fs::exists(Path()));
}

// A file that comes to hold a password hash is the owner's only, whatever it was.
TEST_F(SettingsFileTest, APasswordHashMakesTheFileTheOwnersOnly) {
  TAppSettings s;
  std::string error;
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error));
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // nothing secret: the person's choice stays
  s.WebUser = "admin";
  s.WebPasswordHash = "$6$salt$hash";
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error));
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file-size limit fails the save as a full disk does: the reason in both languages,
// the old file whole, no temporary file left.
TEST_F(SettingsFileTest, AFileSizeLimitFailsTheSaveLikeAFullDisk) {
  TAppSettings s;
  s.ConnectionString = "old";
  std::string error;
  ASSERT_TRUE(WriteSettingsFile(Path(), s, error));
  const std::string before = Slurp(Path());
  s.ConnectionString = std::string(400, 'n');
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  TSettingsSaveError why;
  const bool saved = WriteSettingsFile(Path(), s, why);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(why.Errno, EFBIG);
  EXPECT_EQ(why.Text('e'), "The settings could not be saved to " + Path() +
                               " (a file-size limit stops it (ulimit -f)); the previous file is kept.");
  EXPECT_EQ(why.Text('c'), "Nastavení nelze uložit do " + Path() +
                               " (brání tomu limit velikosti souborů (ulimit -f)); předchozí soubor zůstává.");
  EXPECT_EQ(Slurp(Path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 1);
}

}  // namespace

TEST(SettingsModbusTest, TheGatewaysBlockReadsWritesAndStaysOutUntilSet) {
  TAppSettings s;
  ASSERT_TRUE(ReadSettingsText(std::string(Decl) + "<Root Adr=\"49\"/>", s));
  EXPECT_EQ(s.Modbus, TModbusSettings());  // off: no address, writes on, any unit id
  EXPECT_EQ(SettingsFileText(s).find("Modbus"), std::string::npos);

  ASSERT_TRUE(ReadSettingsText(
      std::string(Decl) + "<Root Modbus=\"0.0.0.0:1502\" ModbusReadOnly=\"True\" ModbusUnitId=\"module\"/>", s));
  EXPECT_EQ(s.Modbus.Listen, "0.0.0.0:1502");
  EXPECT_TRUE(s.Modbus.ReadOnly);
  EXPECT_TRUE(s.Modbus.UnitIsModuleAddress);
  const std::string text = SettingsFileText(s);
  // After the web server's attributes; the history's come last.
  EXPECT_NE(text.find("HostNames=\"\" Modbus=\"0.0.0.0:1502\" ModbusReadOnly=\"True\" ModbusUnitId=\"module\" History"),
            std::string::npos)
      << text;
  TAppSettings back;
  ASSERT_TRUE(ReadSettingsText(text, back));
  EXPECT_EQ(back, s);

  ASSERT_TRUE(ReadSettingsText(std::string(Decl) + "<Root Modbus=\"1502\" ModbusUnitId=\"7\"/>", s));
  EXPECT_EQ(s.Modbus.Listen, "1502");
  EXPECT_FALSE(s.Modbus.ReadOnly);
  EXPECT_FALSE(s.Modbus.UnitIsModuleAddress);
}
