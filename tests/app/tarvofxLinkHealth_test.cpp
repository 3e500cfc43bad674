// The module's faults through the whole program: tarvofx-server against tarvo-sim over
// TCP and over a pseudo-terminal, each fault of the simulator switched on and off. A
// module that stops answering is "no-answer" on the push stream within one answer
// time-out plus 0.5 s and "online" again on its first good answer; a module that
// answers (refusing, or with garbage before its replies) stays online; /metrics counts
// each fault under its own kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestWait.h"

#if defined(TARVOFX_SERVER_EXE) && defined(TARVO_SIM_EXE)

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The program's answer time-out for the module (the controller's default).
constexpr int AnswerTimeOutMs = 2000;

std::string After(const std::string& line, const std::string& prefix) {
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return line.substr(from, line.find(' ', from) - from);
}

// The link states the push stream has sent, with when they came.
class TLinkEvents {
 public:
  explicit TLinkEvents(int port) : FEvents("127.0.0.1", port) {
    FEvents.SetTimeoutMs(120000);
    FThread = std::thread([this] {
      static const std::regex link("data: \\{\"state\":\"([a-z-]+)\"(,\"since\":\"([^\"]+)\")?\\}");
      bool linkEvent = false;
      FEvents.StreamLines("/events", [&](const std::string& line) {
        std::smatch m;
        if (linkEvent && std::regex_match(line, m, link)) {
          std::lock_guard<std::mutex> g(FLock);
          FStates.push_back({m[1], m[3], Clock::now()});
        }
        if (!line.empty()) linkEvent = line == "event: link";
        return true;
      });
    });
  }
  ~TLinkEvents() {
    FEvents.Cancel();
    if (FThread.joinable()) FThread.join();
  }
  struct TState {
    std::string State, Since;
    Clock::time_point At;
  };
  // The first state `state` that came at or after `from`; false when none came within `waitMs`.
  bool Wait(const std::string& state, Clock::time_point from, int waitMs, TState& found) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> g(FLock);
      for (const TState& s : FStates)
        if (s.State == state && s.At >= from) {
          found = s;
          return true;
        }
      return false;
    }, waitMs);
  }
  std::string Last() {
    std::lock_guard<std::mutex> g(FLock);
    return FStates.empty() ? std::string() : FStates.back().State;
  }
  std::vector<std::string> Since(Clock::time_point from) {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::string> out;
    for (const TState& s : FStates)
      if (s.At >= from) out.push_back(s.State);
    return out;
  }

 private:
  TTestHttpClient FEvents;
  std::mutex FLock;
  std::vector<TState> FStates;
  std::thread FThread;
};

class LinkHealth : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    Home = fs::temp_directory_path() / ("tarvofx-health-" + std::to_string(::getpid()) + "-" + GetParam());
    fs::remove_all(Home);
    fs::create_directories(Home);
  }
  void TearDown() override { fs::remove_all(Home); }

  // One figure of /metrics ("tarvofx_poll_cycles_total", "tarvofx_link_failures_total{kind=\"timeout\"}").
  static double Metric(TTestHttpClient& http, const std::string& series) {
    auto r = http.Get("/metrics");
    if (!r || r->Status != 200) return -1;
    const std::size_t at = r->Body.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(r->Body.substr(at + series.size() + 2));
  }
  static double Failures(TTestHttpClient& http, const std::string& kind) {
    return Metric(http, "tarvofx_link_failures_total{kind=\"" + kind + "\"}");
  }

  fs::path Home;
};

TEST_P(LinkHealth, EachFaultOfTheModuleIsToldAndCounted) {
  const bool tcp = std::string(GetParam()) == "tcp";
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", "127.0.0.1:0", "--no-setup-menu", "--kind", tcp ? "USB" : "RS"});
  const std::string ready = sim.ReadLine();
  const std::string connection =
      tcp ? "provider=TCP_CLIENT;host=127.0.0.1;port=" + After(ready, "tcp=127.0.0.1:") + ";KeepAlive=2000"
          : "provider=SERIAL_PORT;device=" + After(ready, "pty=") + ";baudrate=115200";
  ASSERT_FALSE(After(ready, tcp ? "tcp=127.0.0.1:" : "pty=").empty()) << ready;
  TTestProcess server(TARVOFX_SERVER_EXE,
                      {"--connect", connection, "--web-port", "0", "--config", (Home / "config.xml").string()},
                      {"HOME=" + Home.string(), "XDG_CONFIG_HOME=", "TARVOFX_WEB_PASSWORD="});
  const std::string serverReady = server.ReadLine();
  ASSERT_EQ(serverReady.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << serverReady << server.ReadAllErr(100);
  const int port = std::stoi(After(serverReady, "http://127.0.0.1:"));
  TTestHttpClient http("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    return r && r->Status == 200;
  }, 20000));
  TLinkEvents events(port);
  ASSERT_TRUE(WaitUntil([&] { return events.Last() == "online"; }, 10000));
  auto command = [&](const std::string& line) {
    sim.Write(line + "\n");
    EXPECT_NE(sim.ReadOutUntil("\n").find("ok"), std::string::npos) << line;
  };

  struct Row {
    const char* fault;  // the simulator's command, switched off again with "fault KIND off"
    const char* kind;   // the failure it counts, or "" for none
    bool answers;       // the module still answers
  };
  const Row rows[] = {
      {"fault silent on", "timeout", false},
      {"fault late on 3000", "timeout", false},
      {"fault checksum on", "checksum", false},
      {"fault nak on", "refused", true},
      {"fault garbage on", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    const std::string kind = std::string(r.fault).substr(6, std::string(r.fault).find(' ', 6) - 6);
    const double before = r.kind[0] ? Failures(http, r.kind) : 0;
    const double timeouts = Failures(http, "timeout");
    const auto on = Clock::now();
    command(r.fault);
    TLinkEvents::TState seen;
    if (!r.answers) {
      ASSERT_TRUE(events.Wait("no-answer", on, 10000, seen)) << "never no-answer";
      const double ms = std::chrono::duration<double, std::milli>(seen.At - on).count();
      std::printf("%s %s: no-answer after %.0f ms (since %s)\n", GetParam(), r.fault, ms, seen.Since.c_str());
      EXPECT_LE(ms, AnswerTimeOutMs + 500.0);
      EXPECT_FALSE(seen.Since.empty());
    }
    if (r.kind[0]) {
      EXPECT_TRUE(WaitUntil([&] { return Failures(http, r.kind) > before; }, 8000)) << r.kind;
    }
    if (r.answers) {
      // Answers keep coming: five more poll cycles and still online, no time-out counted.
      const double cycles = Metric(http, "tarvofx_poll_cycles_total");
      EXPECT_TRUE(WaitUntil([&] { return Metric(http, "tarvofx_poll_cycles_total") >= cycles + 5; }, 8000));
      EXPECT_EQ(events.Since(on), std::vector<std::string>{});
      EXPECT_EQ(events.Last(), "online");
      EXPECT_EQ(Failures(http, "timeout"), timeouts);
    }
    const auto off = Clock::now();
    command("fault " + kind + " off");
    if (!r.answers) {
      ASSERT_TRUE(events.Wait("online", off, 10000, seen)) << "never online again";
      const double ms = std::chrono::duration<double, std::milli>(seen.At - off).count();
      std::printf("%s %s off: online after %.0f ms\n", GetParam(), r.fault, ms);
      // The first good answer: at most the request under way waits out its time-out.
      EXPECT_LE(ms, AnswerTimeOutMs + 500.0);
    }
  }

  // Hang-ups: over TCP the link is lost and comes back; the pseudo-terminal's hang-up
  // gives the module a new path, so there it stays lost.
  const double hangups = Failures(http, "hangup");
  const auto drop = Clock::now();
  command("fault drop 1");
  TLinkEvents::TState seen;
  EXPECT_TRUE(WaitUntil([&] { return Failures(http, "hangup") > hangups; }, 8000));
  EXPECT_TRUE(events.Wait("lost", drop, 10000, seen));
  if (tcp) {
    EXPECT_TRUE(events.Wait("online", seen.At, 40000, seen));
  }

  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.ReadAllErr();
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkHealth, ::testing::Values("tcp", "pty"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

#endif
