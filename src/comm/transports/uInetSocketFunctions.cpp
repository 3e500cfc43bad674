/*
 * Wraps the POSIX calls for an IPv4 TCP client, from making a socket through connecting, sending,
 * receiving and probing to closing it. A failed system call usually goes through Fail, which
 * stores errno and its kind in a thread-local record, so the record must be read on the same
 * thread before another wrapper fails there. Sockets are plain descriptors owned by the caller,
 * and a failed connect, send or receive leaves them open. SocketConnectTimed makes the descriptor
 * non-blocking for the attempt and then restores it, because SocketSendAll expects a blocking
 * socket.
 */
#include "comm/transports/uInetSocketFunctions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarvo::comm {

namespace {

thread_local TSocketError LastError;

// Returns -1 so that int and long wrappers can return the call directly. The bool wrappers write
// "Fail(errno), false", where the comma operator drops the -1.
int Fail(int code) {
  SetLastSocketErrorCode(code);
  return -1;
}

// Rounds up: 1000 gives 1, 1001 gives 2. Zero and negative values also give 1, since the kernel
// refuses a keep-alive time of 0.
int MsToKeepAliveSeconds(int ms) { return ms <= 1000 ? 1 : (ms + 999) / 1000; }

// Changes O_NONBLOCK alone and writes the other status flags back as read. It can overwrite errno,
// so callers that still need an earlier error save it first.
bool SetBlocking(int socket, bool blocking) {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

}  // namespace

// Several codes share a kind, and a code without a case, such as EAGAIN, becomes Other;
// TSocketError keeps the raw number beside the kind.
TSocketErrorKind SocketErrorKindOf(int code) {
  switch (code) {
    case 0: return TSocketErrorKind::None;
    case ECONNREFUSED: return TSocketErrorKind::ConnectionRefused;
    case ETIMEDOUT: return TSocketErrorKind::TimedOut;
    case ENETUNREACH:
    case ENETDOWN: return TSocketErrorKind::NetworkUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN: return TSocketErrorKind::HostUnreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return TSocketErrorKind::ConnectionReset;
    case ENOTCONN:
    case EBADF:
    case ENOTSOCK: return TSocketErrorKind::NotConnected;
    case EINVAL:
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL: return TSocketErrorKind::InvalidAddress;
    case EADDRINUSE: return TSocketErrorKind::AddressInUse;
    default: return TSocketErrorKind::Other;
  }
}

bool SocketErrorEndsConnection(TSocketErrorKind kind) {
  switch (kind) {
    case TSocketErrorKind::ConnectionReset:
    case TSocketErrorKind::NotConnected:
    case TSocketErrorKind::TimedOut:
    case TSocketErrorKind::NetworkUnreachable:
    case TSocketErrorKind::HostUnreachable: return true;
    default: return false;
  }
}

const char* SocketErrorKindName(TSocketErrorKind kind) {
  switch (kind) {
    case TSocketErrorKind::None: return "None";
    case TSocketErrorKind::ConnectionRefused: return "ConnectionRefused";
    case TSocketErrorKind::TimedOut: return "TimedOut";
    case TSocketErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case TSocketErrorKind::HostUnreachable: return "HostUnreachable";
    case TSocketErrorKind::ConnectionReset: return "ConnectionReset";
    case TSocketErrorKind::NotConnected: return "NotConnected";
    case TSocketErrorKind::InvalidAddress: return "InvalidAddress";
    case TSocketErrorKind::AddressInUse: return "AddressInUse";
    case TSocketErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumeration, for example one made by a cast.
  return "Other";
}

std::string SocketErrorText(const TSocketError& error) {
  std::string text = SocketErrorKindName(error.Kind);
  if (error.Code != 0) text += std::string(" (") + std::strerror(error.Code) + ")";
  return text;
}

TSocketError LastSocketError() { return LastError; }
void SetLastSocketError(const TSocketError& error) { LastError = error; }
void SetLastSocketErrorCode(int code) { LastError = {SocketErrorKindOf(code), code}; }

// A false result records no socket error; SocketConnectTimed sets InvalidAddress itself.
bool SocketMakeAddress(const std::string& host, std::uint16_t port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton takes only the full dotted-decimal form: no names, no "1.2.3" shorthand.
  return ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

int SocketNewStream() {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) Fail(errno);
  return s;
}

bool SocketClose(int socket) {
  if (socket < 0) return false;
  // On Linux the descriptor is already released when close reports EINTR. That counts as success,
  // because a second close could hit a descriptor another thread has just been given.
  if (::close(socket) != 0 && errno != EINTR) return Fail(errno), false;
  return true;
}

// Sending only (SHUT_WR) tells the peer the stream has ended while its remaining data can still be
// read. The descriptor stays open in both cases and still needs SocketClose.
bool SocketShutdown(int socket, bool sendOnly) {
  if (::shutdown(socket, sendOnly ? SHUT_WR : SHUT_RDWR) != 0) return Fail(errno), false;
  return true;
}

int SocketConnect(int socket, const std::string& host, std::uint16_t port) {
  return SocketConnectTimed(socket, host, port, -1);
}

int SocketConnectTimed(int socket, const std::string& host, std::uint16_t port, int timeoutMs,
                       bool (*abort)(void*), void* abortContext) {
  sockaddr_in address;
  if (!SocketMakeAddress(host, port, address) || port == 0) {
    SetLastSocketError({TSocketErrorKind::InvalidAddress, EINVAL});
    return -1;
  }
  if (!SetBlocking(socket, false)) return Fail(errno);
  int r = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the attempt also goes
  // on in the background, so both are waited for below instead of calling connect again.
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    int e = errno;
    SetBlocking(socket, true);
    return Fail(e);
  }
  if (r != 0) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    constexpr int SliceMs = 20;  // how often an abort request is looked at
    for (;;) {
      int wait = SliceMs;
      long long left = 0;
      if (timeoutMs >= 0) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                   .count();
        // The last slice shrinks to the time left. With a 50 ms limit the waits are about 20, 20
        // and 10 ms; with 0 there is a single poll that does not wait.
        if (left < wait) wait = left < 0 ? 0 : static_cast<int>(left);
      }
      pollfd p{socket, POLLOUT, 0};
      int n = ::poll(&p, 1, wait);
      if (n < 0 && errno != EINTR) {
        int e = errno;
        SetBlocking(socket, true);
        return Fail(e);
      }
      if (n > 0) break;
      // Asked after each slice without a result, and before the deadline test, so an abort wins
      // over a time-out falling in the same slice.
      if (abort && abort(abortContext)) {
        SetBlocking(socket, true);
        SetLastSocketError({TSocketErrorKind::NotConnected, ENOTCONN});
        return -1;
      }
      // True when the slice just waited covered all the time that was left. A negative limit skips
      // this test, leaving only a result, a poll error or an abort to end the loop.
      if (timeoutMs >= 0 && left <= wait) {
        SetBlocking(socket, true);
        SetLastSocketError({TSocketErrorKind::TimedOut, ETIMEDOUT});
        return -1;
      }
    }
    // poll also wakes up for a failed attempt, so waking does not prove a connection. SO_ERROR
    // holds the real outcome, 0 meaning connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      SetBlocking(socket, true);
      return Fail(err);
    }
  }
  if (!SetBlocking(socket, true)) return Fail(errno);
  return 0;
}

long SocketSendAll(int socket, const std::string& data) {
  // A blocking send hands back fewer bytes when a signal cuts it short after some went
  // out; the rest follows. A shutdown (forced close) or a failed connection makes the
  // next call fail, so the loop never outlasts the connection. The empty probe is still
  // one call.
  std::size_t sent = 0;
  for (;;) {
    // Continues after the bytes already taken: if 4 of 10 went out, the next call offers the 6
    // from offset 4.
    ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    sent += static_cast<std::size_t>(n);
    if (sent >= data.size()) return static_cast<long>(sent);
    if (n == 0) return Fail(EPIPE);  // no progress: never spin
  }
}

int SocketBytesWaiting(int socket) {
  int waiting = 0;
  // An error reads as 0 and is not recorded as the last socket error.
  if (::ioctl(socket, FIONREAD, &waiting) != 0) return 0;
  return waiting > 0 ? waiting : 0;
}

long SocketReceiveWaiting(int socket, std::string& data) {
  data.clear();
  int waiting = 0;
  if (::ioctl(socket, FIONREAD, &waiting) != 0) return Fail(errno);
  if (waiting <= 0) return 0;
  data.resize(static_cast<std::size_t>(waiting));
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the call from blocking if the counted bytes are gone by now, for instance
    // read by another thread; that case returns 0 below.
    n = ::recv(socket, data.data(), data.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    data.clear();
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(errno);
  }
  // Fewer bytes than counted may arrive, so the string is cut to what was read. A result of 0 does
  // not distinguish a quiet socket from an ended stream; SocketInputEnded does.
  data.resize(static_cast<std::size_t>(n));
  return static_cast<long>(n);
}

// MSG_PEEK leaves the byte in the queue. Unread data makes recv return 1, so the end shows only
// after everything before it has been read.
bool SocketInputEnded(int socket) {
  char c;
  ssize_t n;
  do {
    n = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool SocketLocalAddress(int socket, std::string& ip, std::uint16_t& port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return Fail(errno), false;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return Fail(errno), false;
  // Both outputs are written only after the last check, so a failure leaves them unchanged.
  ip = text;
  port = ntohs(a.sin_port);
  return true;
}

bool SocketSetKeepAlive(int socket, bool on, int timeMs, int intervalMs) {
  int flag = on ? 1 : 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &flag, sizeof flag) != 0)
    return Fail(errno), false;
  int idle = MsToKeepAliveSeconds(timeMs);
  int interval = MsToKeepAliveSeconds(intervalMs);
  // Set even when keep-alive is off, so the values are in place if it is turned on later.
  if (::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
    return Fail(errno), false;
  unsigned int userTimeout = 0;
  if (on) {
    int probes = 0;
    socklen_t len = sizeof probes;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len) != 0) return Fail(errno), false;
    // For example, 10000 ms idle, 1500 ms interval and 9 probes give (10 + 2 * 9) * 1000 = 28000
    // ms. It uses the rounded seconds, matching what the kernel was told. When off, the 0 above
    // restores the system default.
    userTimeout = static_cast<unsigned int>(idle + interval * std::max(probes, 1)) * 1000u;
  }
  if (::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0)
    return Fail(errno), false;
  return true;
}

int SocketUserTimeout(int socket) {
  unsigned int ms = 0;
  socklen_t len = sizeof ms;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) != 0) return Fail(errno);
  return static_cast<int>(ms);
}

}  // namespace tarvo::comm
