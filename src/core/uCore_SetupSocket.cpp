#include "core/uCore_SetupSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::core {

namespace {

bool ResolveIPv4(const std::string& host, in_addr& addr) {
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

}  // namespace

TSetupSocket::~TSetupSocket() { Close(); }

bool TSetupSocket::Open(const std::string& host, int port, int timeoutMs) {
  Close();
  if (host.empty() || port <= 0 || port > 65535) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (!ResolveIPv4(host, sa.sin_addr)) return false;

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    rc = -1;
    if (::poll(&p, 1, timeoutMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
  }
  if (rc != 0) {
    ::close(s);
    return false;
  }
  // Back to blocking for sends; reads only ever take what FIONREAD reports.
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FSocket = s;
  return true;
}

void TSetupSocket::Close() {
  if (FSocket >= 0) {
    ::close(FSocket);
    FSocket = -1;
  }
}

bool TSetupSocket::Send(const std::string& data) {
  if (FSocket < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(FSocket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int TSetupSocket::BytesWaiting() const {
  if (FSocket < 0) return 0;
  int n = 0;
  if (::ioctl(FSocket, FIONREAD, &n) != 0) return 0;
  return n > 0 ? n : 0;
}

bool TSetupSocket::Receive(std::string& data) {
  data.clear();
  if (FSocket < 0) return false;
  int waiting = BytesWaiting();
  if (waiting <= 0) return true;
  data.resize(static_cast<std::size_t>(waiting));
  ssize_t n = ::recv(FSocket, data.data(), data.size(), MSG_DONTWAIT);
  if (n < 0) {
    data.clear();
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  data.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace tarvo::core
