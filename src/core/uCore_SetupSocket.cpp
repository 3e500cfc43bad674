/*
 * Keeps one TCP connection in FSocket: Open makes it, Close ends it, and between them Send,
 * BytesWaiting and Receive pass the descriptor to the transport's socket functions, while
 * WaitReadable polls it directly.
 */
#include "core/uCore_SetupSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "comm/transports/uInetSocketFunctions.h"

namespace tarvo::core {

using namespace tarvo::comm;

TSetupSocket::~TSetupSocket() { Close(); }

bool TSetupSocket::Open(const std::string& host, int port, int timeoutMs) {
  // An earlier connection ends first, even when the arguments are then refused, so after a false
  // the object is closed.
  Close();
  if (host.empty() || port <= 0 || port > 65535) return false;
  const int s = SocketNewStream();
  if (s == InvalidSocket) return false;
  if (SocketConnectTimed(s, host, static_cast<std::uint16_t>(port), timeoutMs) != 0) {
    SocketClose(s);
    return false;
  }
  // Each answer goes out as one write, at once: with Nagle's algorithm a write behind
  // an unacknowledged one waits for the module's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  FSocket = s;
  return true;
}

void TSetupSocket::Close() {
  // A second Close finds InvalidSocket and does nothing, so the destructor may follow an explicit
  // Close.
  if (FSocket != InvalidSocket) {
    SocketClose(FSocket);
    FSocket = InvalidSocket;
  }
}

bool TSetupSocket::Send(const std::string& data) {
  return FSocket != InvalidSocket && SocketSendAll(FSocket, data) == static_cast<long>(data.size());
}

int TSetupSocket::BytesWaiting() const { return FSocket == InvalidSocket ? 0 : SocketBytesWaiting(FSocket); }

bool TSetupSocket::Receive(std::string& data) {
  data.clear();
  return FSocket != InvalidSocket && SocketReceiveWaiting(FSocket, data) >= 0;
}

}  // namespace tarvo::core

namespace tarvo::core {

bool TSetupSocket::WaitReadable(int timeoutMs) const {
  if (FSocket == InvalidSocket) return false;
  pollfd p{FSocket, POLLIN, 0};
  int r;
  do {
    // A negative time becomes 0, since poll would take it as waiting without limit.
    r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace tarvo::core
