// The local web server under load: /fresh.xml over keep-alive from 8 concurrent
// clients while the poll thread runs against the simulated module, against a static
// file of the same size from the web folder in the same run. Reports requests/s and
// the median and 99th percentile latency; at the end the document's rate as a share
// of the static file's (the target is at least 80 %).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "sim/uSimModule.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"
#include "tests/support/uTestHttpClient.h"
#include "web/uWebServer.h"

using namespace tarvo::core;
using namespace tarvo::web;
using Clock = std::chrono::steady_clock;

namespace {

// Both benchmarks run through Serve, which takes the one shared setup, starts the client threads,
// merges their latencies and stores the rate in Rates under the request path. The setup is built
// on first use, before the timed loop, and throws if the simulator, the module link or the server
// fails to start. After the runs, main reads Rates to print the ratio.
constexpr int kClients = 8;
constexpr int kRequestsPerClient = 1500;

// The module, the core polling it, and our server with a web folder of its own.
struct TBenchSetup {
  TSimModule Module{[] {
    TSimModelConfig c;
    c.Connection = "RS";
    c.InputCount = 16;
    c.OutputCount = 8;
    c.UserName = "Bench";
    return c;
  }()};
  // Port 0 lets the system choose a free port, read back through Listener.Port() when the
  // connection string is built. The session factory takes Module, so Module has to be declared
  // first.
  TSimTcpListener Listener{"tcp", "127.0.0.1", 0, SimSessionFactory(Module)};
  TTarvoFX Core;
  TWebContext Context;
  std::unique_ptr<TWebServer> Server;
  std::string Folder;
  std::size_t DocumentSize = 0;

  TBenchSetup() {
    std::string error;
    if (!Listener.Start(error)) throw std::runtime_error("simulator: " + error);
    TTarvoManager& m = *Core.TarvoManager();
    m.SetConnectionString("provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(Listener.Port()));
    m.BeginWrite();
    m.Tarvo->SetAddress(0x31);
    // If either call fails, ok skips the wait below, document stays empty and the check for "<din"
    // throws.
    bool ok = m.Connect() && m.Tarvo->ReadInfo();
    m.EndWrite();
    auto end = Clock::now() + std::chrono::seconds(20);
    std::string document;
    while (ok && Clock::now() < end && !Core.Convertor()->GetStatus(document))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (document.find("<din") == std::string::npos) throw std::runtime_error("no status document from the module");
    // The size is taken once, so the static file matches the document as it was at this moment.
    DocumentSize = document.size();

    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/tarvo-web-bench-XXXXXX";
    Folder = ::mkdtemp(path);
    std::ofstream(Folder + "/static.txt", std::ios::binary) << std::string(DocumentSize, 's');
    Context.Core = &Core;
    Context.WebFolder = Folder;
    Server = std::make_unique<TWebServer>(Context);
    Server->SetDefaultPort(0);
    if (!Server->SetActive(true)) throw std::runtime_error(Server->LastError());
  }
  ~TBenchSetup() {
    // Members are destroyed only after this body, so without the reset the server would still
    // exist while its folder is being deleted.
    Server.reset();
    std::filesystem::remove_all(Folder);
  }
};

TBenchSetup& Setup() {
  static TBenchSetup setup;
  return setup;
}

// Keyed by request path; each repetition overwrites the entry, so the printed ratio compares the
// last repetition of each benchmark.
std::map<std::string, double> Rates;

void Serve(benchmark::State& state, const char* path) {
  TBenchSetup& s = Setup();
  int port = s.Server->FirstBindingPort();
  for (auto _ : state) {
    // Each thread writes only to its own inner vector, which needs no lock; failures is shared and
    // therefore atomic.
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        // Constructed after the clock has started, so this counts in the wall time but in no
        // latency sample.
        TTestHttpClient client("127.0.0.1", port);
        latencies[c].reserve(kRequestsPerClient);
        for (int i = 0; i < kRequestsPerClient; ++i) {
          auto t0 = Clock::now();
          auto res = client.Get(path);
          latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (!res || res->Status != 200) ++failures;
        }
      });
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Failed requests are counted too: 8 clients with 1500 requests give 12000 samples, and 2 s of
    // wall time would make 6000 per second.
    double rate = all.size() / seconds;
    Rates[path] = rate;
    state.counters["req_per_s"] = rate;
    state.counters["p50_us"] = all[all.size() / 2];
    // With 12000 sorted samples this is index 11880, and the median above is index 6000.
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["failures"] = failures.load();
    state.counters["bytes"] = static_cast<double>(s.DocumentSize);
  }
}

void BM_FreshXml(benchmark::State& state) { Serve(state, "/fresh.xml"); }
void BM_StaticFileSameSize(benchmark::State& state) { Serve(state, "/static.txt"); }

BENCHMARK(BM_StaticFileSameSize)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshXml)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Both entries are checked first because a benchmark filter may leave one out, and operator[]
  // would then insert a zero rate.
  if (Rates.count("/fresh.xml") && Rates.count("/static.txt"))
    std::printf("/fresh.xml rate = %.0f %% of the static file's (target >= 80 %%)\n",
                100.0 * Rates["/fresh.xml"] / Rates["/static.txt"]);
  benchmark::Shutdown();
  return 0;
}
