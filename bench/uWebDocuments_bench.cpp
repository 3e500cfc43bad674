// What a document costs the request handler, against a static file of the same size
// served by the same handler in the same run: /fresh.xml, /iss.xml and /settings.xml
// while the poll thread keeps polling the simulated module, from 1, 4 and 16 threads at
// once, with the communication-log callbacks set as the program sets them. At the end
// each document's rate as a share of the static file's (the target is at least 100 %).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/uBenchModule.h"
#include "web/uWebHandler.h"

using namespace tarvo::core;
using namespace tarvo::web;

namespace {

TWebRequest Get(const std::string& path) {
  TWebRequest r;
  r.Method = "GET";
  r.Path = path;
  return r;
}

struct TBenchSetup {
  TBenchModule Sim{"127.0.0.213", Model("RS", 16, 8)};
  TTarvoFX Core;
  TWebContext Context;
  std::string Folder;
  std::map<std::string, std::string> StaticOf;  // document -> a static file of its size
  // The communication log as the controller keeps it: the last answer, under a lock.
  std::mutex LogLock;
  std::string LastOut;

  TBenchSetup() {
    const bool ok = Connect(Core, Sim.ConnectionString("127.0.0.213"));
    char path[] = "/tmp/tarvo-doc-bench-XXXXXX";
    Folder = ::mkdtemp(path);
    Context.Core = &Core;
    Context.WebFolder = Folder;
    Context.OnQuery = [](const std::string&) {};
    Context.OnDataIn = [this](const std::string&) { std::lock_guard<std::mutex> g(LogLock); };
    Context.OnDataOut = [this](const std::string& text) {
      std::lock_guard<std::mutex> g(LogLock);
      LastOut = text;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ok && std::chrono::steady_clock::now() < end && HandleWebRequest(Context, Get("/settings.xml")).Status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const char* doc : {"/fresh.xml", "/iss.xml", "/settings.xml"}) {
      TWebResponse r = HandleWebRequest(Context, Get(doc));
      if (r.Status != 200) throw std::runtime_error(std::string("no ") + doc + " from the module");
      std::string name = std::string("/static") + std::to_string(StaticOf.size()) + ".txt";
      std::ofstream(Folder + name, std::ios::binary) << std::string(r.Body.size(), 's');
      StaticOf[doc] = name;
    }
  }
  ~TBenchSetup() { std::filesystem::remove_all(Folder); }
};

TBenchSetup& Setup() {
  static TBenchSetup setup;
  return setup;
}

void Serve(benchmark::State& state, const std::string& path) {
  TBenchSetup& s = Setup();
  const TWebRequest request = Get(path);
  std::size_t failures = 0;
  for (auto _ : state) {
    TWebResponse r = HandleWebRequest(s.Context, request);
    if (r.Status != 200) ++failures;
    benchmark::DoNotOptimize(r.Body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Document(benchmark::State& state, const char* doc) { Serve(state, doc); }
void BM_StaticSameSize(benchmark::State& state, const char* doc) { Serve(state, Setup().StaticOf[doc]); }

// Keeps the rate of every run to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("req_per_s");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) FRates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* doc : {"/fresh.xml", "/iss.xml", "/settings.xml"})
      for (int threads : {1, 4, 16}) {
        const std::string suffix = "/min_time:0.300/real_time/threads:" + std::to_string(threads);
        auto d = FRates.find(std::string("Document") + doc + suffix);
        auto s = FRates.find(std::string("StaticSameSize") + doc + suffix);
        if (d == FRates.end() || s == FRates.end() || s->second <= 0) continue;
        std::printf("%-13s %2d threads: %9.0f req/s, static file of its size %9.0f req/s: %5.0f %% (target >= 100 %%)\n",
                    doc, threads, d->second, s->second, 100.0 * d->second / s->second);
      }
  }

 private:
  std::map<std::string, double> FRates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  for (const char* doc : {"/fresh.xml", "/iss.xml", "/settings.xml"}) {
    for (int threads : {1, 4, 16}) {
      benchmark::RegisterBenchmark((std::string("StaticSameSize") + doc).c_str(), BM_StaticSameSize, doc)
          ->Threads(threads)->UseRealTime()->MinTime(0.3);
      benchmark::RegisterBenchmark((std::string("Document") + doc).c_str(), BM_Document, doc)
          ->Threads(threads)->UseRealTime()->MinTime(0.3);
    }
  }
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
