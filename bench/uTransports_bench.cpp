// Speed of the real transports: round trip of a 16-byte request and its echo over
// loopback TCP and over a pseudo-terminal set to 115200 baud, and the CPU time an
// idle connected link costs over 10 s. Latency figures come as counters:
// median_ms and p99_ms (per round trip), cpu_pct (of one core, idle runs; the echo
// peer in the same process is counted too).
//   Socket / Port: the socket layer and the termios port alone.
//   Transport:     the TCP_CLIENT and SERIAL_PORT transports (receive buffer, slots).
//   Link:          a link from the provider registry (with its delivery thread).
//
//   build-<name>/bench/tarvo_transports_bench [--benchmark_filter=Idle]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/transports/uCI_SerialPortInterface.h"
#include "comm/transports/uCI_TCPClientInterface.h"
#include "comm/transports/uInetSocket.h"
#include "comm/uCI_Registry.h"
#include "comm/transports/uSerialPort.h"
#include "tests/comm/uTestTcpServer.h"

namespace {

using namespace tarvo::comm;
using Clock = std::chrono::steady_clock;

const std::string Request(16, '\x55');

// Bytes received so far; the receiving thread adds, the bench waits for a count.
struct TInbox {
  std::mutex M;
  std::condition_variable C;
  // A running total that is never reset, so a waiter passes the sum it expects since the start,
  // not the size of one reply.
  std::size_t Bytes = 0;
  void Add(std::size_t n) {
    {
      std::lock_guard l(M);
      Bytes += n;
    }
    // Notified after the lock is released, so the woken thread need not wait for it. One wake-up
    // is enough because only the bench thread waits.
    C.notify_one();
  }
  bool WaitFor(std::size_t total) {
    std::unique_lock l(M);
    // The predicate is checked before sleeping, so an echo that arrived before this call is not
    // missed. Returns false when the total is not reached within 2 s.
    return C.wait_for(l, std::chrono::seconds(2), [&] { return Bytes >= total; });
  }
};

// Sorts the caller's samples in place. The empty check matters because size() - 1 would wrap
// around and the index would run past the end.
void Report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // With 500 samples the index is 495, with 2000 it is 1980; the min keeps it inside the vector.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// User plus system time of the whole process, all threads together, so receive threads and the
// echo peer count as well.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Round trips of Request over anything with Write and a way to learn of received bytes.
template <class FWrite>
void RoundTrips(benchmark::State& state, TInbox& inbox, FWrite write) {
  std::vector<double> ms;
  // Grows by 16 with every request: 16, 32, 48 and so on. An echo that comes in pieces, say 10 and
  // 6 bytes, ends the round trip only once the last piece is in, and the next request is not sent
  // before that.
  std::size_t expected = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    write(Request);
    expected += Request.size();
    if (!inbox.WaitFor(expected)) {
      state.SkipWithError("no echo");
      return;
    }
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    ms.push_back(d);
    // Manual time is in seconds, while d is in milliseconds.
    state.SetIterationTime(d / 1000);
  }
  Report(state, ms);
}

// Sleeps while the link's own threads run, and divides the CPU time used by the measured wall time
// rather than a nominal 10 s. For example, 0.02 s of CPU over 10 s gives 0.2 %.
void IdleFor10s(benchmark::State& state) {
  for (auto _ : state) {
    double c = CpuSeconds();
    auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double wall = std::chrono::duration<double>(Clock::now() - t).count();
    state.counters["cpu_pct"] = 100.0 * (CpuSeconds() - c) / wall;
  }
}

// ---- TCP ------------------------------------------------------------------------

struct TTcpLink {
  tarvo::comm::test::TTestTcpServer Server{"127.0.0.41"};
  TInetSocket Socket;
  TInbox Inbox;
  TTcpLink() {
    // Set before the benchmark connects, so the first echo already finds its handler. Only the
    // packet's size is used; the content is not compared.
    Socket.PacketReceivedSlot().SetHandler(THandler<TInetSocket*, const TInetSocketPacket&>::Callback(
        this, [this](TInetSocket*, const TInetSocketPacket& p) { Inbox.Add(p.Data.size()); }));
    Socket.SetKeepAlive(true, 5000, 1000);
    Socket.SetRemoteHost(Server.Ip());
    Socket.SetRemotePort(Server.Port());
  }
};

void BM_SocketRoundTrip(benchmark::State& state) {
  TTcpLink link;
  if (!link.Socket.Connect(2000)) return state.SkipWithError("connect failed");
  RoundTrips(state, link.Inbox, [&](const std::string& r) { link.Socket.Send(r); });
}
BENCHMARK(BM_SocketRoundTrip)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_SocketIdleCpu(benchmark::State& state) {
  TTcpLink link;
  if (!link.Socket.Connect(2000)) return state.SkipWithError("connect failed");
  IdleFor10s(state);
}
BENCHMARK(BM_SocketIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ---- pty ------------------------------------------------------------------------

// The far end of the pty: echoes everything back.
struct TPtyEcho {
  int Master = -1;
  std::string SlavePath;
  std::atomic<bool> Stop{false};
  std::thread Thread;
  TPtyEcho() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the process.
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(Master);
    ::unlockpt(Master);
    char name[128];
    ::ptsname_r(Master, name, sizeof name);
    SlavePath = name;
    // Started last, once Master and SlavePath are set, because the thread uses Master at once.
    Thread = std::thread([this] {
      char buf[4096];
      while (!Stop) {
        pollfd p{Master, POLLIN, 0};
        // The 500 ms timeout bounds how long the thread takes to notice Stop when nothing arrives.
        // It also means about two wake-ups a second, which are part of the idle CPU figures.
        if (::poll(&p, 1, 500) <= 0) continue;
        // On Linux, reading the master fails with EIO while no one has the slave open, and poll
        // then returns at once. The 1 ms sleep below keeps the loop from spinning in that state.
        ssize_t n = ::read(Master, buf, sizeof buf);
        if (n > 0) [[maybe_unused]] auto w = ::write(Master, buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EIO) ::usleep(1000);  // slave not open yet
      }
    });
  }
  ~TPtyEcho() {
    Stop = true;
    // Joined before the descriptor is closed, since the loop may still be polling or reading it.
    Thread.join();
    ::close(Master);
  }
};

struct TPtyLink {
  TPtyEcho Echo;
  TSerialPort Port;
  TInbox Inbox;
  TPtyLink() {
    // Received tells only that data is there; ReadAvailable takes it out of the port, and the size
    // of what it returned is counted. Other event kinds are ignored.
    Port.SetHandler([this](TSerialEventKind kind, std::uint32_t) {
      if (kind == TSerialEventKind::Received) Inbox.Add(Port.ReadAvailable().size());
    });
    Port.SetBaudRate(115200);
    // Echo is declared before Port, so the slave path is already known here, and the far end
    // outlives the port on destruction.
    Port.SetDevice(Echo.SlavePath);
  }
};

void BM_PortRoundTrip(benchmark::State& state) {
  TPtyLink link;
  if (!link.Port.Open()) return state.SkipWithError("open failed");
  RoundTrips(state, link.Inbox, [&](const std::string& r) { link.Port.Write(r); });
}
BENCHMARK(BM_PortRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_PortIdleCpu(benchmark::State& state) {
  TPtyLink link;
  if (!link.Port.Open()) return state.SkipWithError("open failed");
  IdleFor10s(state);
}
BENCHMARK(BM_PortIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ---- through the transports and through a link -----------------------------------

struct TTransportInbox {
  TInbox Inbox;
  // The string handed in is ignored. The bytes are fetched with Read, so the round trip includes
  // taking them out of the transport.
  void OnRead(const TTransportRef& t, const std::string&) {
    std::string data;
    t->Read(data);
    Inbox.Add(data.size());
  }
};

// Subscribes and configures before opening, so no early data goes uncounted. Returns an empty
// reference when the open fails; the inbox must outlive the transport, which keeps a pointer to
// it.
template <class T>
TRef<T> OpenTransport(const std::string& config, TTransportInbox& inbox) {
  auto t = MakeRef<T>();
  t->ReadStringSlots().Subscribe(&inbox, &TTransportInbox::OnRead);
  t->SetConfiguration(config);
  if (!t->Open()) return nullptr;
  return t;
}

void BM_TransportTcpRoundTrip(benchmark::State& state) {
  tarvo::comm::test::TTestTcpServer server("127.0.0.42");
  TTransportInbox inbox;
  auto t = OpenTransport<TCommunicationTCPClientInterface>(
      "host=127.0.0.42;port=" + std::to_string(server.Port()), inbox);
  if (!t) return state.SkipWithError("open failed");
  RoundTrips(state, inbox.Inbox, [&](const std::string& r) { t->Write(r); });
  // Reached after a missing echo too, because RoundTrips reports the error and simply returns. The
  // transport is closed while the inbox and the server still exist.
  t->Close(true);
}
BENCHMARK(BM_TransportTcpRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_TransportPtyRoundTrip(benchmark::State& state) {
  TPtyEcho echo;
  TTransportInbox inbox;
  auto t = OpenTransport<TCommunicationSerialPortInterface>("baudrate=115200;device=" + echo.SlavePath, inbox);
  if (!t) return state.SkipWithError("open failed");
  RoundTrips(state, inbox.Inbox, [&](const std::string& r) { t->Write(r); });
  t->Close(true);
}
BENCHMARK(BM_TransportPtyRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// A link from the registry; received bytes are taken on its delivery thread.
struct TLinkInbox {
  TInbox Inbox;
  TRef<ICommunicationInterface> Link;
  // Registers the callback before opening, with this as the key that the destructor uses to remove
  // it. False means that either the link could not be created or it did not open.
  bool Open(const std::string& connectionString) {
    if (!CreateCommunicationInterface(connectionString, Link)) return false;
    Link->DataRcvEventer().AddCallback(this, [this](ICommunicationInterface* l) {
      std::string data;
      l->Read(data);
      Inbox.Add(data.size());
    });
    return Link->Open();
  }
  // Unhooks the callback before closing, as it writes to Inbox. Link may still be empty if Open
  // was never called.
  ~TLinkInbox() {
    if (Link) {
      Link->DataRcvEventer().RemoveCallback(this);
      Link->Close(true);
    }
  }
};

void BM_LinkTcpRoundTrip(benchmark::State& state) {
  tarvo::comm::test::TTestTcpServer server("127.0.0.43");
  // Declared after the server, so the link is closed before its peer goes away.
  TLinkInbox link;
  if (!link.Open("provider=TCP_CLIENT;host=127.0.0.43;port=" + std::to_string(server.Port())))
    return state.SkipWithError("open failed");
  RoundTrips(state, link.Inbox, [&](const std::string& r) { link.Link->Write(r); });
}
BENCHMARK(BM_LinkTcpRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_LinkPtyRoundTrip(benchmark::State& state) {
  TPtyEcho echo;
  TLinkInbox link;
  if (!link.Open("provider=SERIAL_PORT;baudrate=115200;device=" + echo.SlavePath))
    return state.SkipWithError("open failed");
  RoundTrips(state, link.Inbox, [&](const std::string& r) { link.Link->Write(r); });
}
BENCHMARK(BM_LinkPtyRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// The figure covers the delivery thread and the test server along with the link, as CPU time is
// taken for the whole process.
void BM_LinkTcpIdleCpu(benchmark::State& state) {
  tarvo::comm::test::TTestTcpServer server("127.0.0.44");
  TLinkInbox link;
  if (!link.Open("provider=TCP_CLIENT;host=127.0.0.44;port=" + std::to_string(server.Port())))
    return state.SkipWithError("open failed");
  IdleFor10s(state);
}
BENCHMARK(BM_LinkTcpIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LinkPtyIdleCpu(benchmark::State& state) {
  TPtyEcho echo;
  TLinkInbox link;
  if (!link.Open("provider=SERIAL_PORT;baudrate=115200;device=" + echo.SlavePath))
    return state.SkipWithError("open failed");
  IdleFor10s(state);
}
// One iteration is enough, as it already spans the 10 s window; the result is the cpu_pct counter,
// not the reported time.
BENCHMARK(BM_LinkPtyIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
