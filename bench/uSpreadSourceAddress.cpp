// A preloaded shim for bench/http-load: it gives each TCP connection that wrk opens to
// a loopback address a source address of its own from TARVO_SOURCE_NET.1 ...
// TARVO_SOURCE_NET.TARVO_SOURCE_COUNT in turn (default 127.77.0, 16), so 64 keep-alive
// clients look like clients of several machines, as they would be, instead of 64
// connections from one address (which the server's per-address limit would thin out).
//   LD_PRELOAD=build-bench/bench/libtarvo_spread_source.so wrk ...
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using TConnect = int (*)(int, const sockaddr*, socklen_t);

std::atomic<unsigned> NextSource{0};

bool SourceAddress(in_addr& out) {
  const char* net = std::getenv("TARVO_SOURCE_NET");
  const char* count = std::getenv("TARVO_SOURCE_COUNT");
  const unsigned n = count != nullptr ? static_cast<unsigned>(std::atoi(count)) : 16;
  if (n == 0 || n > 254) return false;
  char text[32];
  std::snprintf(text, sizeof text, "%s.%u", net != nullptr ? net : "127.77.0", NextSource++ % n + 1);
  return ::inet_pton(AF_INET, text, &out) == 1;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const TConnect real = reinterpret_cast<TConnect>(::dlsym(RTLD_NEXT, "connect"));
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* to = reinterpret_cast<const sockaddr_in*>(address);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if ((ntohl(to->sin_addr.s_addr) >> 24) == 127 && SourceAddress(from.sin_addr))
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);  // a failure leaves the kernel's choice
  }
  return real(fd, address, length);
}
