// The Modbus TCP gateway against the simulated module, as the programs run it (the main
// controller keeps the link, the gateway answers from the module feed):
// - the answer time of a read of all inputs and all counters (two requests) with 1 and
//   with 16 clients polling every 20 ms; target p99 <= 1 ms. Measured in the same run,
//   round by round in turn: the same reads from libmodbus's own servers (one per client)
//   answering from a fixed mapping, the floor of the library, the loopback and the load;
// - an input change at the module until a client polling every 50 ms sees it; target
//   the poll interval plus at most 5 ms, so "beyond_poll" is reported against 5 ms.

#include <benchmark/benchmark.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/uAppClock.h"
#include "app/uAppScheduler.h"
#include "app/uHeadlessView.h"
#include "app/uMainController.h"
#include "bench/uBenchReport.h"
#include "core/uCore_TarvoFX.h"
#include "modbus/uModbusGateway.h"
#include "sim/uSimServer.h"
#include "web/uWebServer.h"

using namespace tarvo::app;
using Clock = std::chrono::steady_clock;

namespace {

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

// The module (8 inputs, 8 outputs), the core and controller connected to it, the gateway.
class TBenchGateway {
 public:
  explicit TBenchGateway(const std::string& host) : Host(host), View(false), Scheduler(Clock) {
    TSimServerOptions where;
    where.Host = host;
    TSimModelConfig model;
    model.Connection = "RS";
    Sim = std::make_unique<TSimServer>(model, where);
    std::string error;
    if (!Sim->Start(error)) return;
    TMainControllerOptions options;
    options.KeepServerWhileOffline = true;
    Controller = std::make_unique<TMainController>(
        Core, View, [](tarvo::web::TWebContext& c) { return std::make_unique<tarvo::web::TWebServer>(c); }, Scheduler,
        options);
    const std::string connection = "provider=TCP_CLIENT;host=" + host + ";port=" + std::to_string(Sim->Port());
    Scheduler.Post([this, connection] { Controller->ConnectDevice(connection, 0x31, 0); });
    Loop = std::thread([this] { Scheduler.Run(); });
    tarvo::modbus::TModbusGatewayOptions o;
    o.Host = host;
    Gateway = std::make_unique<tarvo::modbus::TModbusGateway>(Core.Feed(), tarvo::modbus::ModbusCommandPath(Core), o);
    if (!Gateway->Start(error)) return;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      const auto p = Core.Feed().Picture();
      if (Core.Feed().LastLink().Link == "online" && p->Valid && p->InputsCurrent() && p->CountersCurrent()) {
        Ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TBenchGateway() {
    Gateway.reset();
    if (Loop.joinable()) {
      Scheduler.Post([this] { Controller->Server().SetActive(false); });
      Scheduler.Stop();
      Loop.join();
    }
    Controller.reset();
  }

  const std::string Host;
  std::unique_ptr<TSimServer> Sim;
  tarvo::core::TTarvoFX Core;
  TSteadyClock Clock;
  THeadlessView View;
  TAppScheduler Scheduler;
  std::unique_ptr<TMainController> Controller;
  std::unique_ptr<tarvo::modbus::TModbusGateway> Gateway;
  std::thread Loop;
  bool Ready = false;
};

modbus_t* Client(const std::string& host, int port) {
  modbus_t* c = modbus_new_tcp(host.c_str(), port);
  modbus_set_response_timeout(c, 5, 0);
  if (modbus_connect(c) != 0) {
    modbus_free(c);
    return nullptr;
  }
  return c;
}

// Polls `reads` times every `everyMs`: all inputs, then all counters; each answer time.
bool Poll(modbus_t* c, int reads, int everyMs, std::vector<double>& ms) {
  std::uint8_t bits[8];
  std::uint16_t registers[16];
  for (int i = 0; i < reads; ++i) {
    auto t0 = Clock::now();
    if (modbus_read_input_bits(c, 0, 8, bits) != 8) return false;
    ms.push_back(MsSince(t0));
    t0 = Clock::now();
    if (modbus_read_input_registers(c, 0, 16, registers) != 16) return false;
    ms.push_back(MsSince(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  return true;
}

// libmodbus's own servers, one per client (its server serves one connection at a
// time), each answering from a fixed mapping on a thread of its own.
class TBareServers {
 public:
  TBareServers(const std::string& host, int count) {
    for (int i = 0; i < count; ++i) {
      modbus_t* server = modbus_new_tcp(host.c_str(), 0);
      const int listen = modbus_tcp_listen(server, 1);
      sockaddr_in bound{};
      socklen_t size = sizeof bound;
      ::getsockname(listen, reinterpret_cast<sockaddr*>(&bound), &size);
      Ports.push_back(ntohs(bound.sin_port));
      FThreads.emplace_back([this, server, listen] {
        int s = listen;
        if (modbus_tcp_accept(server, &s) >= 0) {
          std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
          for (;;) {
            const int n = modbus_receive(server, query);
            if (n < 0) break;  // the client went
            if (n > 0) modbus_reply(server, query, n, FMapping);
          }
        }
        modbus_close(server);
        ::close(listen);
        modbus_free(server);
      });
    }
  }
  // The clients must have gone first.
  ~TBareServers() {
    for (auto& t : FThreads) t.join();
    modbus_mapping_free(FMapping);
  }
  std::vector<int> Ports;

 private:
  modbus_mapping_t* FMapping = modbus_mapping_new(0, 8, 0, 16);
  std::vector<std::thread> FThreads;
};

// One round: every client polls `reads` times at once with the others; the answer times.
bool PollRound(const std::vector<modbus_t*>& clients, int reads, std::vector<double>& all) {
  std::mutex mutex;
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (modbus_t* c : clients)
    threads.emplace_back([&, c] {
      std::vector<double> ms;
      if (!Poll(c, reads, 20, ms)) ok = false;
      std::lock_guard<std::mutex> l(mutex);
      all.insert(all.end(), ms.begin(), ms.end());
    });
  for (auto& t : threads) t.join();
  return ok;
}

void Close(std::vector<modbus_t*>& clients) {
  for (modbus_t* c : clients) {
    modbus_close(c);
    modbus_free(c);
  }
  clients.clear();
}

// state.range(0): clients polling at once. The gateway and libmodbus's own servers take
// turns round by round, so both meet the same load of the machine.
void BM_ReadInputsAndCounters(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TBenchGateway g("127.0.0.211");
  if (!g.Ready) {
    state.SkipWithError("module not read");
    return;
  }
  constexpr int Rounds = 10, Reads = 15;
  std::vector<double> ours, bare;
  for (auto _ : state) {
    TBareServers servers("127.0.0.212", count);
    std::vector<modbus_t*> gatewayClients, bareClients;
    for (int i = 0; i < count; ++i) {
      gatewayClients.push_back(Client(g.Host, g.Gateway->Port()));
      bareClients.push_back(Client("127.0.0.212", servers.Ports[static_cast<std::size_t>(i)]));
    }
    if (std::count(gatewayClients.begin(), gatewayClients.end(), nullptr) +
            std::count(bareClients.begin(), bareClients.end(), nullptr) > 0) {
      state.SkipWithError("no connection");
      return;
    }
    const auto t0 = Clock::now();
    bool ok = true;
    for (int round = 0; round < Rounds && ok; ++round) {
      ok = PollRound(gatewayClients, Reads, ours) && PollRound(bareClients, Reads, bare);
    }
    state.SetIterationTime(MsSince(t0) / 1000.0);
    Close(gatewayClients);
    Close(bareClients);
    if (!ok) state.SkipWithError("a read failed");
  }
  ReportLatency(state, ours);
  state.counters["answers"] = static_cast<double>(ours.size());
  state.counters["p99_ms"] = Percentile(ours, 0.99);
  state.counters["p99_vs_1ms_target"] = Percentile(ours, 0.99) / 1.0;
  state.counters["libmodbus_median_ms"] = Percentile(bare, 0.5);
  state.counters["libmodbus_p99_ms"] = Percentile(bare, 0.99);
  state.counters["median_vs_libmodbus"] = Percentile(ours, 0.5) / std::max(Percentile(bare, 0.5), 1e-6);
  state.counters["p99_vs_libmodbus"] = Percentile(ours, 0.99) / std::max(Percentile(bare, 0.99), 1e-6);
}
BENCHMARK(BM_ReadInputsAndCounters)->Arg(1)->Arg(16)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// An input change at the module (which reports its input changes) until a client polling
// every 50 ms reads it.
void BM_InputChangeToPollingClient(benchmark::State& state) {
  constexpr int PollMs = 50;
  TBenchGateway g("127.0.0.213");
  if (!g.Ready) {
    state.SkipWithError("module not read");
    return;
  }
  {
    tarvo::core::TTarvoManager& m = *g.Core.TarvoManager();
    m.BeginWrite();
    const bool ok = m.Tarvo->WriteInputReportMask(1, TTarvoIOArray(8, true));
    m.EndWrite();
    if (!ok) {
      state.SkipWithError("reporting not switched on");
      return;
    }
  }
  modbus_t* c = Client(g.Host, g.Gateway->Port());
  if (c == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  // The client polls on its own clock; the change comes at any point of its interval.
  std::atomic<bool> stop{false};
  std::atomic<int> seen{-1};
  std::atomic<std::int64_t> seenAtNs{0};
  std::thread poller([&] {
    std::uint8_t bit = 0;
    while (!stop) {
      if (modbus_read_input_bits(c, 0, 1, &bit) == 1 && bit != seen.load()) {
        seenAtNs = Clock::now().time_since_epoch().count();
        seen = bit;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
  });
  std::vector<double> latency;
  bool value = false;
  for (auto _ : state) {
    value = !value;
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + latency.size() * 37 % 90));
    const auto t0 = Clock::now();
    g.Sim->Module().SetInput(1, value);
    while (seen.load() != (value ? 1 : 0)) {
      if (MsSince(t0) > 5000) {
        state.SkipWithError("the change was not seen within 5 s");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(seenAtNs.load())) - t0).count();
    state.SetIterationTime(ms / 1000.0);
    latency.push_back(ms);
  }
  stop = true;
  poller.join();
  modbus_close(c);
  modbus_free(c);
  ReportLatency(state, latency);
  state.counters["poll_ms"] = PollMs;
  // What the gateway and the core add to the client's own polling.
  state.counters["beyond_poll_max_ms"] = *std::max_element(latency.begin(), latency.end()) - PollMs;
  state.counters["beyond_poll_vs_5ms_target"] = (*std::max_element(latency.begin(), latency.end()) - PollMs) / 5.0;
}
BENCHMARK(BM_InputChangeToPollingClient)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
