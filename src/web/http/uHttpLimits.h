#pragma once
// The limits of the local HTTP server, set here rather than inherited from a library:
// how much of a request is read, how long each step may take, and how many
// connections are kept. One record so the server, the request reader and the tests
// agree on the figures.
//
// Thread rules: a plain value, copied where it is used.

#include <chrono>
#include <cstddef>

namespace tarvo::web {

struct TWebLimits {
  // The request line and the headers together; past it 414 (still in the request
  // line) or 431, as soon as the byte that passes it arrives.
  std::size_t HeaderBytes = 16 * 1024;
  // The body after any transfer coding; past it 413, as soon as it is announced or sent.
  std::size_t BodyBytes = 64 * 1024;
  // From a new connection (or a request's first byte) to the end of its headers; the
  // TLS handshake counts in.
  std::chrono::milliseconds HeaderDeadline{10000};
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds BodyDeadline{10000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds IdleTimeout{30000};
  // One write of an answer or of a push-stream chunk.
  std::chrono::milliseconds WriteTimeout{10000};
  // After a refusal, how long the rest of an oversized request is read and dropped so
  // the client gets to see the answer before the connection closes.
  std::chrono::milliseconds LingerTime{1000};
  // Connections from one client address and in all. A new one past a limit takes the
  // place of the one that has waited longest for a request; when every connection is
  // busy (answering, streaming) it is closed.
  std::size_t ConnectionsPerAddress = 32;
  std::size_t Connections = 512;
};

}  // namespace tarvo::web
