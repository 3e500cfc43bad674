// The core against the simulated module on loopback TCP: how long one live-value cycle
// of the poll thread takes (inputs, outputs, counters, temperature: four requests), how
// long an input change in the module takes to show in the status document (polled, and
// reported by the module itself), how long the first complete picture of a module takes
// after connecting, the CPU an idle connected core uses, and how long questions about
// the link and a Disconnect take while the module is silent.
// Each benchmark reports the median and the 95th percentile of its samples.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>

#include "bench/uBenchModule.h"
#include "bench/uBenchReport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "sim/uSimModule.h"
#include "sim/uSimServer.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

using namespace tarvo::core;
using Clock = std::chrono::steady_clock;

namespace {

// Identification and configuration valid and the inputs read once.
bool PictureComplete(TTarvoFX& fx) {
  TReadGuard<TDataManager> g(*fx.DataManager());
  return fx.DataManager()->Configuration.Valid && fx.DataManager()->Fresh->InputErrorCount() == 0;
}

bool WaitForPicture(TTarvoFX& fx, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (PictureComplete(fx)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

bool ConnectAndWait(TTarvoFX& fx, const std::string& connectionString) {
  return Connect(fx, connectionString) && WaitForPicture(fx);
}

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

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

// state.range(0): 1 with the module's input change reporting on.
void BM_InputChangeToStatus(benchmark::State& state) {
  const char* host = state.range(0) ? "127.0.0.206" : "127.0.0.202";
  TBenchModule sim(host);
  TTarvoFX fx;
  if (!ConnectAndWait(fx, sim.ConnectionString(host))) {
    state.SkipWithError("module not configured");
    return;
  }
  if (state.range(0)) {
    TTarvoManager& m = *fx.TarvoManager();
    m.BeginWrite();
    bool ok = m.Tarvo->WriteInputReportMask(1, TTarvoIOArray(8, true));
    m.EndWrite();
    if (!ok) {
      state.SkipWithError("reporting not switched on");
      return;
    }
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
BENCHMARK(BM_InputChangeToStatus)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// Connect to identification and configuration valid and the inputs read.
// state.range: module kind (0 RS, 1 ETH with setup menu), inputs, outputs.
void BM_FirstPicture(benchmark::State& state) {
  static int next = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string host = "127.0.1." + std::to_string(10 + next++ % 200);
    TBenchModule sim(host.c_str(), Model(state.range(0) ? "ETH" : "RS", static_cast<int>(state.range(1)),
                                         static_cast<int>(state.range(2))));
    TTarvoFX fx;
    auto t0 = Clock::now();
    if (!Connect(fx, sim.ConnectionString(host.c_str())) || !WaitForPicture(fx)) {
      state.SkipWithError("module not configured");
      return;
    }
    double ms = MsSince(t0);
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
  }
  ReportLatency(state, samples);
}
BENCHMARK(BM_FirstPicture)->Args({0, 8, 8})->Args({1, 8, 8})->Args({0, 64, 127})->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Per thread of this process so far, by thread id: the time on a CPU in ms and the
// times it went to sleep (voluntary context switches, that is wake-ups), for the
// simulated module's threads (named "sim-...") or the others, the core's.
struct TThreadUse {
  std::string Name;
  double CpuMs = 0;
  double Wakeups = 0;
};

std::map<std::string, TThreadUse> ThreadUse(bool simulator) {
  std::map<std::string, TThreadUse> use;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return use;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    TThreadUse u;
    std::getline(std::ifstream(task + "/comm"), u.Name);
    if ((u.Name.rfind("sim-", 0) == 0) != simulator) continue;
    double ns = 0;
    std::ifstream(task + "/schedstat") >> ns;  // time on a CPU, ns
    u.CpuMs = ns / 1e6;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.Wakeups = std::stod(line.substr(24));
    use[e->d_name] = u;
  }
  closedir(dir);
  return use;
}

// What the threads used since before, summed; with TARVO_BENCH_THREADS set in the
// environment also each thread's share on stderr.
TThreadUse UseSince(const std::map<std::string, TThreadUse>& before, bool simulator, double wallMs) {
  TThreadUse sum;
  for (const auto& [tid, u] : ThreadUse(simulator)) {
    auto it = before.find(tid);
    const double cpu = u.CpuMs - (it == before.end() ? 0 : it->second.CpuMs);
    const double wakeups = u.Wakeups - (it == before.end() ? 0 : it->second.Wakeups);
    if (std::getenv("TARVO_BENCH_THREADS"))
      std::fprintf(stderr, "  %-26s %6.3f %% cpu %7.1f wake-ups/s\n", u.Name.c_str(), 100.0 * cpu / wallMs,
                   1000.0 * wakeups / wallMs);
    sum.CpuMs += cpu;
    sum.Wakeups += wakeups;
  }
  return sum;
}

// CPU over 5 s of a connected core that polls, in per cent of one core: the whole
// process (core and simulated module) and the core's threads alone, and the core's
// wake-ups per poll cycle.
void BM_IdleCpu(benchmark::State& state) {
  TBenchModule sim("127.0.0.204");
  TTarvoFX fx;
  if (!ConnectAndWait(fx, sim.ConnectionString("127.0.0.204"))) {
    state.SkipWithError("module not configured");
    return;
  }
  auto cpuMs = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
  };
  for (auto _ : state) {
    double c0 = cpuMs();
    const auto core0 = ThreadUse(false);
    auto t0 = Clock::now();
    const std::uint64_t cycles0 = fx.WorkThread()->CycleCount();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double wall = MsSince(t0);
    const double cycles = static_cast<double>(fx.WorkThread()->CycleCount() - cycles0);
    const TThreadUse core = UseSince(core0, false, wall);
    state.SetIterationTime(wall / 1000.0);
    state.counters["cpu_percent"] = 100.0 * (cpuMs() - c0) / wall;
    state.counters["core_cpu_percent"] = 100.0 * core.CpuMs / wall;
    state.counters["cycles_per_s"] = cycles * 1000.0 / wall;
    // Independent of how loaded the machine is: how often the core's threads sleep
    // and wake per poll cycle.
    state.counters["core_wakeups_per_cycle"] = cycles > 0 ? core.Wakeups / cycles : 0;
  }
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The module falls silent while the poll thread waits on it: the longest IsConnected
// asked every 50 ms over 10 s (as the window's timers and the web threads ask), then
// how long Disconnect takes.
void BM_SilentModule(benchmark::State& state) {
  TBenchModule sim("127.0.0.205");
  TTarvoFX fx;
  fx.TarvoManager()->Tarvo->SetTimeout(2000);
  if (!ConnectAndWait(fx, sim.ConnectionString("127.0.0.205"))) {
    state.SkipWithError("module not configured");
    return;
  }
  for (auto _ : state) {
    sim.Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a request is waiting now
    double longest = 0;
    int calls = 0;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      fx.TarvoManager()->IsConnected();
      longest = std::max(longest, MsSince(t0));
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto t0 = Clock::now();
    fx.TarvoManager()->Disconnect();
    double disconnect = MsSince(t0);
    state.SetIterationTime(disconnect / 1000.0);
    state.counters["longest_isconnected_ms"] = longest;
    state.counters["isconnected_calls"] = calls;
    state.counters["disconnect_ms"] = disconnect;
  }
}
BENCHMARK(BM_SilentModule)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
