#pragma once
// GET /metrics: the program's figures in the Prometheus text exposition format
// (version 0.0.4), so an existing Prometheus can watch a fleet of these programs: the
// link's state and quality as the core counts them (requests, failures by kind, round
// trip, poll cycles, reconnections, the last error), the module's identity, HTTP
// responses by status, push-stream subscribers, and whatever other units register
// (the MQTT bridge's state, ...). Served under the documents' security rules.
//
// Usage (another unit adding its figures):
//   int id = context.Metrics.AddGauge("tarvofx_mqtt_connected", "1 while the bridge is connected",
//                                     [&] { return bridge.Connected() ? 1.0 : 0.0; });
//   ...
//   context.Metrics.Remove(id);   // before what the function reads goes

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::web {

class TWebContext;

inline constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Responses by HTTP status; the server counts each response it sends.
// Thread rules: any thread, lock-free.
class THttpResponseCounter {
 public:
  void Count(int status) {
    if (status >= 100 && status <= 599) FCounts[static_cast<std::size_t>(status - 100)].fetch_add(1, std::memory_order_relaxed);
  }
  // The statuses seen so far with their counts, in ascending order.
  std::vector<std::pair<int, std::uint64_t>> Counts() const;

 private:
  std::array<std::atomic<std::uint64_t>, 500> FCounts{};
};

// Writes one exposition: each family's HELP and TYPE once, then its samples; names,
// label values and help texts escaped as the format wants.
// Thread rules: one thread.
class TMetricsWriter {
 public:
  using TLabels = std::vector<std::pair<std::string, std::string>>;
  // type: "counter", "gauge", "histogram", "untyped".
  void Family(const std::string& name, const std::string& help, const std::string& type);
  void Sample(const std::string& name, double value, const TLabels& labels = {});
  const std::string& Text() const { return FText; }

  // What a metric and a label name may contain; anything else becomes '_'.
  static std::string CleanName(const std::string& name);

 private:
  std::string FText;
};

// Thread rules: every operation from any thread; a function runs on the thread that
// renders /metrics (a server thread) and must answer from what its unit holds, fast.
class TMetricsRegistry {
 public:
  using TWrite = std::function<void(TMetricsWriter&)>;
  // A function that writes whole families; the id removes it again.
  int Add(TWrite write);
  int AddGauge(const std::string& name, const std::string& help, std::function<double()> value);
  void Remove(int id);
  void WriteAll(TMetricsWriter& writer) const;

 private:
  mutable std::mutex FLock;
  int FNextId = 1;
  std::map<int, TWrite> FWriters;
};

// The whole exposition for the program behind the context.
std::string RenderMetrics(const TWebContext& context);

// GET /link.json, the page's link view, one JSON object:
//   {"state":"online","since":null,"requests":120,"failures":{"timeout":0,...},
//    "roundTripMedianMs":1.2,"roundTripP95Ms":3.1,"failuresPerMinute":0,
//    "reconnectionsToday":0,"lastError":{"kind":"timeout","instruction":"31","time":"<ISO>"}}
// (round trips null before the first answer, lastError null before the first failure).
std::string RenderLinkView(const TWebContext& context);

}  // namespace tarvo::web
