// One ReadInputs request of the Tarvo device through the protocol stack and a real
// link to the simulated module: over loopback TCP and over a pseudo-terminal opened
// at 115200 baud. Reports the median and 99th percentile round trip.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/uCI_Registry.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"
#include "sim/uSimModule.h"
#include "sim/uSimPtyLink.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

using Clock = std::chrono::steady_clock;
using tarvo::comm::CreateCommunicationInterface;
using tarvo::comm::ICommunicationInterface;

namespace {

TSimModelConfig Module() {
  TSimModelConfig c;
  c.InputCount = 8;
  c.OutputCount = 8;
  return c;
}

// Registry link, stack and device, taken apart at the end.
class TDeviceSide {
 public:
  // Opens the link first, then wires device to stack and stack to link. ReadInfo comes last
  // because it needs that whole chain, and it proves a module answers before any timing starts.
  // Either failure throws, so a constructed object has a working device.
  explicit TDeviceSide(const std::string& connectionString) {
    if (!CreateCommunicationInterface(connectionString, Link) || !Link->Open())
      throw std::runtime_error("cannot open " + connectionString);
    Tarvo->SetTimeout(2000);
    Stack->AddDevice(Tarvo);
    Stack->SetCommunicationInterface(Link);
    if (!Tarvo->ReadInfo()) throw std::runtime_error("no module answers on " + connectionString);
  }
  // Takes the chain apart in the reverse direction: the stack lets go of the link before its tree
  // is released, and the link closes last, when the stack no longer refers to it.
  ~TDeviceSide() {
    Stack->SetCommunicationInterface(nullptr);
    Stack->ReleaseTree();
    Link->Close(true);
  }
  TRef<ICommunicationInterface> Link;
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  TRef<TTarvo> Tarvo = MakeRef<TTarvo>(0x31);
};

// Each iteration times one blocking ReadInputs call. Seconds go to the framework as manual time,
// milliseconds into the vector for the counters.
void Measure(benchmark::State& state, TDeviceSide& side) {
  std::vector<double> ms;
  TTarvoIOArray inputs;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!side.Tarvo->ReadInputs(inputs, true)) {
      state.SkipWithError("ReadInputs failed");
      return;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // Nearest rank, rounded up: 200 samples give (19800 + 99) / 100 - 1 = 197, the 198th smallest
  // value.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1)];
}

void BM_ReadInputsTcp(benchmark::State& state) {
  TSimModule module(Module());
  // Port 0 lets the system pick a free port, so Port() is read only after Start succeeded.
  TSimTcpListener listener("tcp", "127.0.0.211", 0, SimSessionFactory(module));
  std::string error;
  if (!listener.Start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  TDeviceSide side("provider=TCP_CLIENT;host=127.0.0.211;port=" + std::to_string(listener.Port()));
  Measure(state, side);
}
BENCHMARK(BM_ReadInputsTcp)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ReadInputsPty115200(benchmark::State& state) {
  TSimModule module(Module());
  TSimPtyLink pty(SimSessionFactory(module));
  std::string error;
  if (!pty.Start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Declared last, so it is destroyed first: the device side closes its link while the pty and
  // module still exist.
  TDeviceSide side("provider=SERIAL_PORT;device=" + pty.SlavePath() + ";baudrate=115200");
  Measure(state, side);
}
BENCHMARK(BM_ReadInputsPty115200)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
