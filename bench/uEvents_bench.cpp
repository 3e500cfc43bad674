// The push stream end to end: an input change in the simulated module until a browser's
// /events connection receives it (poll cycle, change notice, the controller's thread,
// the stream, the HTTP server). Reports the median and the 95th percentile.

#include <benchmark/benchmark.h>

#include "bench/uBenchReport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/uAppClock.h"
#include "app/uAppScheduler.h"
#include "app/uHeadlessView.h"
#include "app/uMainController.h"
#include "core/uCore_TarvoFX.h"
#include "sim/uSimServer.h"
#include "tests/support/uTestHttpClient.h"
#include "web/uPushStream.h"
#include "web/uWebServer.h"

using namespace tarvo::app;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a simulated module, the controller with its web server and a client holding /events open,
// all in this process, then flips input 1 back and forth and times how long the new state takes to
// turn up in the stream. Controller work runs on the scheduler's thread, while the client's thread
// appends lines to one string that the measuring loop searches under a mutex. Measuring has to
// wait for the first reading and the subscription.
void BM_InputChangeToEvents(benchmark::State& state) {
  TSimModelConfig model;
  model.Connection = "RS";
  TSimServerOptions where;
  where.Host = "127.0.0.203";
  TSimServer sim(model, where);
  std::string error;
  if (!sim.Start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  TSteadyClock clock;
  TAppScheduler scheduler(clock);
  tarvo::core::TTarvoFX core;
  tarvo::web::TPushStream events;
  THeadlessView view(false);
  TMainControllerOptions options;
  options.KeepServerWhileOffline = true;
  auto controller = std::make_unique<TMainController>(
      core, view, [](tarvo::web::TWebContext& c) { return std::make_unique<tarvo::web::TWebServer>(c); }, scheduler,
      options);
  // Set while the loop thread does not exist yet, so the connect task posted next cannot run
  // before the stream is attached.
  controller->WebContext().Events = &events;
  scheduler.Post([&] {
    controller->ConnectDevice("provider=TCP_CLIENT;host=127.0.0.203;port=" + std::to_string(sim.Port()), 0x31, 0);
  });
  std::thread loop([&] { scheduler.Run(); });

  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  const auto ready = Clock::now() + std::chrono::seconds(20);
  // The port reads 0 until the server listens; the same 20-second deadline also bounds the
  // readiness loop below.
  while (controller->ListeningPort() == 0 && Clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = controller->ListeningPort();
  std::thread listener([&] {
    TTestHttpClient client("127.0.0.1", port);
    client.SetTimeoutMs(60000);
    client.StreamLines("/events", [&](const std::string& line) {
      std::lock_guard<std::mutex> g(mutex);
      received += line + "\n";
      cv.notify_all();
      return !stop.load();
    });
  });
  // Wait for the first live reading (it reports nothing) and the subscription.
  {
    TTestHttpClient client("127.0.0.1", port);
    while (Clock::now() < ready) {
      auto r = client.Get("/fresh.xml");
      if (r && r->Status == 200 && events.SubscriberCount() > 0 && core.DataManager()->Fresh->InputErrorCount() == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<double> samples;
  bool value = false;
  for (auto _ : state) {
    value = !value;
    // Waits 0, 37, 74 ms and so on, wrapping at 300 (the tenth sample waits 33), so the changes
    // fall at different points of the poll cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(samples.size() * 37 % 300));
    // Input 1 of the module is index 0 in the event.
    const std::string wanted = std::string("\"index\":0,\"state\":") + (value ? "true" : "false");
    // The lock is held from here until the wait releases it, so the listener cannot append the new
    // event before the old text is cleared, and no wake-up is lost.
    std::unique_lock<std::mutex> l(mutex);
    received.clear();
    const auto t0 = Clock::now();
    sim.Module().SetInput(1, value);
    if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return received.find(wanted) != std::string::npos; })) {
      state.SkipWithError("no event within 5 s");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  ReportLatency(state, samples);

  stop = true;
  scheduler.Post([&] { controller->Server().SetActive(false); });  // ends the stream
  scheduler.Stop();
  loop.join();
  events.CloseAll();
  listener.join();
  // Destroyed only after both threads are joined, because tasks on the loop thread use the
  // controller by reference.
  controller.reset();
}
BENCHMARK(BM_InputChangeToEvents)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
