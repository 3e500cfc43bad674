#pragma once
// A home of the test's own for a program of ours run as a process (tarvofx-server):
// HOME in a fresh folder (the history's state folder beside it), no configuration folder and no web or module password from
// the environment, config.xml written and read back there; and the fields of ready lines.
//
// Usage:
//   class MyServerTest : public TServerHomeTest {};
//   TEST_F(MyServerTest, X) {
//     WriteConfig("<Root Adr=\"49\"/>");
//     TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, Env());
//     const int port = std::stoi(Field(server.ReadLine(), "http://127.0.0.1:"));
//   }
// Include as "tests/support/uTestServerHome.h". Thread rules: the test's thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TServerHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Home = std::filesystem::temp_directory_path() /
           ("tarvofx-server-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Home);
    std::filesystem::create_directories(Home);
    Config = (Home / "config.xml").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(Home);
    std::filesystem::remove_all(State());
  }

  // The history goes beside the home folder, whose contents some cases check.
  std::string State() const { return Home.string() + "-state"; }
  std::vector<std::string> Env() const {
    return {"HOME=" + Home.string(), "XDG_CONFIG_HOME=", "XDG_STATE_HOME=" + State(), "TARVOFX_MODULE_PASSWORD=",
            "TARVOFX_WEB_PASSWORD="};
  }
  // The whole file after the declaration.
  void WriteConfig(const std::string& root) {
    std::ofstream(Config) << "<?xml version=\"1.0\" encoding=\"windows-1250\"?>" << root;
  }
  std::string ReadConfig() const {
    std::ifstream in(Config);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The text after prefix up to the next blank, '/' or the end ("" without prefix).
  static std::string Field(const std::string& line, const std::string& prefix) {
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos) return {};
    const std::size_t from = at + prefix.size();
    return line.substr(from, line.find_first_of(" /", from) - from);
  }

  std::filesystem::path Home;
  std::string Config;
};
