#pragma once
// A stand-in for an Ethernet module's setup menu that answers only once a whole answer
// has arrived (an address: all four of its numbers, so no reply acknowledges the
// first ones) and then only after a delay, as a module behind delayed acknowledgements
// does. The dialogue itself is the simulator's menu; the stand-in records, per session,
// the bytes it received and the settings it saved. One session at a time, on a free
// port of 127.0.0.1.
//
// Usage:
//   TSlowSetupMenu menu(30);
//   WriteEthernetConfiguration("127.0.0.1", config, 1000, menu.Port());
//   menu.WaitSessions(1); menu.Sessions()[0].Saved ...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/uSimSetupMenu.h"
#include "tests/support/uTestWait.h"

class TSlowSetupMenu {
 public:
  struct TSession {
    std::string Received;
    std::optional<TSimEthernetSettings> Saved;
  };

  explicit TSlowSetupMenu(int answerDelayMs) : FDelayMs(answerDelayMs) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 4) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TSlowSetupMenu() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
  }
  TSlowSetupMenu(const TSlowSetupMenu&) = delete;
  TSlowSetupMenu& operator=(const TSlowSetupMenu&) = delete;

  int Port() const { return FPort; }
  std::vector<TSession> Sessions() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSessions;
  }
  // Waits until `n` sessions have ended.
  bool WaitSessions(std::size_t n, int timeoutMs = 5000) const {
    return WaitUntil([&] { return Sessions().size() >= n; }, timeoutMs);
  }

 private:
  void Serve() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) continue;
      Session(fd);
      ::close(fd);
    }
  }

  void Session(int fd) {
    TSimEthernetSettings stored;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (!FSessions.empty() && FSessions.back().Saved) stored = *FSessions.back().Saved;
    }
    TSimSetupSession menu(stored, TSimEthernetSettings{});
    TSession s;
    Answer(fd, menu.Greeting());
    // The prompt for the next number of an address: this menu keeps it to itself.
    static const std::regex octetPrompt(R"(\.\(\d{3}\) )");
    while (!FStop && !menu.Finished()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const std::string in(buffer, static_cast<std::size_t>(n));
      s.Received += in;
      Answer(fd, std::regex_replace(menu.Feed(in), octetPrompt, ""));
    }
    // What the client still sends after leaving the menu.
    for (int i = 0; i < 4 && !FStop; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      s.Received.append(buffer, static_cast<std::size_t>(n));
    }
    if (menu.Saved()) s.Saved = menu.Working();
    std::lock_guard<std::mutex> g(FLock);
    FSessions.push_back(std::move(s));
  }

  void Answer(int fd, const std::string& text) {
    if (text.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(FDelayMs));  // the module's latency
    [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  const int FDelayMs;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::vector<TSession> FSessions;
  std::thread FThread;
};
