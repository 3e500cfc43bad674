// The request reader: heads and bodies fed whole and byte by byte, each limit refused
// at the byte that passes it, chunked bodies counted as decoded, pipelined requests.
#include "web/http/uHttpRequestReader.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarvo::web;
using TState = THttpRequestReader::TState;

namespace {

// Default limits shared by the tests. The outcome table writes the body limit out as 65536, so
// changing the default BodyBytes means changing those rows as well.
const TWebLimits kLimits;

// Feeds bytes one at a time until the reader stops taking them (HeadDone accepts the
// body); returns the index of the byte at which it refused, or -1.
long FeedBytes(THttpRequestReader& reader, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    reader.Put(std::string_view(bytes).substr(i, 1));
    // The reader pauses after the head, and without this call the body would never be read. The
    // refusal check follows it, so a refusal from either Put or AcceptBody is reported at the same
    // byte.
    if (reader.State() == TState::HeadDone) reader.AcceptBody();
    if (reader.State() == TState::Refused) return static_cast<long>(i);
  }
  return -1;
}

// One AcceptBody is enough here, because body bytes that arrived in the same Put are held by the
// reader and taken up on acceptance.
TState FeedWhole(THttpRequestReader& reader, const std::string& bytes) {
  reader.Put(bytes);
  if (reader.State() == TState::HeadDone) reader.AcceptBody();
  return reader.State();
}

// Builds a chunked body of total bytes, each chunk carrying an extension. Chunked(65537, 4096)
// gives sixteen chunks of size "1000" and a last one of size "1". A total of 0 gives the closing
// part alone; piece must not be 0, or the loop would not advance.
std::string Chunked(std::size_t total, std::size_t piece) {
  std::string out;
  char size[16];
  for (std::size_t sent = 0; sent < total; sent += piece) {
    const std::size_t n = std::min(piece, total - sent);
    std::snprintf(size, sizeof size, "%zx", n);
    out += std::string(size) + ";ext=1\r\n" + std::string(n, 'b') + "\r\n";
  }
  // The zero chunk alone does not end the message: the trailer field and the empty line after it
  // must be consumed too before the reader can be Done.
  return out + "0\r\nTrailer-Field: x\r\n\r\n";
}

TEST(HttpRequestReader, OutcomesTableWholeAndByteByByte) {
  // Left without its closing empty line, so that each row can add its own framing field before
  // ending the head.
  const std::string head = "POST /save.xml?a=1 HTTP/1.1\r\nHost: h\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    // Head and Body are expected outcomes as well: input that merely stops early must leave the
    // reader waiting, not refused.
    TState state;
    int status;       // when refused
    std::size_t body; // body bytes when done
  };
  // Limits are tested in pairs, the last size that fits and the first that does not. The single
  // chunk of hex 10001 is 65537 bytes, refused on its size line before any data comes.
  const Row rows[] = {
      {"plain GET", "GET /fresh.xml HTTP/1.1\r\nHost: h\r\n\r\n", TState::Done, 0, 0},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", TState::Done, 0, 0},
      {"content length", head + "Content-Length: 5\r\n\r\nhello", TState::Done, 0, 5},
      {"body at the limit", head + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), TState::Done, 0,
       65536},
      {"body announced past the limit", head + "Content-Length: 65537\r\n\r\n", TState::Refused, 413, 0},
      {"chunked with extensions and trailer", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(3000, 1000),
       TState::Done, 0, 3000},
      {"chunked at the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(65536, 4096), TState::Done, 0,
       65536},
      {"chunked past the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(65537, 4096),
       TState::Refused, 413, 0},
      {"one chunk announced past the limit", head + "Transfer-Encoding: chunked\r\n\r\n10001\r\n", TState::Refused,
       413, 0},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", TState::Refused, 400, 0},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", TState::Refused, 400, 0},
      {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", TState::Refused, 400, 0},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", TState::Refused, 400, 0},
      {"field without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", TState::Refused, 400, 0},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", TState::Refused, 400, 0},
      {"head incomplete", "GET / HTTP/1.1\r\nHost: h\r\n", TState::Head, 0, 0},
      {"body incomplete", head + "Content-Length: 5\r\n\r\nhel", TState::Body, 0, 0},
  };
  for (const Row& r : rows) {
    // Both ways of feeding must end alike. Byte by byte, every CRLF, field name and chunk size is
    // split between calls, so the reader has to keep its parsing position from one Put to the
    // next.
    for (bool byByte : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (byByte ? " (byte by byte)" : " (whole)"));
      THttpRequestReader reader(kLimits);
      if (byByte)
        FeedBytes(reader, r.bytes);
      else
        FeedWhole(reader, r.bytes);
      EXPECT_EQ(reader.State(), r.state);
      if (r.state == TState::Refused) {
        EXPECT_EQ(reader.RefusalStatus(), r.status) << reader.RefusalReason();
      }
      if (r.state == TState::Done) {
        EXPECT_EQ(reader.Request().Body.size(), r.body);
      }
    }
  }
}

TEST(HttpRequestReader, HeadLimitsAreRefusedAtTheBytePastThem) {
  // A head of exactly the limit is read; one byte more is refused as that byte comes.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The limit covers the whole head, closing empty line included. start is 28 bytes and end is 4,
  // so the filler is HeaderBytes - 32; a limit below 32 would wrap this unsigned subtraction.
  const std::string atLimit = start + std::string(kLimits.HeaderBytes - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(atLimit.size(), kLimits.HeaderBytes);
  THttpRequestReader fits(kLimits);
  EXPECT_EQ(FeedBytes(fits, atLimit), -1);
  EXPECT_EQ(fits.State(), TState::Done);

  const std::string over = start + std::string(kLimits.HeaderBytes, 'a');
  THttpRequestReader headers(kLimits);
  // Indices 0 to HeaderBytes - 1 fill the limit exactly, so the refusal falls on index HeaderBytes
  // although the field's line has not ended.
  EXPECT_EQ(FeedBytes(headers, over), static_cast<long>(kLimits.HeaderBytes));
  EXPECT_EQ(headers.RefusalStatus(), 431);

  // Still in the request line: 414.
  THttpRequestReader line(kLimits);
  // No line end ever comes, so the same limit is passed inside the request line, and the status
  // differs from that of an oversized field.
  EXPECT_EQ(FeedBytes(line, "GET /" + std::string(kLimits.HeaderBytes, 'a')), static_cast<long>(kLimits.HeaderBytes));
  EXPECT_EQ(line.RefusalStatus(), 414);

  // Thousands of tiny headers are one head too.
  std::string tiny = "GET / HTTP/1.1\r\n";
  while (tiny.size() < 2 * kLimits.HeaderBytes) tiny += "A:\r\n";
  THttpRequestReader many(kLimits);
  EXPECT_EQ(FeedWhole(many, tiny), TState::Refused);
  EXPECT_EQ(many.RefusalStatus(), 431);

  // Smaller limits are honoured as well.
  TWebLimits small;
  small.HeaderBytes = 64;
  small.BodyBytes = 4;
  THttpRequestReader a(small);
  // With a limit of 64, bytes 0 to 63 are taken and index 64 is refused.
  EXPECT_EQ(FeedBytes(a, "GET / HTTP/1.1\r\nHost: " + std::string(100, 'h')), 64);
  THttpRequestReader b(small);
  // This head is 56 bytes and fits into 64, so the refusal comes from the body: chunks of 3 and 2
  // each fit the limit of 4, but their decoded sum of 5 does not.
  EXPECT_EQ(FeedWhole(b, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n"),
            TState::Refused);
  EXPECT_EQ(b.RefusalStatus(), 413);
}

TEST(HttpRequestReader, HeadFieldsAndThePausesForTheChecks) {
  THttpRequestReader reader(kLimits);
  // Two of the three announced body bytes arrive with the head, so the reader must stop at
  // HeadDone while already holding "ab".
  reader.Put("POST /a%20b/save.xml?x=1&y=2 HTTP/1.0\r\nhost: tarvo\r\nConnection: keep-alive\r\n"
             "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nab");
  ASSERT_EQ(reader.State(), TState::HeadDone);
  const THttpRequest& r = reader.Request();
  EXPECT_EQ(r.Method, "POST");
  // The path is kept as sent: %20 is not decoded, and the query is split off without its question
  // mark.
  EXPECT_EQ(r.Path(), "/a%20b/save.xml");
  EXPECT_EQ(r.Query(), "x=1&y=2");
  EXPECT_EQ(r.Version, 10);
  // Field names match regardless of case, and an absent field reads as an empty string.
  EXPECT_EQ(r.Field("HOST"), "tarvo");
  EXPECT_EQ(r.Field("Origin"), "");
  // HTTP/1.0 closes by default, so this is true only because of the Connection field. The HTTP/1.1
  // request below tests the opposite case.
  EXPECT_TRUE(r.KeepAlive);
  EXPECT_TRUE(r.ExpectContinue);
  EXPECT_TRUE(r.HasBody);
  // Body bytes that came with the head wait for AcceptBody.
  reader.AcceptBody();
  EXPECT_EQ(reader.State(), TState::Body);
  reader.Put("c");
  ASSERT_EQ(reader.State(), TState::Done);
  EXPECT_EQ(reader.Request().Body, "abc");

  THttpRequestReader close(kLimits);
  close.Put("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(close.State(), TState::HeadDone);
  EXPECT_FALSE(close.Request().KeepAlive);
  EXPECT_FALSE(close.Request().HasBody);
}

TEST(HttpRequestReader, PipelinedRequestsAreLeftForTheNextReader) {
  const std::string first = "POST /save.xml HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
  const std::string second = "GET /fresh.xml HTTP/1.1\r\nHost: h\r\n\r\n";
  // The last eight bytes begin a fourth request that is never completed; they must come through
  // all three readers unchanged.
  const std::string third = "GET /is.xml HTTP/1.1\r\nHost: h\r\n\r\nGET /iss";
  std::string pending = first + second + third;
  const char* paths[] = {"/save.xml", "/fresh.xml", "/is.xml"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // A reader serves one request. Whatever follows that request is fetched with Leftover while
    // the reader still exists, and becomes the input of the next one.
    THttpRequestReader reader(kLimits);
    ASSERT_EQ(FeedWhole(reader, pending), TState::Done);
    EXPECT_EQ(reader.Request().Path(), path);
    pending = reader.Leftover();
  }
  EXPECT_EQ(pending, "GET /iss");
}

}  // namespace
