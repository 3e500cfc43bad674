// tarvofx-server as a process against tarvo-sim: the history survives a restart (as
// the sqlite3 tool reads the file), and a full disk or a damaged file give one clear
// message while the program keeps serving the module.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/history/HistoryTestSupport.h"
#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestWait.h"

#if defined(TARVOFX_SERVER_EXE) && defined(TARVO_SIM_EXE)

namespace {

// Runs the server against the simulator as two real processes and judges it from outside: its HTTP
// answers, its standard error and the history file. SetUp starts the simulator and takes its port
// from the ready line; StartServer passes that port on and takes the server's own port from its
// ready line in turn. The tests then write input changes to the simulator and poll until the
// server shows them. StopServer fills Err, so checks on Err belong after it.
std::string Field(const std::string& line, const std::string& prefix) {
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return line.substr(from, line.find_first_of(" /", from) - from);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}


// A simulated module (commands on its standard input) and the program serving it.
class ServerHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real one has
    // to come from the ready line.
    Sim = std::make_unique<TTestProcess>(TARVO_SIM_EXE, std::vector<std::string>{"--tcp", "127.0.0.1:0", "--no-pty",
                                                                                  "--no-setup-menu", "--kind", "USB"});
    const std::string ready = Sim->ReadLine();
    SimPort = Field(ready, "tcp=127.0.0.1:");
    // A fatal failure in SetUp keeps gtest from running the test body, so no test starts a server
    // with an empty port.
    ASSERT_FALSE(SimPort.empty()) << ready;
    History = Folder.File("state/history.sqlite");
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // completely on disk before a server reads it.
    std::ofstream(Folder.File("config.xml"))
        << "<?xml version=\"1.0\" encoding=\"windows-1250\"?><Root Adr=\"49\" WebPort=\"0\" Language=\"e\"/>";
  }
  // Starts the program; false when it did not get ready.
  bool StartServer() {
    // The new process is built before the old object is released. Call StopServer before a second
    // start, or two servers would have the same history file open for a while.
    Server = std::make_unique<TTestProcess>(
        TARVOFX_SERVER_EXE,
        std::vector<std::string>{"--connect", "provider=TCP_CLIENT;host=127.0.0.1;port=" + SimPort + ";KeepAlive=500",
                                 "--config", Folder.File("config.xml"), "--history", History},
        std::vector<std::string>{"HOME=" + Folder.Path.string(), "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
                                 "TARVOFX_WEB_PASSWORD="});
    const std::string ready = Server->ReadLine();
    // rfind with position 0 is a prefix test: the ready text must open the line.
    if (ready.rfind("tarvofx-server ready http://127.0.0.1:", 0) != 0) {
      ADD_FAILURE() << ready << Server->ReadAllErr(100);
      return false;
    }
    // The client is made anew for each start because the port can differ after a restart.
    Http = std::make_unique<TTestHttpClient>("127.0.0.1", std::stoi(Field(ready, "http://127.0.0.1:")));
    return true;
  }
  std::string Get(const std::string& path, int* status = nullptr) {
    auto r = Http->Get(path);
    // A request without an answer gives status 0 and an empty body, so a polling loop can go on
    // instead of crashing.
    if (status) *status = r ? r->Status : 0;
    return r ? r->Body : std::string();
  }
  // Input 1 as the module shows it in /fresh.xml.
  bool FreshInput1(bool on) {
    int status = 0;
    const std::string fresh = Get("/fresh.xml", &status);
    return status == 200 && fresh.find(std::string("<din id=\"1\" name=\"\" sts=\"0\" val=\"") + (on ? "1" : "0")) !=
                                std::string::npos;
  }
  int StopServer() {
    // The process is stopped before its errors are read, so that messages written during shutdown
    // are in Err too.
    const int code = Server->Stop(SIGTERM);
    Err = Server->ReadAllErr();
    return code;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives both processes
  // that use files in it.
  TScratchFolder Folder;
  std::unique_ptr<TTestProcess> Sim;
  std::string SimPort;
  std::string History;
  std::unique_ptr<TTestProcess> Server;
  std::unique_ptr<TTestHttpClient> Http;
  std::string Err;
};

}  // namespace

TEST_F(ServerHistoryTest, ARestartContinuesTheFileAsSqlite3ReadsIt) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(StartServer());
    // The simulator keeps running between the rounds, so input 1 is off in the first and still on
    // in the second. Waiting for this state before changing it lets the server record the first
    // state as a sample of its own.
    ASSERT_TRUE(WaitUntil([&] { return FreshInput1(run == 1); }, 15000));
    Sim->Write(run == 0 ? "input 1 1\n" : "input 1 0\n");
    ASSERT_TRUE(WaitUntil([&] {
      const std::string events = Get("/events.json?kinds=input");
      // Run 0 expects 2 events, the first state and the change to on. Run 1 expects 3: the restart
      // adds no second "on", just the change to off.
      return Count(events, "\"kind\":\"input\",\"number\":1,") == static_cast<std::size_t>(run + 2);
    }, 10000)) << Get("/events.json?kinds=input");
    // Err is streamed after StopServer has returned, and so already holds the text of this run.
    EXPECT_EQ(StopServer(), 0) << Err;
  }
#ifdef TARVO_SQLITE3_EXE
  EXPECT_EQ(Sqlite3(History, "SELECT ident FROM module"), "tarvo-0012-0345\n");
  EXPECT_EQ(Sqlite3(History,
                    "SELECT x.value, x.cause FROM sample x JOIN series s ON s.id = x.series "
                    "WHERE s.kind = 0 AND s.number = 1 ORDER BY x.t"),
            "0.0|0\n1.0|0\n0.0|0\n")
      << "the first state once, then each change, polled";
  // An empty cause leaves a space before the line end, which is why the pattern below is "online "
  // with the space.
  const std::string links = Sqlite3(History, "SELECT state || ' ' || cause FROM event WHERE kind = 2 ORDER BY t, id");
  EXPECT_EQ(Count(links, "online \n"), 2u) << links;
  EXPECT_EQ(Count(links, "offline the program stopped\n"), 2u) << links;
#endif
}

TEST_F(ServerHistoryTest, AFullDiskSaysSoOnceAndTheProgramKeepsServing) {
  ASSERT_TRUE(StartServer());
  // The first sample must be stored before the limit is set, so that the failure hits a history
  // that was already recording.
  ASSERT_TRUE(WaitUntil([&] { return Count(Get("/history.json?series=in1"), "\"samples\":1") == 1; }, 15000));
  // From now on no file of the program may grow past 4 KB: the disk is full for it.
  const rlimit limit{4096, 4096};
  // A write past this limit also raises SIGXFSZ, which ends a process by default, so the server
  // has to survive the signal as well as the failed write.
  ASSERT_EQ(::prlimit(Server->Pid, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  std::string err;
  bool on = false;
  ASSERT_TRUE(WaitUntil([&] {
    // An unchanged input would give nothing new to store; switching it on every poll keeps writes
    // coming until one fails.
    on = !on;
    Sim->Write(on ? "input 1 1\n" : "input 1 0\n");
    err = Server->ReadAllErr(200);  // everything so far
    return err.find("History stopped") != std::string::npos;
  }, 20000)) << err;
  EXPECT_NE(err.find("cannot write " + History), std::string::npos) << err;
  // The module is still served, live.
  Sim->Write("input 1 1\n");
  EXPECT_TRUE(WaitUntil([&] { return FreshInput1(true); }, 5000));
  Sim->Write("input 1 0\n");
  // The loop above may have left the input on or off. Seeing both values in turn proves that at
  // least one real change came through after the history stopped.
  EXPECT_TRUE(WaitUntil([&] { return FreshInput1(false); }, 5000));
  int status = 0;
  const std::string json = Get("/history.json?series=in1", &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(json.find("\"status\":\"off\",\"message\":\"History stopped"), std::string::npos) << json;
  EXPECT_EQ(StopServer(), 0) << Err;
  EXPECT_EQ(Count(Err, "History stopped"), 1u) << "one message";
}

TEST_F(ServerHistoryTest, ADamagedFileSaysSoAndTheProgramServesWithoutHistory) {
  // An ofstream does not create missing folders, and the damaged file must exist before the server
  // starts.
  std::filesystem::create_directories(std::filesystem::path(History).parent_path());
  const std::string garbage(10000, 'G');
  std::ofstream(History) << garbage;
  ASSERT_TRUE(StartServer());
  std::string err;
  ASSERT_TRUE(WaitUntil([&] {
    err = Server->ReadAllErr(100);
    return err.find("History is off") != std::string::npos;
  }, 10000)) << err;
  EXPECT_NE(err.find(History + " is damaged or no Tarvo FX history file"), std::string::npos) << err;
  EXPECT_NE(err.find("move the file away or delete it"), std::string::npos) << err;
  ASSERT_TRUE(WaitUntil([&] { return FreshInput1(false); }, 15000));
  int status = 0;
  EXPECT_NE(Get("/history.json", &status).find("\"status\":\"off\""), std::string::npos);
  EXPECT_EQ(status, 200);
  // The JSON document reports "off" with status 200, while the CSV answers 503 with the reason as
  // its body.
  const std::string csv = Get("/history.csv", &status);
  EXPECT_EQ(status, 503);
  EXPECT_NE(csv.find("History is off"), std::string::npos) << csv;
  EXPECT_EQ(StopServer(), 0) << Err;
  // Read after the server has ended, so a write during shutdown would show up here as well.
  std::ifstream in(History, std::ios::binary);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), garbage) << "the person's file is left as it was";
}

#endif
