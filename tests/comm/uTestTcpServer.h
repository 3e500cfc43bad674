#pragma once
// Loopback peers for the TCP tests:
//  - TTestTcpServer: listens on 127.0.0.x with an ephemeral port, accepts clients and
//    echoes what they send (or only records it), and can drop or reset them;
//  - TRefusingPort: a bound port nobody listens on (connects are refused at once);
//  - TStalledListener: a listener whose accept queue is full, so that the handshake
//    of a further connect never completes (the kernel drops its SYNs).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::comm::test {

inline int LoopbackSocket(const char* ip, std::uint16_t port, sockaddr_in& a) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return s;
}

inline std::uint16_t BoundPort(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class TTestTcpServer {
 public:
  enum TMode { Echo, Record, NoRead };
  explicit TTestTcpServer(const char* ip = "127.0.0.1", TMode mode = Echo)
      : FIp(ip), FEcho(mode == Echo), FRead(mode != NoRead) {
    sockaddr_in a;
    FListen = LoopbackSocket(ip, 0, a);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 8);
    FPort = BoundPort(FListen);
    ::pipe2(FWake, O_CLOEXEC);
    FThread = std::thread([this] { Run(); });
  }
  ~TTestTcpServer() {
    FStop = true;
    char c = 0;
    [[maybe_unused]] ssize_t r = ::write(FWake[1], &c, 1);
    FThread.join();
    for (int c2 : FClients) ::close(c2);
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
  }

  const std::string& Ip() const { return FIp; }
  std::uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  std::string Received() {
    std::lock_guard l(FMutex);
    return FReceived;
  }
  // Sends to every client.
  void SendToClients(const std::string& data) {
    std::lock_guard l(FMutex);
    for (int c : FClients) [[maybe_unused]] auto n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // Closes every client; with Reset an RST goes out instead of a FIN (a peer that
  // vanished rather than said goodbye).
  void DropClients(bool reset) {
    std::lock_guard l(FMutex);
    for (int c : FClients) {
      if (reset) {
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      } else {
        ::shutdown(c, SHUT_RDWR);  // the FIN now, not once the server's poll lets go of it
      }
      ::close(c);
    }
    FClients.clear();
  }

 private:
  void Run() {
    while (!FStop) {
      std::vector<pollfd> p{{FWake[0], POLLIN, 0}, {FListen, POLLIN, 0}};
      {
        std::lock_guard l(FMutex);
        if (FRead)
          for (int c : FClients) p.push_back({c, POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      if (p[1].revents & POLLIN) {
        int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard l(FMutex);
          FClients.push_back(c);
          ++FAccepted;
        }
      }
      std::lock_guard l(FMutex);
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = std::find(FClients.begin(), FClients.end(), p[i].fd);
        if (it == FClients.end()) continue;  // dropped meanwhile
        char buf[65536];
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) continue;
          ::close(p[i].fd);
          FClients.erase(it);
          continue;
        }
        FReceived.append(buf, static_cast<std::size_t>(n));
        if (FEcho) [[maybe_unused]] auto s = ::send(p[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  std::string FIp;
  bool FEcho;
  bool FRead;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::mutex FMutex;
  std::vector<int> FClients;
  std::string FReceived;
  std::thread FThread;
};

class TRefusingPort {
 public:
  explicit TRefusingPort(const char* ip = "127.0.0.1") {
    sockaddr_in a;
    FSocket = LoopbackSocket(ip, 0, a);
    ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);  // bound, never listening
    FPort = BoundPort(FSocket);
  }
  ~TRefusingPort() { ::close(FSocket); }
  std::uint16_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
};

class TStalledListener {
 public:
  explicit TStalledListener(const char* ip = "127.0.0.1") {
    sockaddr_in a;
    FListen = LoopbackSocket(ip, 0, a);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 0);  // room for one connection in the accept queue
    FPort = BoundPort(FListen);
    a.sin_port = htons(FPort);
    // Fill the accept queue; nobody ever accepts.
    for (int i = 0; i < 1; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      ::poll(&p, 1, 200);
      FFillers.push_back(c);
    }
  }
  ~TStalledListener() {
    for (int c : FFillers) ::close(c);
    ::close(FListen);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::vector<int> FFillers;
};

}  // namespace tarvo::comm::test
