// tarvofx-server as a separate process against tarvo-sim: the ready line, the
// documents over HTTP, a command reaching the module, /events delivering a module's
// input change, the settings written on SIGTERM, and the refusals at start.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestProcess.h"
#include "web/uWebSecurity.h"
#include "tests/support/uTestServerHome.h"
#include "tests/support/uTestWait.h"

#if defined(TARVOFX_SERVER_EXE) && defined(TARVO_SIM_EXE)

namespace fs = std::filesystem;

namespace {

class ServerProcessTest : public TServerHomeTest {};

TEST_F(ServerProcessTest, ServesTheSimulatedModuleAndSavesOnSigterm) {
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", "127.0.0.1:0", "--no-pty", "--no-setup-menu", "--kind", "USB"});
  const std::string simReady = sim.ReadLine();
  const std::string simPort = Field(simReady, "tcp=127.0.0.1:");
  ASSERT_FALSE(simPort.empty()) << simReady;
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.1;port=" + simPort +
              ";KeepAlive=500\" Adr=\"49\" WebPort=\"0\" ComPorts=\"1;\" Language=\"e\" AutoConnect=\"False\"/>");

  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  const int port = std::stoi(Field(ready, "http://127.0.0.1:"));
  TTestHttpClient http("127.0.0.1", port);

  // The page is there at once; the documents once the module has been read.
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page) << http.LastError();
  EXPECT_EQ(page->Status, 200);
  std::string fresh;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    if (!r || r->Status != 200) return false;
    fresh = r->Body;
    return true;
  }, 15000));
  EXPECT_NE(fresh.find("<din id=\"1\""), std::string::npos);
  auto heartbeat = http.Get("/is.xml");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->Status, 200);
  EXPECT_NE(heartbeat->Body.find("lang=\"e\""), std::string::npos) << heartbeat->Body;

  // A command reaches the module.
  auto set = http.Get("/set.xml?type=s&id=2", {{"X-Tarvo-Request", "1"}});
  ASSERT_TRUE(set);
  EXPECT_NE(set->Body.find("status=\"1\""), std::string::npos) << set->Body;
  sim.Write("output 2\n");
  EXPECT_NE(sim.ReadOutUntil("ok 1\n").find("ok 1\n"), std::string::npos);

  // A change on the module reaches a push-stream client.
  std::mutex lock;
  std::string stream;
  std::thread listener([&] {
    TTestHttpClient events("127.0.0.1", port);
    events.SetTimeoutMs(30000);
    events.StreamLines("/events", [&](const std::string& line) {
      std::lock_guard<std::mutex> g(lock);
      stream += line + "\n";
      return true;
    });
  });
  auto seen = [&] {
    std::lock_guard<std::mutex> g(lock);
    return stream.find("\"kind\":0,\"index\":3,\"state\":true") != std::string::npos;
  };
  // The subscription may start after the first change: change the input until one arrives.
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    sim.Write("input 4 1\n");
    arrived = WaitUntil(seen, 500);
    if (!arrived) sim.Write("input 4 0\n");
    WaitUntil([] { return false; }, 100);
  }
  EXPECT_TRUE(arrived) << stream;

  fs::remove(Config);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  listener.join();
  const std::string saved = ReadConfig();
  EXPECT_NE(saved.find("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.1;port=" + simPort), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("Adr=\"49\" WebPort=\"0\" ComPorts=\"1;\" Language=\"e\" AutoConnect=\"False\""),
            std::string::npos)
      << saved;
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// SIGTERM while commands wait on a module that fell silent: the link closes first,
// which ends their waits, so the program stops in moments instead of after them.
TEST_F(ServerProcessTest, SigtermWhileCommandsWaitOnASilentModuleEndsPromptly) {
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", "127.0.0.1:0", "--no-pty", "--no-setup-menu", "--kind", "USB"});
  const std::string simPort = Field(sim.ReadLine(), "tcp=127.0.0.1:");
  ASSERT_FALSE(simPort.empty());
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.1;port=" + simPort +
              "\" Adr=\"49\" WebPort=\"0\" Language=\"e\"/>");
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  const int port = std::stoi(Field(ready, "http://127.0.0.1:"));
  ASSERT_TRUE(WaitUntil([&] {
    TTestHttpClient http("127.0.0.1", port);
    auto r = http.Get("/fresh.xml");
    return r && r->Status == 200;
  }, 15000));
  sim.Write("fault silent on\n");
  std::vector<std::thread> commands;
  for (int i = 1; i <= 4; ++i)
    commands.emplace_back([port, i] {
      TTestHttpClient http("127.0.0.1", port);
      http.SetTimeoutMs(60000);
      http.Get("/set.xml?type=s&id=" + std::to_string(i));
    });
  WaitUntil([] { return false; }, 500);  // the commands reach the module meanwhile
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(SIGTERM, 60000), 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (std::thread& t : commands) t.join();
  RecordProperty("sigterm_ms", std::to_string(ms));
  std::printf("SIGTERM with four commands waiting on a silent module: %.0f ms\n", ms);
  EXPECT_LT(ms, 5000.0);  // about 30 s when the server stops before the link closes
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// The settings file through the program's start and stop: an unreadable file kept
// aside and named at start, a save killed by a file-size limit treated as a full disk,
// options of one run not saved, what a killed save left removed, and a file holding a
// password hash made the owner's only.
TEST_F(ServerProcessTest, SettingsFileCases) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>";
  struct TRow {
    const char* Name;
    std::string File;               // config.xml at start
    std::vector<std::string> Args;  // after --config
    bool SizeLimit;                 // a file-size limit of 0 before it stops
    std::string Says;               // on standard error
    std::vector<std::string> Saved; // in config.xml afterwards
    unsigned Mode;                  // of config.xml afterwards (it was 0644)
  };
  // A hash the system can check (one it cannot stops the start).
  const std::string hash = tarvo::web::HashPassword("pw");
  const TRow rows[] = {
      {"unreadable", decl + "<Root ConnectionString=\"provider=TCP_CLIENT;host=10.0.0.", {}, false,
       "nelze přečíst; byl uschován jako ", {"Adr=\"49\" WebPort=\"8080\""}, 0600},  // a new file
      {"file-size limit", decl + "<Root Adr=\"17\" WebPort=\"0\" Language=\"e\"/>", {}, true,
       "could not be saved to " + Config + " (a file-size limit stops it (ulimit -f)); the previous file is kept.",
       {"<Root Adr=\"17\" WebPort=\"0\" Language=\"e\"/>"}, 0644},
      {"options of one run", decl + "<Root Adr=\"17\" WebPort=\"8123\" Language=\"e\"/>",
       {"--web-port", "0", "--listen", "127.0.0.179", "--address", "20"}, false, "stopping",
       {"Adr=\"17\" WebPort=\"8123\"", "ListenAddress=\"127.0.0.1\""}, 0644},
      {"connection and its address", decl + "<Root Adr=\"17\" WebPort=\"0\" Language=\"e\"/>",
       {"--connect", "provider=TCP_CLIENT;host=127.0.0.1;port=1", "--address", "20"}, false, "stopping",
       {"ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.1;port=1\" Adr=\"20\""}, 0644},
      {"password hash", decl + "<Root WebPort=\"0\" WebUser=\"admin\" WebPasswordHash=\"" + hash + "\" Language=\"e\"/>",
       {}, false, "stopping", {"WebPasswordHash=\"" + hash + "\""}, 0600},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    for (const auto& e : fs::directory_iterator(Home)) fs::remove_all(e.path());
    WriteConfig(row.File.substr(decl.size()));
    ::chmod(Config.c_str(), 0644);
    const std::string leftover = (Home / ".config.xml.Ab12Cd").string();
    std::ofstream(leftover) << "a save killed before its rename";
    std::vector<std::string> args = {"--config", Config};
    args.insert(args.end(), row.Args.begin(), row.Args.end());
    if (!row.Args.empty() && row.Args[0] != "--web-port") args.insert(args.end(), {"--web-port", "0"});
    auto server = std::make_unique<TTestProcess>(TARVOFX_SERVER_EXE, args, Env());
    const std::string ready = server->ReadLine();
    ASSERT_EQ(ready.rfind("tarvofx-server ready ", 0), 0u) << ready << server->ReadAllErr(100);
    if (row.SizeLimit) {
      // As "ulimit -f 0" would, but from now on: a sanitizer's runtime writes a file
      // before main.
      const rlimit none{0, 0};
      ASSERT_EQ(::prlimit(server->Pid, RLIMIT_FSIZE, &none, nullptr), 0) << std::strerror(errno);
    }
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    const std::string err = server->ReadAllErr();
    EXPECT_NE(err.find(row.Says), std::string::npos) << err;
    const std::string saved = ReadConfig();
    for (const std::string& part : row.Saved) EXPECT_NE(saved.find(part), std::string::npos) << saved;
    struct stat st {};
    ASSERT_EQ(::stat(Config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.Mode);
    int others = 0;
    for (const auto& e : fs::directory_iterator(Home)) {
      const std::string name = e.path().filename().string();
      if (name == "config.xml") continue;
      ++others;
      EXPECT_EQ(name.rfind("config.xml.unreadable-", 0), 0u) << name;  // nothing else is left
      std::ifstream in(e.path());
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), row.File);
    }
    EXPECT_EQ(others, std::string(row.Name) == "unreadable" ? 1 : 0);
  }
}

// An Ethernet module without its setup port cannot be read; standard error says why.
TEST_F(ServerProcessTest, AnEthernetModuleWhoseSetupPortIsSilentIsReported) {
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", "127.0.0.181:0", "--no-pty", "--no-setup-menu", "--kind", "ETH"});
  const std::string simPort = Field(sim.ReadLine(), "tcp=127.0.0.181:");
  ASSERT_FALSE(simPort.empty());
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.181;port=" + simPort +
              "\" Adr=\"49\" WebPort=\"0\" Language=\"e\"/>");
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, Env());
  ASSERT_EQ(server.ReadLine().rfind("tarvofx-server ready ", 0), 0u) << server.ReadAllErr(100);
  const std::string said = server.ReadErrUntil("setup port 9999", 20000);
  EXPECT_NE(said.find("Could not open the connection!"), std::string::npos) << said;
  EXPECT_NE(said.find("The Ethernet module at 127.0.0.181 does not answer on its setup port 9999"), std::string::npos)
      << said;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// A module that comes back after 8 s is online within 3 s of its return: the program
// looks at its data port between the attempts (4 s, then every 30 s) and tries at once.
TEST_F(ServerProcessTest, AModuleBackAfterEightSecondsIsOnlineWithinThree) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> simArgs = {"--no-pty", "--no-setup-menu", "--kind", "USB", "--no-stdin"};
  auto startSim = [&](const std::string& at) {
    std::vector<std::string> args = {"--tcp", at};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    return std::make_unique<TTestProcess>(TARVO_SIM_EXE, args);
  };
  auto sim = startSim("127.0.0.182:0");
  const std::string simPort = Field(sim->ReadLine(), "tcp=127.0.0.182:");
  ASSERT_FALSE(simPort.empty());
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.182;port=" + simPort +
              ";KeepAlive=500\" Adr=\"49\" WebPort=\"0\" Language=\"e\"/>");
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  const int port = std::stoi(Field(ready, "http://127.0.0.1:"));
  // The link states as the push stream tells them, with their times.
  std::mutex lock;
  std::vector<std::pair<Clock::time_point, std::string>> states;
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    TTestHttpClient events("127.0.0.1", port);
    events.SetTimeoutMs(60000);
    events.StreamLines("/events", [&](const std::string& line) {
      const std::size_t at = line.find("\"state\":\"");
      if (at != std::string::npos) {
        const std::size_t from = at + 9, to = line.find('"', from);
        if (to != std::string::npos) {
          std::lock_guard<std::mutex> g(lock);
          states.emplace_back(Clock::now(), line.substr(from, to - from));
        }
      }
      return !stop.load();
    });
  });
  auto lastState = [&] {
    std::lock_guard<std::mutex> g(lock);
    return states.empty() ? std::string() : states.back().second;
  };
  ASSERT_TRUE(WaitUntil([&] { return lastState() == "online"; }, 15000));
  EXPECT_EQ(sim->Stop(SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return lastState() == "lost"; }, 15000));
  WaitUntil([] { return false; }, 8000);  // the module stays away for 8 s
  sim = startSim("127.0.0.182:" + simPort);
  ASSERT_FALSE(Field(sim->ReadLine(), "tcp=127.0.0.182:").empty());
  const auto backAt = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return lastState() == "online"; }, 40000));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - backAt).count();
  RecordProperty("module_back_to_online_ms", std::to_string(ms));
  std::printf("module back after 8 s -> online: %.0f ms\n", ms);
  EXPECT_LE(ms, 3000.0);  // up to 26 s with only the 30 s attempts
  stop = true;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  listener.join();
  EXPECT_EQ(sim->Stop(SIGTERM), 0);
}

TEST_F(ServerProcessTest, ReadyLineNamesTheLoopbackAddressListenedOn) {
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--listen", "127.0.0.178", "--web-port", "0"}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.178:", 0), 0u) << ready << server.ReadAllErr(100);
  TTestHttpClient http("127.0.0.178", std::stoi(Field(ready, "http://127.0.0.178:")));
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page) << http.LastError();
  EXPECT_EQ(page->Status, 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// The refusal and the web port error are each one language: the settings' one.
TEST_F(ServerProcessTest, StartRefusalsSpeakTheSettingsLanguage) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busy = std::to_string(ntohs(a.sin_port));
  struct TRow {
    char Language;
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
  };
  const TRow rows[] = {
      {'c', {"--listen", "0.0.0.0", "--web-port", "0"}, 2,
       "nespuštěno: Webový server smí naslouchat na 0.0.0.0 jen s nastaveným uživatelem a heslem"},
      {'e', {"--listen", "0.0.0.0", "--web-port", "0"}, 2,
       "not started: The web server may listen on 0.0.0.0 only with a user and password set"},
      {'c', {"--web-port", busy}, 1,
       "Nepodařil se otevřít webový server na portu " + busy + "! Webový server nelze otevřít na 127.0.0.1:" + busy +
           ": port používá jiný program."},
      {'e', {"--web-port", busy}, 1,
       "Could not start the web server on port " + busy + "! Could not open the web server on 127.0.0.1:" + busy +
           ": another program uses the port."},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Says);
    WriteConfig(std::string("<Root Language=\"") + row.Language + "\"/>");
    std::vector<std::string> args = {"--config", Config};
    args.insert(args.end(), row.Args.begin(), row.Args.end());
    TTestProcess server(TARVOFX_SERVER_EXE, args, Env());
    EXPECT_EQ(server.Wait(10000), row.Exit);
    const std::string err = server.ReadAllErr();
    EXPECT_NE(err.find(row.Says), std::string::npos) << err;
    EXPECT_NE(err.find("TARVOFX_WEB_PASSWORD") != std::string::npos, row.Exit == 1) << err;
  }
  ::close(fd);
}

// The trace names each request's method.
TEST_F(ServerProcessTest, TraceNamesEachRequestsMethod) {
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--web-port", "0", "--demo", "--trace"}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  TTestHttpClient http("127.0.0.1", std::stoi(Field(ready, "http://127.0.0.1:")));
  ASSERT_TRUE(http.Post("/save.xml", "<x/>", "text/xml", {{"X-Tarvo-Request", "1"}}));
  ASSERT_TRUE(http.Get("/is.xml"));
  server.ReadErrUntil("GET /is.xml", 10000);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("] POST /save.xml\n"), std::string::npos) << err;
  EXPECT_NE(err.find("] GET /is.xml\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("GET /save.xml"), std::string::npos) << err;
}

TEST_F(ServerProcessTest, PasswordFromTheEnvironmentIsNeverPrinted) {
  auto env = Env();
  env.back() = "TARVOFX_WEB_PASSWORD=s3cret-Pa55";
  // Credentials are asked for on the loopback address too once a password is set.
  TTestProcess server(TARVOFX_SERVER_EXE,
                      {"--config", Config, "--listen", "127.0.0.1", "--web-port", "0", "--demo", "--trace"}, env);
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  const int port = std::stoi(Field(ready, "http://127.0.0.1:"));
  TTestHttpClient http("127.0.0.1", port);
  auto anonymous = http.Get("/fresh.xml");
  ASSERT_TRUE(anonymous) << http.LastError();
  EXPECT_EQ(anonymous->Status, 401);
  http.SetBasicAuth("tarvofx", "s3cret-Pa55");
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    return r && r->Status == 200;
  }, 15000));
  EXPECT_EQ(server.Stop(SIGINT), 0);
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("GET /fresh.xml"), std::string::npos);  // the trace ran
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadConfig().find("s3cret"), std::string::npos);
}

// A module with a web password of its own behind our server with credentials of its
// own: the browser logs in to us, the program to the module, with the password from a
// file of the user's own that never shows up anywhere else.
TEST_F(ServerProcessTest, ProxyModeLogsInToTheModuleWithItsOwnCredentials) {
  const std::string host = OwnLoopback(188);
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", host + ":10001", "--no-pty", "--refuse-data", "--web", "0", "--web-user",
                                   "admin", "--web-password", "m0dule-Pw"});
  const std::string simReady = sim.ReadLine();
  ASSERT_NE(simReady.find("web=" + host + ":"), std::string::npos) << simReady;
  const std::string passwordFile = (Home / "module-password").string();
  std::ofstream(passwordFile) << "m0dule-Pw\n";
  fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=" + host +
              ";port=10001\" Adr=\"49\" WebPort=\"0\" Language=\"e\" ModuleWebUser=\"admin\" "
              "ModuleWebPasswordFile=\"" + passwordFile + "\"/>");
  auto env = Env();
  env.back() = "TARVOFX_WEB_PASSWORD=0ur-Pw";
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, env);
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  TTestHttpClient browser("127.0.0.1", std::stoi(Field(ready, "http://127.0.0.1:")));
  browser.SetBasicAuth("tarvofx", "0ur-Pw");
  std::optional<TTestHttpResponse> page;
  EXPECT_TRUE(WaitUntil([&] {
    page = browser.Get("/index.html");
    return page && page->Body.find("Tarvo module") != std::string::npos;
  }, 20000)) << (page ? std::to_string(page->Status) + " " + page->Header("WWW-Authenticate") : browser.LastError());
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.ReadAllErr().find("m0dule-Pw"), std::string::npos);
  const std::string saved = ReadConfig();
  EXPECT_NE(saved.find("ModuleWebUser=\"admin\" ModuleWebPasswordFile=\"" + passwordFile + "\""), std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("m0dule-Pw"), std::string::npos);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(ServerProcessTest, HelpAndBadOptions) {
  TTestProcess help(TARVOFX_SERVER_EXE, {"--help"}, Env());
  EXPECT_NE(help.ReadOutUntil("--trace").find("--export-scripts"), std::string::npos);
  EXPECT_EQ(help.Wait(), 0);
  TTestProcess bad(TARVOFX_SERVER_EXE, {"--web-port", "70000"}, Env());
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.ReadAllErr().find("--web-port"), std::string::npos);
}

}  // namespace

#endif
