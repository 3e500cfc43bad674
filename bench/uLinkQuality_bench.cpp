// What the link-quality counters cost per request: the observer's own work (one
// answered request, one failed), and one ReadInputs request to the simulated module
// over loopback TCP with and without the counters, in the same run. At the end the
// counters' share of a request.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <stdexcept>
#include <string>

#include "comm/uCI_Registry.h"
#include "core/uCore_LinkQuality.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"
#include "sim/uSimModule.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

using tarvo::core::TLinkQuality;

namespace {

void BM_CountAnswered(benchmark::State& state) {
  TLinkQuality quality;
  quality.LinkOpened();
  std::uint32_t micros = 300;
  for (auto _ : state) {
    quality.RequestDone(0x31, TKorvelOutcome::Ok, micros);
    micros = (micros * 7 + 13) % 5000;  // across the buckets
  }
  benchmark::DoNotOptimize(quality.Figures().Requests);
}

void BM_CountFailed(benchmark::State& state) {
  TLinkQuality quality;
  quality.LinkOpened();
  quality.RequestDone(0x31, TKorvelOutcome::TimeOut, 0);  // the health changes once, not per request
  for (auto _ : state) quality.RequestDone(0x31, TKorvelOutcome::TimeOut, 0);
  benchmark::DoNotOptimize(quality.Figures().Requests);
}

// A device on a stack on a TCP link to the simulated module.
struct TRig {
  TSimModule Module;
  TSimTcpListener Listener{"tcp", "127.0.0.212", 0, SimSessionFactory(Module)};
  TRef<tarvo::comm::ICommunicationInterface> Link;
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  TRef<TTarvo> Tarvo = MakeRef<TTarvo>(0x31);
  TLinkQuality Quality;

  TRig() {
    std::string error;
    if (!Listener.Start(error)) throw std::runtime_error(error);
    const std::string cs = "provider=TCP_CLIENT;host=127.0.0.212;port=" + std::to_string(Listener.Port()) + ";KeepAlive=0";
    if (!tarvo::comm::CreateCommunicationInterface(cs, Link) || !Link->Open()) throw std::runtime_error("no link");
    Tarvo->SetTimeout(2000);
    Stack->AddDevice(Tarvo);
    Stack->SetCommunicationInterface(Link);
  }
  ~TRig() {
    Tarvo->SetRequestObserver(nullptr);
    Stack->SetCommunicationInterface(nullptr);
    Stack->ReleaseTree();
    Link->Close(true);
  }
};

TRig& Rig() {
  static TRig rig;
  return rig;
}

// One request without the counters, then one with them, each iteration: both meet the
// same moment of a busy machine. Reports the median of each.
void BM_ReadInputsPaired(benchmark::State& state) {
  TRig& rig = Rig();
  TTarvoIOArray inputs;
  std::vector<double> plain, counted;
  for (auto _ : state) {
    for (bool count : {false, true}) {
      rig.Tarvo->SetRequestObserver(count ? &rig.Quality : nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      if (!rig.Tarvo->ReadInputs(inputs, true)) state.SkipWithError("ReadInputs failed");
      (count ? counted : plain).push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  rig.Tarvo->SetRequestObserver(nullptr);
  std::sort(plain.begin(), plain.end());
  std::sort(counted.begin(), counted.end());
  state.counters["plain_median_ns"] = plain[plain.size() / 2];
  state.counters["counted_median_ns"] = counted[counted.size() / 2];
}

BENCHMARK(BM_CountAnswered);
BENCHMARK(BM_CountFailed);
BENCHMARK(BM_ReadInputsPaired)->MinTime(3.0);

class TShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (name == "BM_CountAnswered") FCount = r.GetAdjustedRealTime();
      if (name == "BM_ReadInputsPaired") {
        FPlain = r.counters.at("plain_median_ns").value;
        FCounted = r.counters.at("counted_median_ns").value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    if (FPlain <= 0) return;
    std::printf("counting one answered request: %.0f ns = %.3f %% of a ReadInputs over loopback TCP (%.1f us)\n",
                FCount, 100.0 * FCount / FPlain, FPlain / 1000.0);
    std::printf("ReadInputs with the counters %.1f us, without %.1f us (medians, paired): ratio %.3f\n",
                FCounted / 1000.0, FPlain / 1000.0, FCounted / FPlain);
  }

 private:
  double FCount = 0, FPlain = 0, FCounted = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
