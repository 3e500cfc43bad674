// The request reader: the head framed by hand (the limit checked at every byte), the
// head and body parsed by Beast's request parser.
#include "web/http/uHttpRequestReader.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>

#include "web/http/uHttpText.h"

namespace tarvo::web {

namespace http = boost::beast::http;

namespace {

}  // namespace

// Wraps the Beast parser so that the header can hold it by pointer without including Beast.
struct THttpRequestReader::TParser {
  http::request_parser<http::string_body> Parser;
};

// Linear search in arrival order. The view points into Fields, so it is valid only while the
// request lives and its fields are unchanged.
std::string_view THttpRequest::Field(std::string_view name) const {
  for (const auto& [n, v] : Fields)
    if (EqualNoCase(n, name)) return v;
  return {};
}

std::size_t THttpRequest::FieldCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(Fields.begin(), Fields.end(), [&](const auto& f) { return EqualNoCase(f.first, name); }));
}

std::string_view THttpRequest::Path() const {
  std::string_view t = Target;
  // Without a "?" find gives npos and substr returns the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

std::string_view THttpRequest::Query() const {
  std::string_view t = Target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

TRequestFacts RequestFacts(const THttpRequest& request) {
  TRequestFacts facts;
  facts.Host = request.Field("Host");
  facts.Origin = request.Field("Origin");
  facts.SecFetchSite = request.Field("Sec-Fetch-Site");
  facts.OwnHeader = request.Field(OwnRequestHeader);
  facts.Authorization = request.Field("Authorization");
  facts.RawPath = request.Path();
  return facts;
}

THttpRequestReader::THttpRequestReader(const TWebLimits& limits) : FLimits(limits) {}

// Defined here because destroying the unique_ptr needs the complete TParser.
THttpRequestReader::~THttpRequestReader() = default;

// Final state: later bytes are dropped by Put. The parser is destroyed here, so a method holding a
// reference to it must return straight after the call.
void THttpRequestReader::Refuse(int status, std::string reason) {
  FState = TState::Refused;
  FRefusalStatus = status;
  FRefusalReason = std::move(reason);
  FHead.clear();
  FPending.clear();
  FParser.reset();
}

void THttpRequestReader::Put(std::string_view bytes) {
  if (bytes.empty()) return;
  switch (FState) {
    case TState::Head:
      PutHead(bytes);
      break;
    case TState::Body:
      FPending.append(bytes);
      FeedBody();
      break;
    case TState::HeadDone:
    case TState::Done:
      // Held until the caller goes on; it reads no more than one buffer meanwhile.
      FPending.append(bytes);
      break;
    case TState::Refused:
      break;
  }
}

void THttpRequestReader::PutHead(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    FStarted = true;
    // Empty lines before a request line are allowed and not kept.
    if (FHead.empty() && (c == '\r' || c == '\n')) continue;
    // Tested before the byte is appended: with a limit of 16384, that many bytes fit and the next
    // one is refused. No line feed yet means the request line itself is too long.
    if (FHead.size() >= FLimits.HeaderBytes) {
      if (FLineEnds == 0)
        Refuse(414, "Request line too long");
      else
        Refuse(431, "Request headers too large");
      return;
    }
    FHead += c;
    if (c == '\n') {
      ++FLineEnds;
      // Carriage returns are not counted in FLineLength, so "\r\n" and a bare "\n" both end the
      // head. For "GET / HTTP/1.1\r\n\r\n" the first line feed sees length 14, the second sees 0.
      const bool emptyLine = FLineLength == 0;
      FLineLength = 0;
      if (emptyLine && FLineEnds > 1) {
        // Saved before ParseHead, because a refusal there clears FPending and a later assignment
        // would fill it again.
        FPending.assign(bytes.substr(i + 1));
        ParseHead();
        return;
      }
    } else if (c != '\r') {
      ++FLineLength;
    }
  }
}

void THttpRequestReader::ParseHead() {
  FParser = std::make_unique<TParser>();
  auto& parser = FParser->Parser;
  // The framing above already holds the head to the limit.
  parser.header_limit(static_cast<std::uint32_t>(FLimits.HeaderBytes + 8));
  // Must be set before put: a Content-Length above the limit then fails while the head is parsed,
  // before any body byte is taken.
  parser.body_limit(FLimits.BodyBytes);
  parser.eager(true);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(FHead), ec);
  if (ec == http::error::body_limit) return Refuse(413, "Request body too large");
  if (ec || used != FHead.size() || !parser.is_header_done()) return Refuse(400, "Malformed request");
  const auto& message = parser.get();
  FRequest.Method = std::string(message.method_string());
  FRequest.Target = std::string(message.target());
  FRequest.Version = static_cast<int>(message.version());
  for (const auto& field : message)
    FRequest.Fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  FRequest.KeepAlive = message.keep_alive();
  FRequest.ExpectContinue = EqualNoCase(FRequest.Field("Expect"), "100-continue");
  // A parser already done after the head alone expects no body. This has to be read before body
  // bytes are fed.
  FRequest.HasBody = !parser.is_done();
  FHead.clear();
  FHead.shrink_to_fit();
  // Two Host headers could name two servers to two readers of one request.
  if (FRequest.FieldCount("Host") > 1) return Refuse(400, "More than one Host header");
  if (FRequest.Target.empty() || (FRequest.Target[0] != '/' && FRequest.Target != "*"))
    return Refuse(400, "Bad request target");
  FState = TState::HeadDone;
}

// Does nothing outside HeadDone, so a repeated call is harmless. Without a body, pending bytes
// stay for Leftover; otherwise they are fed at once, since the whole body may have come with the
// head and no further Put would follow.
void THttpRequestReader::AcceptBody() {
  if (FState != TState::HeadDone) return;
  if (!FRequest.HasBody) {
    FState = TState::Done;
    FParser.reset();
    return;
  }
  FState = TState::Body;
  FeedBody();
}

void THttpRequestReader::FeedBody() {
  auto& parser = FParser->Parser;
  while (!FPending.empty()) {
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(FPending), ec);
    // Only consumed bytes go. With Content-Length 5 and "helloGET" pending, 5 are used and "GET"
    // remains for the next request.
    FPending.erase(0, used);
    // The parser needs a longer contiguous piece, so the rest waits in FPending and the next Put
    // appends to it.
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) return Refuse(413, "Request body too large");
    if (ec) return Refuse(400, "Malformed request body");
    if (parser.is_done()) break;
    // No progress without an error would otherwise loop forever.
    if (used == 0) break;
  }
  if (parser.is_done()) {
    // The body is moved out first because the parser owns it and is destroyed on the next line.
    FRequest.Body = std::move(parser.get().body());
    FParser.reset();
    FState = TState::Done;
    return;
  }
  // What the parser cannot take yet is a chunk's size line or the trailer: both short.
  if (FPending.size() > FLimits.HeaderBytes) Refuse(400, "Malformed chunked body");
}

}  // namespace tarvo::web
