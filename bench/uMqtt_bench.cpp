// The MQTT bridge end to end against Debian's mosquitto and the simulated module:
// - an input change at the module (change reporting on) until a subscriber on the
//   broker has it (target p95 <= 20 ms), beside the broker's own round trip (a peer's
//   message back to itself) in the same run;
// - a set command published until the module's output changed (target p95 <= 50 ms),
//   beside the same command given straight to the command path in the same run;
// - what the bridge adds while idle: the CPU of its threads and the memory it holds
//   (targets < 0.1 % of a core, < 2 MB).
// Figures come with their ratio to the target ("..._of_target", 1.0 = at the target).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/uBenchReport.h"
#include "tests/mqtt/MqttBridgeRig.h"

using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double P95(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
}

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

constexpr int Samples = 200;

// Argument 1: the broker sends without delay (set_tcp_nodelay true); 0: mosquitto's
// default, where a message that follows another soon waits for the subscriber's
// delayed acknowledgement.
void BM_InputChangeToSubscriber(benchmark::State& state) {
  TMqttRigOptions o;
  o.BrokerNoDelay = state.range(0) != 0;
  TMqttRig rig(o.BrokerNoDelay ? 31 : 34, o);
  if (!rig.Start()) {
    state.SkipWithError("rig did not start");
    return;
  }
  const std::string topic = rig.Topic("input/1");
  if (!rig.Peer->WaitFor(topic, "OFF", 20000)) {
    state.SkipWithError("no first state");
    return;
  }
  for (auto _ : state) {
    std::vector<double> bridge, broker;
    bool on = false;
    for (int i = 0; i < Samples; ++i) {
      on = !on;
      const std::size_t from = rig.Peer->Count();
      const auto t0 = Clock::now();
      rig.Sim.Module().SetInput(1, on);
      const auto m = rig.Peer->Await(topic, [&](const TTestMqttMessage& x) { return x.Payload == (on ? "ON" : "OFF"); },
                                     2000, from);
      if (!m) {
        state.SkipWithError("a change did not arrive");
        return;
      }
      bridge.push_back(Ms(m->At - t0));
      // The broker's own share: a message of the peer's, back to itself.
      const std::size_t mark = rig.Peer->Count();
      const auto b0 = Clock::now();
      rig.Peer->Publish(rig.Topic("bench"), std::to_string(i));
      const auto echo = rig.Peer->Await(rig.Topic("bench"), {}, 2000, mark);
      if (echo) broker.push_back(Ms(echo->At - b0));
    }
    state.SetIterationTime(1);
    ReportLatency(state, bridge);
    state.counters["p95_of_target"] = P95(bridge) / 20.0;
    state.counters["broker_median_ms"] = Median(broker);
    state.counters["broker_p95_ms"] = P95(broker);
  }
}
BENCHMARK(BM_InputChangeToSubscriber)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SetToModuleOutput(benchmark::State& state) {
  TMqttRig rig(32);
  if (!rig.Start() || !rig.Peer->WaitFor(rig.Topic("availability"), "online", 20000)) {
    state.SkipWithError("rig did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<double> bridge, direct;
    bool on = false;
    for (int i = 0; i < Samples; ++i) {
      on = !on;
      const auto t0 = Clock::now();
      rig.Peer->Publish(rig.Topic("output/1/set"), on ? "ON" : "OFF");
      while (rig.SimOutput(1) != on) {
        if (Clock::now() - t0 > std::chrono::seconds(5)) {
          state.SkipWithError("the output did not switch");
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      bridge.push_back(Ms(Clock::now() - t0));
      // The same command straight to the command path.
      on = !on;
      std::string reply;
      const auto d0 = Clock::now();
      rig.Core.ExecuteCommand({{"type", on ? "s" : "r"}, {"id", "1"}}, reply, "bench");
      while (rig.SimOutput(1) != on && Clock::now() - d0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      direct.push_back(Ms(Clock::now() - d0));
    }
    state.SetIterationTime(1);
    ReportLatency(state, bridge);
    state.counters["p95_of_target"] = P95(bridge) / 50.0;
    state.counters["direct_median_ms"] = Median(direct);
    state.counters["direct_p95_ms"] = P95(direct);
  }
}
BENCHMARK(BM_SetToModuleOutput)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of this process's threads whose names start with the prefix, ms.
double ThreadsCpuMs(const std::string& prefix) {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name.rfind(prefix, 0) != 0) continue;
    double ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    total += ns / 1e6;
  }
  closedir(dir);
  return total;
}

double RssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

double HeapKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

void BM_IdleBridge(benchmark::State& state) {
  TMqttRig rig(33);
  if (!rig.Start(false, false)) {
    state.SkipWithError("rig did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the core settles first
  const double heap0 = HeapKb(), rss0 = RssKb();
  rig.StartBridge();
  const auto ready = Clock::now() + std::chrono::seconds(20);
  while (rig.Bridge->Status().State != "connected" && Clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // everything published
  for (auto _ : state) {
    const double cpu0 = ThreadsCpuMs("MQTT");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = Ms(Clock::now() - t0);
    const double cpu = ThreadsCpuMs("MQTT") - cpu0;
    const double heap = HeapKb() - heap0, rss = RssKb() - rss0;
    state.SetIterationTime(wall / 1000.0);
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["cpu_of_target"] = (100.0 * cpu / wall) / 0.1;
    state.counters["heap_kb"] = heap;
    state.counters["rss_kb"] = rss;
    state.counters["memory_of_target"] = std::max(heap, rss) / 2048.0;
    state.counters["published"] = static_cast<double>(rig.Bridge->Status().Published);
  }
}
BENCHMARK(BM_IdleBridge)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
