// tarvo_hold_connections: opens N connections to a web server and holds them idle, as
// browsers that keep their keep-alive connections, for bench/http-load to measure the
// server meanwhile. With --tls each does a TLS handshake first (certificate not
// checked: the handshake's cost is what is measured) and the handshake times are
// printed. --per-address K spreads them over source addresses 127.77.x.y, K from each
// (many client machines; the server keeps at most 32 from one). Prints "held N" once
// all are open, then waits until standard input closes.
//
//   tarvo_hold_connections HOST PORT N [--tls] [--per-address K]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tarvo_hold_connections HOST PORT N [--tls]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  bool tls = false;
  int perAddress = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) tls = true;
    if (std::strcmp(argv[i], "--per-address") == 0 && i + 1 < argc) perAddress = std::atoi(argv[++i]);
  }
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);

  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  std::vector<int> sockets;
  std::vector<SSL*> sessions;
  std::vector<double> handshakes;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (perAddress > 0) {
      const int n = i / perAddress;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      const std::string source = "127.77." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        std::fprintf(stderr, "bind to %s failed: %s\n", source.c_str(), std::strerror(errno));
        return 1;
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (tls) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        std::fprintf(stderr, "handshake %d failed\n", i);
        return 1;
      }
      handshakes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      sessions.push_back(ssl);
    }
    sockets.push_back(fd);
  }
  if (!handshakes.empty()) {
    std::sort(handshakes.begin(), handshakes.end());
    std::printf("handshake_ms p50 %.3f p99 %.3f\n", handshakes[handshakes.size() / 2],
                handshakes[std::min(handshakes.size() - 1, handshakes.size() * 99 / 100)]);
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  for (SSL* ssl : sessions) SSL_free(ssl);
  for (int fd : sockets) ::close(fd);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  return 0;
}
