// The core against the simulated module on loopback TCP: how long one live-value cycle
// of the poll thread takes (inputs, outputs, counters, temperature: four requests), and
// how long an input change in the module takes to show in the status document.
// Each benchmark reports the median and the 95th percentile of its samples.

#include <benchmark/benchmark.h>

#include "bench/uBenchReport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "sim/uSimModule.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

using namespace tarvo::core;
using Clock = std::chrono::steady_clock;

namespace {

struct TBenchModule {
  TSimModule Module;
  TSimTcpListener Listener;
  explicit TBenchModule(const char* host)
      : Module([] {
          TSimModelConfig c;
          c.Connection = "RS";
          c.InputCount = 8;
          c.OutputCount = 8;
          return c;
        }()),
        Listener("tcp", host, 0, SimSessionFactory(Module)) {
    std::string error;
    if (!Listener.Start(error)) throw std::runtime_error("simulator: " + error);
  }
  std::string ConnectionString(const char* host) const {
    return std::string("provider=TCP_CLIENT;host=") + host + ";port=" + std::to_string(Listener.Port());
  }
};

bool ConnectAndWait(TTarvoFX& fx, const std::string& connectionString) {
  TTarvoManager& m = *fx.TarvoManager();
  m.SetConnectionString(connectionString);
  m.BeginWrite();
  m.Tarvo->SetAddress(0x31);
  bool ok = m.Connect() && m.Tarvo->ReadInfo();
  m.EndWrite();
  auto end = Clock::now() + std::chrono::seconds(20);
  while (ok && Clock::now() < end) {
    {
      TReadGuard<TDataManager> g(*fx.DataManager());
      if (fx.DataManager()->Configuration.Valid && fx.DataManager()->Fresh->InputErrorCount() == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void BM_LiveValueCycle(benchmark::State& state) {
  TBenchModule sim("127.0.0.201");
  TTarvoFX fx;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint32_t> pending;
  fx.WorkThread()->SetFreshDataObserver([&](std::uint32_t us) {
    std::lock_guard<std::mutex> g(mutex);
    pending.push_back(us);
    cv.notify_all();
  });
  if (!ConnectAndWait(fx, sim.ConnectionString("127.0.0.201"))) {
    state.SkipWithError("module not configured");
    return;
  }
  {
    std::lock_guard<std::mutex> g(mutex);
    pending.clear();
  }
  std::vector<double> samples;
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(mutex);
    cv.wait(l, [&] { return !pending.empty(); });
    double seconds = pending.front() / 1e6;
    pending.erase(pending.begin());
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  ReportLatency(state, samples);
}
BENCHMARK(BM_LiveValueCycle)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_InputChangeToStatus(benchmark::State& state) {
  TBenchModule sim("127.0.0.202");
  TTarvoFX fx;
  if (!ConnectAndWait(fx, sim.ConnectionString("127.0.0.202"))) {
    state.SkipWithError("module not configured");
    return;
  }
  std::vector<double> samples;
  bool value = false;
  std::string text;
  for (auto _ : state) {
    value = !value;
    // Start at a random point of the poll cycle, as a person would.
    std::this_thread::sleep_for(std::chrono::milliseconds(samples.size() * 37 % 300));
    const std::string wanted = std::string("<din id=\"1\" name=\"\" sts=\"0\" val=\"") + (value ? "1" : "0");
    auto t0 = Clock::now();
    sim.Module.SetInput(1, value);
    for (;;) {
      fx.Convertor()->GetStatus(text);
      if (text.find(wanted) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  ReportLatency(state, samples);
}
BENCHMARK(BM_InputChangeToStatus)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
