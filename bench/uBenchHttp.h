#pragma once
// A minimal blocking HTTP/1.1 keep-alive client for the benchmarks: one request at a
// time over one loopback connection, the answer read by its Content-Length. Kept small
// and fast, so the figures are the server's, not the client's.
//
// Usage:
//   TBenchHttpClient c(port);
//   int status = c.Get("/fresh.xml");      // 0 on a failure; c.Body() holds the answer
// Thread rules: one thread per client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class TBenchHttpClient {
 public:
  explicit TBenchHttpClient(int port, std::string host = "127.0.0.1") : FPort(port), FHost(std::move(host)) {}
  ~TBenchHttpClient() { Close(); }
  TBenchHttpClient(const TBenchHttpClient&) = delete;
  TBenchHttpClient& operator=(const TBenchHttpClient&) = delete;

  // The status of the answer (0: none); the connection is opened again when needed.
  int Get(const std::string& path, const std::string& headers = "") {
    if (FFd < 0 && !Open()) return 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + FHost + "\r\n" + headers + "\r\n";
    if (::send(FFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      Close();
      return 0;
    }
    FBuffer.clear();
    std::size_t headEnd;
    while ((headEnd = FBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore()) return 0;
    const std::size_t length = ContentLength(FBuffer.substr(0, headEnd));
    while (FBuffer.size() < headEnd + 4 + length)
      if (!ReadMore()) return 0;
    const int status = std::atoi(FBuffer.c_str() + 9);
    FBody = FBuffer.substr(headEnd + 4, length);
    if (FBuffer.find("Connection: close") < headEnd) Close();
    return status;
  }
  const std::string& Body() const { return FBody; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  bool Open() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(FPort));
    ::inet_pton(AF_INET, FHost.c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  bool ReadMore() {
    char chunk[16384];
    const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      Close();
      return false;
    }
    FBuffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  static std::size_t ContentLength(const std::string& head) {
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const std::size_t at = head.find(name);
      if (at != std::string::npos) return std::strtoul(head.c_str() + at + 16, nullptr, 10);
    }
    return 0;
  }

  int FPort;
  std::string FHost;
  int FFd = -1;
  std::string FBuffer;
  std::string FBody;
};
