// Bound without listen(): the kernel answers every connection attempt with a reset.
#include "sim/uSimRefusedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool TSimRefusedPort::Start(std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FPort);
  if (::inet_pton(AF_INET, FHost.c_str(), &addr.sin_addr) != 1) {
    error = "refused data port: '" + FHost + "' is not an IPv4 address";
    return false;
  }
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Written before Stop, because close may change errno.
    error = "refused data port: cannot bind " + FHost + ":" + std::to_string(FPort) + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  // Port 0 lets the kernel choose a free port; reading the address back makes Port and Describe
  // give the real number.
  socklen_t length = sizeof addr;
  ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &length);
  FPort = ntohs(addr.sin_port);
  return true;
}

// Also runs from the destructor and after a failed bind. Resetting FSocket to -1 keeps a second
// call from closing a descriptor number that has since been reused.
void TSimRefusedPort::Stop() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

std::string TSimRefusedPort::Describe() const { return "tcp=" + FHost + ":" + std::to_string(FPort) + "(refused)"; }
