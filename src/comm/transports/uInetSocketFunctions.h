#pragma once
// Thin wrappers over the POSIX socket calls for an IPv4 TCP client, and the "last
// socket error" of the calling thread in a portable form, so that callers can tell a
// refused connection from a time-out or any other failure.
//
// Every failing wrapper records its errno as the calling thread's last socket error;
// success leaves it alone (as the platform's own value behaves).
//
// Thread rules: free functions; the last socket error is per thread.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace tarvo::comm {

inline constexpr int InvalidSocket = -1;

enum class TSocketErrorKind {
  None,
  ConnectionRefused,   // nothing listens on the port (the module refuses the connection)
  TimedOut,            // no answer in time
  NetworkUnreachable,
  HostUnreachable,
  ConnectionReset,     // the peer reset or aborted the connection
  NotConnected,        // no connection (never made, or closed)
  InvalidAddress,      // not a numeric IPv4 address, or port 0
  AddressInUse,
  Other,
};

struct TSocketError {
  TSocketErrorKind Kind = TSocketErrorKind::None;
  int Code = 0;  // errno, 0 when there is none (InvalidAddress uses EINVAL)

  bool operator==(const TSocketError&) const = default;
};

TSocketErrorKind SocketErrorKindOf(int errnoCode);
// A send that failed with this kind has found the connection gone for good (reset,
// broken pipe, not connected, aborted by the kernel after a time-out or an unreachable
// peer): every further send fails too.
bool SocketErrorEndsConnection(TSocketErrorKind kind);
const char* SocketErrorKindName(TSocketErrorKind kind);  // "ConnectionRefused", ...
std::string SocketErrorText(const TSocketError& error);  // for people: kind and errno text

TSocketError LastSocketError();
void SetLastSocketError(const TSocketError& error);
void SetLastSocketErrorCode(int errnoCode);  // kind taken from the code; 0 clears

// An IPv4 address record. Host must be four decimal numbers joined by dots; no name
// is ever looked up. False for anything else.
bool SocketMakeAddress(const std::string& host, std::uint16_t port, sockaddr_in& address);

int SocketNewStream();           // a blocking IPv4 TCP socket, or InvalidSocket
bool SocketClose(int socket);
bool SocketShutdown(int socket, bool sendOnly);

// Blocking connect; 0 on success, -1 on failure (last socket error set).
int SocketConnect(int socket, const std::string& host, std::uint16_t port);

// Connect that gives up after TimeoutMs (negative: no limit). Abort, when given, is
// asked every few milliseconds and ends the attempt with NotConnected when it says
// so. The socket is left blocking. 0 on success, -1 on failure.
int SocketConnectTimed(int socket, const std::string& host, std::uint16_t port, int timeoutMs,
                       bool (*abort)(void*) = nullptr, void* abortContext = nullptr);

// Sends all of Data, again after a signal cut a send short (a zero-byte send when it is
// empty): Data's size, or -1 when a send fails (some bytes may have gone out by then).
// Blocks while the peer does not read; a shutdown of the socket ends it. Never raises
// SIGPIPE.
long SocketSendAll(int socket, const std::string& data);

// Bytes that can be read without blocking; 0 when none wait or on error.
int SocketBytesWaiting(int socket);

// Reads exactly the bytes the socket reports as waiting, with one call: the count read
// (0 when none wait), or -1.
long SocketReceiveWaiting(int socket, std::string& data);

// True when the peer has closed the connection in order (end of stream). Reads
// nothing. False while the socket is merely quiet, and also when it has failed (a
// reset): failures are left to the idle probe and to the next send.
bool SocketInputEnded(int socket);

bool SocketLocalAddress(int socket, std::string& ip, std::uint16_t& port);

// Socket-level keep-alive on or off, then the idle time and probe interval in
// milliseconds (rounded up to whole seconds, at least one, as Linux counts them).
// Keep-alive probes are not sent while data waits for its acknowledgement, so with it
// on the same bound is set as the TCP user time-out: idle time plus interval times the
// socket's probe count. Unacknowledged data then ends the connection as soon as
// unanswered probes would, instead of after minutes of retransmission. Off: the
// system's default user time-out.
bool SocketSetKeepAlive(int socket, bool on, int timeMs, int intervalMs);
// The TCP user time-out in ms (0: the system's), or -1.
int SocketUserTimeout(int socket);

}  // namespace tarvo::comm
