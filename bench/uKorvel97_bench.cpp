// Packet format and stack assembly throughput: packets per second for build + check +
// extract, and for the stack's assembly over 64 KiB streams (clean, and with 30 %
// garbage between packets), delivered whole or in small chunks.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "protocol/uKorvel97.h"
#include "protocol/uKorvelStack.h"
#include "protocol/uKorvelStackDevice.h"

namespace {

constexpr std::size_t kStreamSize = 64 * 1024;

void BM_BuildCheckExtract(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), '\x5A');
  std::string buffer;
  std::uint8_t sig = 0;
  for (auto _ : state) {
    buffer += BuildPacket97(0x31, ++sig, 0x20, data);
    const std::string packet = ExtractPacket97(buffer, true);
    benchmark::DoNotOptimize(CheckPacket97(packet));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildCheckExtract)->Arg(0)->Arg(8)->Arg(64)->Arg(1024);

// Back-to-back packets with 0..16 data bytes; garbagePercent of the stream's bytes
// are random garbage (rich in '*' and "*a" false starts) placed between packets.
std::string MakeStream(int garbagePercent, std::size_t& packets) {
  std::mt19937 rng(97);
  std::string s;
  packets = 0;
  while (s.size() < kStreamSize) {
    std::string data(rng() % 17, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string p = BuildPacket97(0x31, static_cast<std::uint8_t>(rng()), 0x20, data);
    s += p;
    ++packets;
    if (garbagePercent > 0) {
      const std::size_t n = p.size() * static_cast<std::size_t>(garbagePercent) / (100 - garbagePercent);
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned r = rng() % 16;
        s.push_back(r == 0 ? '*' : r == 1 ? 'a' : static_cast<char>(rng()));
      }
    }
  }
  return s;
}

// Counts what reaches the device.
class TCountingDevice : public TKorvelStackDevice {
 public:
  TCountingDevice() : TKorvelStackDevice(KorvelAdrUniversal) {}
  int ReceivePacket(const TKorvelFormat97&) override {
    ++Count;
    return 0;
  }
  std::size_t Count = 0;
};

void ProcessStream(benchmark::State& state, int garbagePercent) {
  std::size_t packets = 0;
  const std::string stream = MakeStream(garbagePercent, packets);
  const std::size_t chunk = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : stream.size();
  TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
  TRef<TCountingDevice> device = MakeRef<TCountingDevice>();
  stack->AddDevice(device);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk)
      stack->ProcessReceived(std::string_view(stream).substr(pos, chunk));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["delivered"] = static_cast<double>(device->Count) / static_cast<double>(state.iterations());
  stack->ReleaseTree();
}

void BM_ProcessReceived_Clean(benchmark::State& state) { ProcessStream(state, 0); }
void BM_ProcessReceived_Garbage30(benchmark::State& state) { ProcessStream(state, 30); }
// Argument: delivery size in bytes (0 = the whole 64 KiB at once).
BENCHMARK(BM_ProcessReceived_Clean)->Arg(0)->Arg(256)->Arg(16)->Arg(1);
BENCHMARK(BM_ProcessReceived_Garbage30)->Arg(0)->Arg(256)->Arg(16)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
