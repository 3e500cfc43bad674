#pragma once
// Raw bytes to and from a loopback server, for requests no client library would send:
// oversized, slow, malformed, pipelined.
//
// Usage:
//   std::string reply = RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   TRawConnection c("127.0.0.1", port);     // held open, fed by hand
//   c.Send("GET / HT");  ...  c.ReadFor(500);  c.PeerClosed();
// Thread rules: one test thread per object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

// A connected IPv4 socket to host:port, -1 when it could not connect.
inline int ConnectLoopback(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A connection held open by the test: sends what it is told, reads what comes.
class TRawConnection {
 public:
  TRawConnection(const std::string& host, int port) : FFd(ConnectLoopback(host, port)) {}
  ~TRawConnection() { Close(); }
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;

  bool Connected() const { return FFd >= 0; }
  // False once the server has closed (or reset) the connection.
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (FFd >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return FFd >= 0;
  }
  // What arrives within timeoutMs (less when the peer closes), appended to Received.
  const std::string& ReadFor(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FFd >= 0 && !FPeerClosed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        FPeerClosed = true;
        break;
      }
      Received.append(buffer, static_cast<std::size_t>(n));
    }
    return Received;
  }
  // Reads until text has arrived, the peer closed or the time is up.
  bool ReadUntil(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Received.find(text) == std::string::npos && !FPeerClosed && std::chrono::steady_clock::now() < end)
      ReadFor(20);
    return Received.find(text) != std::string::npos;
  }
  bool PeerClosed() const { return FPeerClosed; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int Fd() const { return FFd; }

  std::string Received;

 private:
  int FFd = -1;
  bool FPeerClosed = false;
};

// Sends raw bytes to host:port and returns everything the server sent back until it
// closed the connection (or 3 s passed).
inline std::string RawExchange(int port, const std::string& bytes, const std::string& host = "127.0.0.1") {
  TRawConnection c(host, port);
  c.Send(bytes);
  c.ReadFor(3000);
  return c.Received;
}

// The status number of a raw reply's first line, 0 without one.
inline int RawStatus(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}
