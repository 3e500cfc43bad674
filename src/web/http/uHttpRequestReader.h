#pragma once
// Reads one HTTP/1.x request from a connection's bytes as they arrive, within the
// limits of TWebLimits: no I/O, bytes in, a request or a refusal out. The request line
// and headers are framed here, byte by byte, so a request that passes the header limit
// is refused at the byte that passes it and never holds more than the limit; Beast's
// parser then reads the head and the body (Content-Length or chunked, the body limit
// counted on the decoded bytes and on announced lengths alike).
//
// Usage:
//   THttpRequestReader reader(limits);
//   reader.Put(bytes);                              // as often as bytes come
//   if (reader.State() == TState::HeadDone) { ...checks...; reader.AcceptBody(); }
//   if (reader.State() == TState::Done) use(reader.Request()); next.Put(reader.Leftover());
//   if (reader.State() == TState::Refused) answer(reader.RefusalStatus(), reader.RefusalReason());
//
// Thread rules: one connection's object, used on its thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/uHttpLimits.h"
#include "web/uWebSecurity.h"

namespace tarvo::web {

// A request as read, headers as sent (names in their original case).
struct THttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query, still %-encoded
  int Version = 11;    // 10 or 11
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;
  bool KeepAlive = true;       // what the request asks for by version and Connection
  bool ExpectContinue = false; // "Expect: 100-continue"
  bool HasBody = false;        // a Content-Length above 0 or a chunked body follows

  // The first field of that name (any case); empty when absent.
  std::string_view Field(std::string_view name) const;
  std::size_t FieldCount(std::string_view name) const;
  std::string_view Path() const;   // the target up to "?"
  std::string_view Query() const;  // after "?", empty without one
};

// What the safety checks read of a request: views into it, valid while it lives.
TRequestFacts RequestFacts(const THttpRequest& request);

class THttpRequestReader {
 public:
  enum class TState {
    Head,      // reading the request line and headers
    HeadDone,  // the head is read; the caller checks it, then AcceptBody
    Body,      // reading the body
    Done,      // the whole request is read
    Refused,   // a limit was passed or the request is malformed
  };

  explicit THttpRequestReader(const TWebLimits& limits);
  ~THttpRequestReader();
  THttpRequestReader(const THttpRequestReader&) = delete;
  THttpRequestReader& operator=(const THttpRequestReader&) = delete;

  // Takes every byte; what follows the request is kept as Leftover.
  void Put(std::string_view bytes);
  // After HeadDone: reads the body (bytes already taken first), or finishes at once
  // when there is none.
  void AcceptBody();

  TState State() const { return FState; }
  // Some byte of this request has arrived (empty lines before it count).
  bool Started() const { return FStarted; }
  // The head from HeadDone on, the body too once Done.
  const THttpRequest& Request() const { return FRequest; }
  THttpRequest& Request() { return FRequest; }
  // Bytes after the end of the request (a pipelined next request), once Done.
  std::string Leftover() { return std::move(FPending); }

  int RefusalStatus() const { return FRefusalStatus; }  // 400, 413, 414 or 431
  const std::string& RefusalReason() const { return FRefusalReason; }

 private:
  struct TParser;
  void PutHead(std::string_view bytes);
  void ParseHead();
  void FeedBody();
  void Refuse(int status, std::string reason);

  const TWebLimits FLimits;
  TState FState = TState::Head;
  bool FStarted = false;
  std::string FHead;          // the head so far (never more than the limit)
  std::size_t FLineEnds = 0;  // line feeds in FHead
  std::size_t FLineLength = 0;
  std::string FPending;       // bytes after the head not yet given to the parser
  std::unique_ptr<TParser> FParser;
  THttpRequest FRequest;
  int FRefusalStatus = 0;
  std::string FRefusalReason;
};

}  // namespace tarvo::web
