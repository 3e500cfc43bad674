// The running program under attack, as a table of cases: held slow connections while
// the status document must still answer at once, heads and bodies past the limits with
// the program's memory read from /proc before and after, range amplification.
// TARVO_SERVER=path runs the same table against another build of tarvofx-server.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/uTestLoopback.h"
#include "uRawHttp.h"
#include "uServerProgram.h"

namespace {

constexpr long kMemoryBoundKb = 24 * 1024;  // what an attack may add to the program's peak
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kFreshMs = 250;  // the sanitizers slow every step several times
#else
constexpr long kFreshMs = 50;
#endif

// A connection from a source address of its own: many client machines in one test.
int ConnectFrom(const std::string& from, const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class ServerUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ServerProgramPath().empty()) {
      GTEST_SKIP() << "tarvofx-server is not built";
    }
    Start();
  }
  // A fresh program, so that one case's traces cannot hide the next one's.
  void Start() {
    if (Server) {
      EXPECT_EQ(Server->Stop(), 0) << Server->Errors();
    }
    Server = std::make_unique<TServerProgram>(std::vector<std::string>{});
    ASSERT_TRUE(Server->Ready()) << Server->Output();
    ASSERT_TRUE(Server->WaitForModule());
  }
  void TearDown() override {
    if (Server) {
      EXPECT_EQ(Server->Stop(), 0) << Server->Errors();
    }
  }
  std::string HostLine() const { return "Host: 127.0.0.1:" + std::to_string(Server->Port); }

  // Milliseconds of one GET /fresh.xml on a new connection until its whole answer;
  // -1 when it failed.
  long FreshMs() {
    const auto start = std::chrono::steady_clock::now();
    TRawConnection c("127.0.0.1", Server->Port);
    if (!c.Send("GET /fresh.xml HTTP/1.1\r\n" + HostLine() + "\r\nConnection: close\r\n\r\n")) return -1;
    if (!c.ReadUntil("</root>", 20000) || RawStatus(c.Received) != 200) return -1;
    return ElapsedMs(start);
  }

  std::unique_ptr<TServerProgram> Server;
};

TEST_F(ServerUnderAttack, HeldConnectionsLeaveTheStatusDocumentFast) {
  const long limit = RaiseDescriptorLimit();
  struct Row {
    const char* name;
    int slow;        // connections sending a head byte every 3 s
    int listeners;   // push-stream listeners
    int perAddress;  // connections per source address (many client machines)
  };
  const Row rows[] = {
      {"24 slow heads from one address", 24, 0, 24},
      {"16 push-stream listeners and 8 slow heads", 8, 16, 24},
      {"100 slow heads from one address", 100, 0, 100},
      {"100 slow heads from four addresses", 100, 0, 25},
      {"1000 slow heads from forty addresses", 1000, 0, 25},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.slow + r.listeners + 64 > limit) {
      ADD_FAILURE() << "this process may hold only " << limit << " descriptors";
      continue;
    }
    std::vector<int> held;
    for (int i = 0; i < r.listeners; ++i) {
      const int fd = ConnectLoopback("127.0.0.1", Server->Port);
      const std::string get = "GET /events HTTP/1.1\r\n" + HostLine() + "\r\n\r\n";
      if (fd >= 0) ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
    for (int i = 0; i < r.slow; ++i) {
      const int fd = ConnectFrom(OwnLoopback(10 + i / r.perAddress), "127.0.0.1", Server->Port);
      const std::string start = "GET /fresh.xml HTTP/1.1\r\n" + HostLine() + "\r\nX-Slow: ";
      if (fd >= 0) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
    EXPECT_GE(std::count_if(held.begin(), held.end(), [](int fd) { return fd >= 0; }), r.slow + r.listeners);
    // The first answer comes once the program has taken the burst of new connections
    // (about 40 us each); then they are held, and over three seconds, while every slow
    // one sends its next byte, the status document must answer at once.
    const long first = FreshMs();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 20 * kFreshMs);
    std::vector<long> times;
    const auto start = std::chrono::steady_clock::now();
    bool fed = false;
    while (ElapsedMs(start) < 3500) {
      times.push_back(FreshMs());
      if (!fed && ElapsedMs(start) >= 3000) {
        for (int fd : held)
          if (fd >= 0) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        fed = true;
      }
      WaitUntil([] { return false; }, 100);
    }
    for (int fd : held)
      if (fd >= 0) ::close(fd);
    if (std::getenv("TARVO_TEST_VERBOSE") != nullptr)
      for (long t : times) std::printf(" %ld", t);
    std::sort(times.begin(), times.end());
    std::printf("[ figures  ] %s: /fresh.xml first in %ld ms, then %ld ms median, %ld ms at most (%zu requests)\n",
                r.name, first, times[times.size() / 2], times.back(), times.size());
    EXPECT_GE(times.front(), 0) << "a request failed";
    EXPECT_LE(times.back(), kFreshMs);
  }
}

// Streams a request of `size` bytes, head then piece after piece, until the server
// answers or closes; the status it answered (0: none).
int Flood(int port, const std::string& head, const std::string& piece, std::size_t size,
          const std::string& tail = "") {
  TRawConnection c("127.0.0.1", port);
  if (!c.Send(head)) return 0;
  for (std::size_t sent = head.size(); sent < size; sent += piece.size()) {
    ::fcntl(c.Fd(), F_SETFL, O_NONBLOCK);
    char peek[16];
    if (::recv(c.Fd(), peek, sizeof peek, MSG_PEEK) > 0) break;  // answered already
    ::fcntl(c.Fd(), F_SETFL, 0);
    if (!c.Send(piece)) break;
  }
  if (!tail.empty()) c.Send(tail);
  c.ReadFor(5000);
  return RawStatus(c.Received);
}

TEST_F(ServerUnderAttack, HeadsAndBodiesPastTheLimitsAreRefusedWithMemoryBounded) {
  constexpr std::size_t k256MB = 256u * 1024 * 1024;
  int port = Server->Port;
  const std::string host = HostLine();
  const std::string filler(64 * 1024, 'a');
  const std::string chunk = "8000\r\n" + std::string(0x8000, ' ') + "\r\n";
  std::string tinyHeaders;  // four million small headers, sent in repeated pieces
  for (int i = 0; i < 16 * 1024; ++i) tinyHeaders += "A:\r\n";
  struct Row {
    const char* name;
    int parallel;
    std::function<int()> attack;
    int status;
  };
  const Row rows[] = {
      {"a 256 MB header line", 1,
       [&] { return Flood(port, "GET / HTTP/1.1\r\n" + host + "\r\nX-Big: ", filler, k256MB); }, 431},
      {"eight 256 MB header lines at once", 8,
       [&] { return Flood(port, "GET / HTTP/1.1\r\n" + host + "\r\nX-Big: ", filler, k256MB); }, 431},
      {"a 256 MB request line", 1, [&] { return Flood(port, "GET /", filler, k256MB); }, 414},
      {"four million small headers", 1,
       [&] {
         TRawConnection c("127.0.0.1", port);
         c.Send("GET / HTTP/1.1\r\n" + host + "\r\n");
         for (int i = 0; i < 256 && c.Send(tinyHeaders); ++i) {
         }
         c.ReadFor(5000);
         return RawStatus(c.Received);
       },
       431},
      {"a 256 MB chunked body", 1,
       [&] {
         return Flood(port,
                      "POST /save.xml HTTP/1.1\r\n" + host +
                          "\r\nX-Tarvo-Request: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
                      chunk, k256MB);
       },
       413},
      {"a 256 MB body announced", 1,
       [&] {
         return Flood(port,
                      "POST /save.xml HTTP/1.1\r\n" + host + "\r\nX-Tarvo-Request: 1\r\nContent-Length: " +
                          std::to_string(k256MB) + "\r\n\r\n",
                      filler, 1024 * 1024);
       },
       413},
      {"24 requests for 1000 copies of a file at once", 24,
       [&] {
         std::string ranges = "bytes=0-";
         while (ranges.size() < 8000) ranges += ",0-";
         TRawConnection c("127.0.0.1", port);
         c.Send("GET /index.html HTTP/1.1\r\n" + host + "\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n");
         c.ReadFor(10000);
         // The whole file once: its size, not a thousand times it.
         return c.Received.size() < 256 * 1024 ? RawStatus(c.Received) : -1;
       },
       200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Start();
    port = Server->Port;
    const long before = Server->RssKb();
    const long peakBefore = Server->PeakKb();
    std::vector<int> statuses(static_cast<std::size_t>(r.parallel));
    std::vector<std::thread> attackers;
    for (int i = 0; i < r.parallel; ++i) attackers.emplace_back([&, i] { statuses[i] = r.attack(); });
    for (auto& t : attackers) t.join();
    const long after = Server->RssKb();
    const long peak = Server->PeakKb();
    std::printf("[ figures  ] %s: RSS %ld -> %ld kB, peak %ld -> %ld kB\n", r.name, before, after, peakBefore, peak);
    for (int status : statuses) EXPECT_EQ(status, r.status);
    EXPECT_LT(peak - std::max(peakBefore, before), kMemoryBoundKb);
    EXPECT_LT(after - before, kMemoryBoundKb);
    EXPECT_GT(FreshMs(), -1) << "the program still answers";
  }
}

}  // namespace
