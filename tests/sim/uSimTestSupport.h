#pragma once
// Helpers of the simulator's tests: connecting to a simulated server over loopback,
// and reading replies from a descriptor with a deadline. Bytes as hex come from the
// shared test helpers.
// Thread rules: pure helpers over the caller's descriptors and buffers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/uKorvel97.h"
#include "sim/uSimServer.h"
#include "tests/support/uTestBytes.h"

// A loopback address (127.a.b.n) of this process's own, for servers on fixed ports
// such as the setup menu's 9999: tests running at the same time, also other runs of
// the suite from other build folders, never meet on one address. n: 1..254.
inline std::string OwnLoopback(int n) {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(1 + (pid >> 8) % 254) + "." + std::to_string(pid & 0xFF) + "." + std::to_string(n);
}

// A TCP connection to host:port (an IPv4 address); -1 when it is refused.
inline int ConnectTcp(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends what fd delivers to buffer until done(buffer) holds (true), the time is up
// or the stream ends (false).
inline bool ReadInto(int fd, std::string& buffer, const std::function<bool(std::string&)>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(buffer)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[1024];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from fd until buffer holds a complete packet at its start (taken out and
// returned) or the time is up (empty).
inline std::string ReadPacket(int fd, std::string& buffer, int timeoutMs = 3000) {
  std::string packet;
  ReadInto(
      fd, buffer, [&](std::string& b) { return !(packet = ExtractPacket97(b, true)).empty(); }, timeoutMs);
  return packet;
}

// Reads until the text contains what, or the time is up; everything read so far.
inline std::string ReadUntil(int fd, std::string_view what, int timeoutMs = 3000) {
  std::string text;
  ReadInto(
      fd, text, [&](std::string& t) { return t.find(what) != std::string::npos; }, timeoutMs);
  return text;
}

// An Ethernet module in proxy mode on host: its data port refuses connections, its
// setup menu (on a free port) says Mode 1, and it serves its own pages on a free port.
inline TSimServerOptions SimProxyModuleOptions(const std::string& host) {
  TSimServerOptions o;
  o.Host = host;
  o.RefuseData = true;
  o.SetupMenu = true;
  o.SetupPort = 0;
  o.SetupSettings.Mode = 1;
  o.Web = true;
  o.WebOptions.Port = 0;
  return o;
}
