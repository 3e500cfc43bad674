// The socket server in this process: activation and bindings, every refusal of the
// request limits and safety checks as the wire shows them, ranges, keep-alive and
// pipelining, deadlines and connection limits (with small figures), login throttling
// on a fake clock, TLS on a network binding, the window's own loopback binding, and the
// push stream with its subscriber limit while pages still load.
#include "web/uWebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "foundation/uLog.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestWait.h"
#include "uRawHttp.h"
#include "tests/support/uTestHttpClient.h"
#include "uWebTestFolder.h"
#include "web/uPushStream.h"

using namespace tarvo::web;
using namespace std::chrono_literals;

namespace {

// The refusal table shows why most commands sent here carry this: a /set.xml with no Origin,
// Sec-Fetch-Site or X-Tarvo-Request gets 403, and with this header alone it gets 200.
const TTestHeaders kOwnPage = {{"X-Tarvo-Request", "1"}};

// The status of an answer, 0 without one.
int StatusOf(const std::optional<TTestHttpResponse>& res) { return res ? res->Status : 0; }

// Each test gets its own core, folder, push stream and server. Context only points to Core and
// Events, so they must outlive the server; Server is declared after them, and TearDown drops it
// before any member is destroyed.
class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Web.Write("index.html", "<html>index</html>");
    Web.Write("digits.txt", "0123456789");
    Context.Core = &Core;
    Context.WebFolder = Web.Root;
    Context.Events = &Events;
    Server = std::make_unique<TWebServer>(Context);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Activate reads the chosen number back.
    Server->SetDefaultPort(0);
  }
  void TearDown() override { Server.reset(); }
  // Options have to be set before SetActive, which checks them and opens the bindings. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void Activate(TWebServerOptions options = {}) {
    Server->SetOptions(std::move(options));
    ASSERT_TRUE(Server->SetActive(true)) << Server->LastError();
    Port = Server->FirstBindingPort();
    ASSERT_GT(Port, 0);
  }
  // Makes a new client on each call, for the port of the last Activate. Tests that need
  // credentials or several requests on one client keep the result in a variable.
  TTestHttpClient Client() { return TTestHttpClient("127.0.0.1", Port); }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(Port); }
  // Adds the line end and the blank line that close the head, so callers pass the head without a
  // trailing CRLF. Nothing is computed from the body: a row that sends one must announce its
  // length or chunking itself.
  std::string Raw(const std::string& head, const std::string& body = "") {
    return RawExchange(Port, head + "\r\n\r\n" + body);
  }

  tarvo::core::TTarvoFX Core;
  TTempWebFolder Web;
  TPushStream Events;
  TWebContext Context;
  std::unique_ptr<TWebServer> Server;
  // Port of the first binding, 0 until Activate has succeeded. In the network test this is the TLS
  // port, and the window's port comes from LocalPort().
  int Port = 0;
};

TEST_F(WebServer, ActivationBindingsAndReactivation) {
  EXPECT_FALSE(Server->GetActive());
  EXPECT_EQ(Server->FirstBindingPort(), 0);
  Activate();
  EXPECT_TRUE(Server->GetActive());
  EXPECT_EQ(Server->BindingCount(), 1);
  // With one loopback binding both calls name the same port; they differ once a network binding
  // comes first.
  EXPECT_EQ(Server->LocalPort(), Port);
  EXPECT_FALSE(Server->UsesTls());
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "<html>index</html>");

  // Stopping keeps the binding and the number the system gave it, which is why the later start can
  // expect the same Port although the default port is still 0.
  ASSERT_TRUE(Server->SetActive(false));
  EXPECT_FALSE(Server->GetActive());
  EXPECT_FALSE(Client().Get("/"));
  // Reactivated without clearing, it takes its binding's port again.
  ASSERT_TRUE(Server->SetActive(true));
  EXPECT_EQ(Server->FirstBindingPort(), Port);
  EXPECT_TRUE(Client().Get("/"));
  Server->SetActive(false);
  Server->ClearBindings();
  EXPECT_EQ(Server->BindingCount(), 0);
}

TEST_F(WebServer, PortInUseSaysSo) {
  Activate();
  // The second server shares the Context but has bindings of its own; its default port is the one
  // the first is listening on, so the bind has to fail.
  TWebServer other(Context);
  other.SetDefaultPort(Port);
  EXPECT_FALSE(other.SetActive(true));
  EXPECT_FALSE(other.GetActive());
  EXPECT_NE(other.LastError().find("another program uses the port"), std::string::npos) << other.LastError();
}

TEST_F(WebServer, OpenAddressWithoutCredentialsOrWithABrokenHashIsRefusedBeforeBinding) {
  TWebServerOptions options;
  // This address means all interfaces. With no credentials set the start must fail, and the
  // message has to name the variable that supplies a password.
  options.Policy.ListenAddress = "0.0.0.0";
  Server->SetOptions(options);
  EXPECT_FALSE(Server->SetActive(true));
  EXPECT_FALSE(Server->GetActive());
  EXPECT_NE(Server->LastError().find("TARVOFX_WEB_PASSWORD"), std::string::npos);
  // Back on loopback, where missing credentials are no obstacle, so the truncated hash is the one
  // reason left for a refusal.
  options.Policy.ListenAddress = "127.0.0.1";
  options.Credentials = {"admin", "$y$j9T$cut-off", ""};
  Server->SetOptions(options);
  EXPECT_FALSE(Server->SetActive(true));
  EXPECT_NE(Server->LastError().find("WebPasswordHash"), std::string::npos) << Server->LastError();
}

// Every answer the checks and the limits give, one raw request each.
TEST_F(WebServer, RefusalsOnTheWireTable) {
  Activate();
  const std::string host = Host();
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(Port);
  std::string manyHeaders;
  // Each header adds 511 or 512 bytes with its line break, about 20 KB in all. No single line is
  // long, so the refusal has to come from the sum and not from the line length.
  for (int i = 0; i < 40; ++i) manyHeaders += "\r\nX-Pad-" + std::to_string(i) + ": " + std::string(500, 'a');
  std::string tinyHeaders;
  // Four bytes per header, 16000 in all. The row uses the string twice, which makes 8000 headers
  // in 32000 bytes.
  for (int i = 0; i < 4000; ++i) tinyHeaders += "\r\nA:";
  const std::string bigBody(64 * 1024 + 1, 'x');
  // Seven bytes of XML padded with spaces to exactly 64 KiB. White space after the root element
  // keeps the document well formed, so the row can expect 200 and not merely the absence of 413.
  const std::string limitBody = "<root/>" + std::string(64 * 1024 - 7, ' ');
  // Builds a chunked body of total bytes in pieces. For 65536 bytes in pieces of 1000 it makes 65
  // chunks of size 3e8 and a last one of 218 (536 bytes), then the closing zero chunk. The first
  // piece carries the XML, so it must be at least 7 bytes long or n - 7 wraps around.
  auto chunked = [](std::size_t total, std::size_t piece) {
    std::string out;
    char size[16];
    for (std::size_t sent = 0; sent < total; sent += piece) {
      const std::size_t n = std::min(piece, total - sent);
      // Chunk sizes are hexadecimal on the wire, without a prefix.
      std::snprintf(size, sizeof size, "%zx", n);
      out += std::string(size) + "\r\n" + (sent == 0 ? "<root/>" + std::string(n - 7, ' ') : std::string(n, ' ')) +
             "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Row {
    const char* name;
    std::string head;
    std::string body;
    int status;
  };
  // Some rows work by what they leave out. The announced 65537 bytes and the chunk of hex 10000000
  // (256 MiB) are never sent, so 413 must come from the announcement alone. The own-Origin save
  // has no X-Tarvo-Request, so Origin is enough; the foreign-Origin save has that header and is
  // refused all the same. The cross-site page gets 200 because that check guards commands, not
  // pages.
  const Row rows[] = {
      {"own page", "GET /index.html HTTP/1.1\r\n" + host, "", 200},
      {"no Host", "GET /index.html HTTP/1.0", "", 400},
      {"two Hosts", "GET /index.html HTTP/1.1\r\n" + host + "\r\n" + host, "", 400},
      {"foreign Host", "GET /index.html HTTP/1.1\r\nHost: evil.example:" + std::to_string(Port), "", 421},
      {"absolute target", "GET http://evil.example/ HTTP/1.1\r\n" + host, "", 400},
      {"raw ..", "GET /../secret.txt HTTP/1.1\r\n" + host, "", 400},
      {"encoded ..", "GET /%2e%2E/secret.txt HTTP/1.1\r\n" + host, "", 400},
      {"encoded slash", "GET /a%2fb HTTP/1.1\r\n" + host, "", 400},
      {"NUL", "GET /a%00.html HTTP/1.1\r\n" + host, "", 400},
      {"cross-site command", "GET /set.xml?type=R HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: cross-site", "", 403},
      {"same-site command", "GET /set.xml?type=R HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: same-site", "", 403},
      {"bare command (a navigation over plain HTTP)", "GET /set.xml?type=s&id=7 HTTP/1.1\r\n" + host, "", 403},
      {"cross-site page", "GET /index.html HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: cross-site", "", 200},
      {"foreign Origin save",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\nOrigin: http://evil.example\r\nX-Tarvo-Request: 1\r\n"
       "Content-Length: 7", "<root/>", 403},
      {"own Origin save", "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nContent-Length: 7", "<root/>",
       200},
      {"malformed save", "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nContent-Length: 5", "<root",
       400},
      {"same-origin command", "GET /set.xml?type=x HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: same-origin", "",
       200},
      {"script command with the header", "GET /set.xml?type=x HTTP/1.1\r\n" + host + "\r\nX-Tarvo-Request: 1", "",
       200},
      {"preflight", "OPTIONS /set.xml HTTP/1.1\r\n" + host + "\r\nOrigin: http://evil.example", "", 403},
      {"body too large (announced)",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nContent-Length: " + std::to_string(bigBody.size()),
       "", 413},
      {"body at the limit",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nContent-Length: " +
           std::to_string(limitBody.size()),
       limitBody, 200},
      {"chunked body at the limit",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nTransfer-Encoding: chunked",
       chunked(64 * 1024, 1000), 200},
      {"chunked body past the limit",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nTransfer-Encoding: chunked",
       chunked(64 * 1024 + 1, 1000), 413},
      {"one huge chunk announced", "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own +
       "\r\nTransfer-Encoding: chunked", "10000000\r\n", 413},
      {"headers too large", "GET /index.html HTTP/1.1\r\n" + host + manyHeaders, "", 431},
      {"too many small headers", "GET /index.html HTTP/1.1\r\n" + host + tinyHeaders + tinyHeaders, "", 431},
      {"header line too long", "GET /index.html HTTP/1.1\r\n" + host + "\r\nX-Long: " + std::string(17000, 'b'), "",
       431},
      {"request line too long", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n" + host, "", 414},
      {"not HTTP/1", "GET / HTTP/2.0\r\n" + host, "", 400},
      {"unknown method", "PUT /index.html HTTP/1.1\r\n" + host + "\r\nContent-Length: 0", "", 405},
      {"one range", "GET /digits.txt HTTP/1.1\r\n" + host + "\r\nRange: bytes=2-4", "", 206},
      {"suffix range", "GET /digits.txt HTTP/1.1\r\n" + host + "\r\nRange: bytes=-3", "", 206},
      {"several ranges: the whole file", "GET /digits.txt HTTP/1.1\r\n" + host + "\r\nRange: bytes=0-,0-,0-", "",
       200},
      {"range past the end", "GET /digits.txt HTTP/1.1\r\n" + host + "\r\nRange: bytes=10-", "", 416},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Asks the server to close after its answer, so a row answered normally leaves no keep-alive
    // connection behind for the next one.
    const std::string reply = Raw(r.head + "\r\nConnection: close", r.body);
    EXPECT_EQ(RawStatus(reply), r.status) << reply.substr(0, 300);
  }
}

TEST_F(WebServer, RangesAnswerWithTheirBytesAndNeverMore) {
  Activate();
  TTestHttpClient c = Client();
  struct Row {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  // The file has 10 bytes, positions 0 to 9. An end past the file is cut: 5-100 becomes 5-9.
  // Several ranges, an empty list, an unknown unit and a reversed pair are ignored and give the
  // whole file with 200. A well-formed range that selects nothing, such as 10-12 or the suffix -0,
  // gives 416 with the length in Content-Range.
  const Row rows[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-0,2-2", 200, "0123456789", ""},
      {"bytes=", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=4-2", 200, "0123456789", ""},
      {"bytes=10-12", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range);
    auto a = c.Get("/digits.txt", {{"Range", r.range}});
    ASSERT_TRUE(a) << c.LastError();
    EXPECT_EQ(a->Status, r.status);
    EXPECT_EQ(a->Body, r.body);
    // The rows with 200 expect an empty string here: an answer with the whole file carries no
    // Content-Range.
    EXPECT_EQ(a->Header("Content-Range"), r.contentRange);
    EXPECT_EQ(a->Header("Accept-Ranges"), "bytes");
  }
  // A long list of ranges (the amplification attack) costs the file once.
  std::string many = "bytes=0-";
  // 1501 ranges in a header value of 4508 bytes, short enough to pass the header limits. Answering
  // each range would send the 10 bytes 1501 times; the size check below allows them once.
  for (int i = 0; i < 1500; ++i) many += ",0-";
  auto a = c.Get("/digits.txt", {{"Range", many}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Body.size(), 10u);
}

TEST_F(WebServer, KeepAliveExpectContinueAndPipelinedRequests) {
  Activate();
  TRawConnection c("127.0.0.1", Port);
  const std::string get = "GET /digits.txt HTTP/1.1\r\n" + Host() + "\r\n\r\n";
  // All three requests go out in one send, before any answer is read. None asks for the connection
  // to close, so HTTP/1.1 keeps it open.
  ASSERT_TRUE(c.Send(get + get + get));
  // Counts the answers by their bodies in everything received so far. Stepping on by one character
  // after a match keeps find from returning the same place again.
  auto answers = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = c.Received.find("0123456789", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] {
    c.ReadFor(20);
    return answers() == 3;
  })) << c.Received;
  // Three answers must not end the connection; the client has not asked for that.
  EXPECT_FALSE(c.PeerClosed());

  // A client that waits for "100 Continue" before its body gets it.
  TRawConnection post("127.0.0.1", Port);
  // The seven announced bytes are held back here. They follow only after the interim answer, so a
  // server that waited silently for the body would fail the next check.
  ASSERT_TRUE(post.Send("POST /save.xml HTTP/1.1\r\n" + Host() +
                        "\r\nX-Tarvo-Request: 1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n"));
  ASSERT_TRUE(post.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 3000)) << post.Received;
  ASSERT_TRUE(post.Send("<root/>"));
  EXPECT_TRUE(post.ReadUntil("status=\"", 3000)) << post.Received;
}

TEST_F(WebServer, DeadlinesCloseSlowAndIdleConnections) {
  TWebServerOptions options;
  // All three limits are short so the test stays quick, and equal so that one pair of time bounds
  // fits each row.
  options.Limits.HeaderDeadline = 300ms;
  options.Limits.IdleTimeout = 300ms;
  options.Limits.BodyDeadline = 300ms;
  Activate(options);
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"silent after connecting", ""},
      {"headers never finished", "GET / HTTP/1.1\r\n" + Host() + "\r\nX-Slow: "},
      {"body never finished", "POST /save.xml HTTP/1.1\r\n" + Host() + "\r\nX-Tarvo-Request: 1\r\n"
                              "Content-Length: 100\r\n\r\n<root"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TRawConnection c("127.0.0.1", Port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(r.bytes));
    // A byte now and then does not move the deadline of the headers.
    while (!c.PeerClosed() && ElapsedMs(start) < 5000) {
      c.ReadFor(100);
      // The silent row must stay silent, so it sends nothing. For the others this is a trickle of
      // about ten bytes a second: the body row still lacks 95 of its 100 bytes, which would take
      // over nine seconds, so only the deadline can end it within the loop's five.
      if (!r.bytes.empty()) c.Send("a");
    }
    EXPECT_TRUE(c.PeerClosed());
    // The lower bound leaves 50 ms of slack under the 300 ms limit and shows the connection was
    // not simply dropped at once. The upper bound is wide, for slow machines.
    EXPECT_GE(ElapsedMs(start), 250);
    EXPECT_LT(ElapsedMs(start), 3000);
  }
  // A keep-alive connection closes after the idle time, not before an answer.
  TRawConnection idle("127.0.0.1", Port);
  ASSERT_TRUE(idle.Send("GET /digits.txt HTTP/1.1\r\n" + Host() + "\r\n\r\n"));
  ASSERT_TRUE(idle.ReadUntil("0123456789", 3000));
  // Measured from when the client has seen the answer, slightly after the server sent it, so the
  // measured time can be a little short of 300 ms.
  const auto answered = std::chrono::steady_clock::now();
  idle.ReadFor(3000);
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_GE(ElapsedMs(answered), 250);
}

TEST_F(WebServer, ConnectionsPerAddressDisplaceTheLongestWaitingAndKeepBusyOnes) {
  TWebServerOptions options;
  options.Limits.ConnectionsPerAddress = 4;
  options.Limits.Connections = 6;
  Activate(options);
  // Two different loopback addresses let one machine act as two clients, each with its own count
  // at the server.
  const std::string a = OwnLoopback(1);
  const std::string b = OwnLoopback(2);
  // Binding before connecting fixes the source address the server counts by; the local port stays
  // 0, so the system picks one. The caller owns the returned socket and has to close it.
  auto connectFrom = [&](const std::string& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(Port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  std::vector<int> fromA;
  for (int i = 0; i < 4; ++i) {
    fromA.push_back(connectFrom(a));
    // Waits until the server has counted each connection before opening the next. That fixes their
    // order, so fromA[0] is certain to be the one that has waited longest.
    ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == fromA.size(); }));
  }
  // A fifth from the same address takes the place of the first, which waited longest.
  fromA.push_back(connectFrom(a));
  // True only for an orderly close within two seconds: poll reports the socket readable and recv
  // then returns 0. Waiting data, an error or a timeout gives false.
  auto closedByServer = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(closedByServer(fromA[0]));
  EXPECT_EQ(Server->ConnectionCount(), 4u);
  // Another address still gets in, until the total is reached; then the longest
  // waiting of all goes.
  std::vector<int> fromB = {connectFrom(b), connectFrom(b)};
  // Four from the first address and two from the second reach the total of 6.
  ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 6; }));
  // This is only the third from its address, below the limit of 4, so the total of 6 is what
  // forces a place free. The oldest connection left is fromA[1], from the other address.
  fromB.push_back(connectFrom(b));
  EXPECT_TRUE(closedByServer(fromA[1]));
  EXPECT_EQ(Server->ConnectionCount(), 6u);
  for (int fd : fromA) ::close(fd);
  for (int fd : fromB) ::close(fd);
  // The next part counts from zero; a leftover connection could be displaced in place of the one
  // under test.
  ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));

  // Push-stream listeners are busy: never displaced, so a connection past the limit is
  // the one that closes.
  std::vector<std::unique_ptr<TRawConnection>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port));
    listeners.back()->Send("GET /events HTTP/1.1\r\n" + Host() + "\r\n\r\n");
  }
  // A connection counts as busy once its request has been taken up, so the subscriber count is
  // awaited and not just the number of connections.
  ASSERT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 4; }));
  TRawConnection extra("127.0.0.1", Port);
  extra.ReadFor(2000);
  // All four places of this address are held by listeners, so none can be displaced for the
  // newcomer.
  EXPECT_TRUE(extra.PeerClosed());
  for (auto& l : listeners) {
    // Reads first, so that a close by the server would have been noticed before the check.
    l->ReadFor(10);
    EXPECT_FALSE(l->PeerClosed());
  }
}

TEST_F(WebServer, CredentialsAreAskedForAndChecked) {
  TWebServerOptions options;
  // Here the second field holds a hash and the third, the plain password, stays empty. The next
  // test fills them the other way round, so both kinds are covered.
  options.Credentials = {"admin", HashPassword("pw"), ""};
  Activate(options);
  TTestHttpClient client = Client();
  auto res = client.Get("/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 401);
  EXPECT_EQ(res->Header("WWW-Authenticate"), "Basic realm=\"Tarvo FX\"");
  client.SetBasicAuth("admin", "wrong");
  EXPECT_EQ(StatusOf(client.Get("/index.html")), 401);
  client.SetBasicAuth("admin", "pw");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusOf(client.Get("/index.html")), 200);
}

TEST_F(WebServer, FailedLoginsMakeTheAddressWaitOnAFakeClock) {
  // Milliseconds that move only when the test adds to them. Server threads read the value through
  // options.Clock, hence the atomic.
  std::atomic<std::int64_t> now{1000000};
  std::mutex logLock;
  std::vector<std::string> logged;
  // Messages may arrive from server threads while the test runs, so the list is filled under a
  // lock.
  SetLogSink([&](TLogLevel, std::string_view, std::string_view message) {
    std::lock_guard<std::mutex> l(logLock);
    logged.emplace_back(message);
  });
  TWebServerOptions options;
  options.Credentials = {"admin", "", "right-password"};
  options.Clock = [&] { return now.load(); };
  Activate(options);
  TTestHttpClient guesser = Client();
  guesser.SetBasicAuth("admin", "guess-1234");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(guesser.Get("/index.html")), 401) << i;
  // The fifth failure within a minute starts a wait of 1 s; while it runs the address
  // gets 429 without the password being looked at, the right one included.
  EXPECT_EQ(StatusOf(guesser.Get("/index.html")), 401);
  auto refused = guesser.Get("/index.html");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 429);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  // A second client with the right password but the same address: the wait belongs to the address,
  // not to the client or its credentials.
  TTestHttpClient user = Client();
  user.SetBasicAuth("admin", "right-password");
  EXPECT_EQ(StatusOf(user.Get("/index.html")), 429);
  // Each further failure doubles the wait, up to 30 s.
  const std::int64_t waits[] = {2000, 4000, 8000, 16000, 30000, 30000};
  // Lets the first wait of 1 s run out exactly, so the loop's first guess is looked at again.
  now += 1000;
  // Each round makes one failure that counts, then asks twice during the wait. For 2000 the guess
  // gets 401, the next request 429 with Retry-After 2, and the one at 1999 ms still 429; one more
  // millisecond ends the wait. Requests answered 429 do not count as failures, or the waits would
  // grow faster than the table. Doubling 16000 would give 32000, which the cap turns into 30000.
  for (std::int64_t wait : waits) {
    EXPECT_EQ(StatusOf(guesser.Get("/index.html")), 401);
    auto a = guesser.Get("/index.html");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 429);
    EXPECT_EQ(a->Header("Retry-After"), std::to_string(wait / 1000));
    now += wait - 1;
    EXPECT_EQ(StatusOf(guesser.Get("/index.html")), 429);
    now += 1;
  }
  // A success clears the address.
  EXPECT_EQ(StatusOf(user.Get("/index.html")), 200);
  EXPECT_EQ(StatusOf(guesser.Get("/index.html")), 401);
  // The sink refers to logLock and logged, so it comes off before they go out of scope. The server
  // is still active, so the list is still read under the lock.
  SetLogSink(nullptr);
  std::lock_guard<std::mutex> l(logLock);
  std::size_t refusals = 0;
  for (const std::string& line : logged) {
    EXPECT_EQ(line.find("guess-1234"), std::string::npos) << line;
    EXPECT_EQ(line.find("right-password"), std::string::npos) << line;
    if (line.find("login refused for 127.0.0.1") != std::string::npos) ++refusals;
  }
  // Five failures up to the first wait, six in the loop and one after the success make 12. The
  // requests answered 429 add no line, since no password was checked.
  EXPECT_EQ(refusals, 5u + 6u + 1u);  // one line per failed login, with the address
}

TEST_F(WebServer, XmlDocumentsAreUtf8TextXml) {
  Activate();
  // The answer is 200 even for a type the table also uses as a harmless command; without the
  // header it would be 403 and show nothing about the document.
  auto res = Client().Get("/set.xml?type=x", kOwnPage);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "text/xml; charset=utf-8");
}

// A network binding (a loopback address treated as one) is HTTPS only, with a
// certificate made in the folder and kept; the window's own binding stays plain.
TEST_F(WebServer, NetworkBindingServesTlsOnlyAndTheWindowKeepsAPlainOne) {
  // The certificate gets a folder of its own, apart from the web folder whose files are served.
  TTempWebFolder config;
  TWebServerOptions options;
  options.Policy.ListenAddress = OwnLoopback(3);
  options.Policy.HostNames = {"tarvo.lan"};
  options.ListenAsLan = true;
  options.Credentials = {"admin", "", "pw"};
  options.Tls.Folder = config.Path;
  options.OwnLoopbackBinding = true;
  Activate(options);
  ASSERT_TRUE(Server->UsesTls());
  ASSERT_EQ(Server->BindingCount(), 2);
  // The network binding comes first and gives Port; the window's binding has a different port.
  EXPECT_NE(Server->LocalPort(), Port);
  const std::string fingerprint = Server->CertificateFingerprint();
  // 32 bytes as two hex digits each, with a separator between neighbours: 64 + 31 = 95 characters.
  EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);

  // A client that trusts the announced certificate alone gets in: it is the served one.
  TTestHttpClient tls(options.Policy.ListenAddress, Port, TTestTls{"", fingerprint, ""});
  tls.SetBasicAuth("admin", "pw");
  auto page = tls.Get("/index.html");
  ASSERT_TRUE(page) << tls.LastError();
  EXPECT_EQ(page->Status, 200);
  EXPECT_EQ(tls.PeerFingerprint(), fingerprint);
  // Commands over TLS need an https:// origin of ours.
  EXPECT_EQ(StatusOf(tls.Get("/set.xml?type=x",
                             {{"Origin", "https://" + options.Policy.ListenAddress + ":" + std::to_string(Port)}})),
            200);
  // Host and port are right and only the scheme differs, which is enough to make it a foreign
  // origin.
  EXPECT_EQ(StatusOf(tls.Get("/set.xml?type=x",
                             {{"Origin", "http://" + options.Policy.ListenAddress + ":" + std::to_string(Port)}})),
            403);

  // Plain HTTP on that port is sent to the https:// address, without a document.
  const std::string reply = RawExchange(Port, "GET /fresh.xml?a=1 HTTP/1.1\r\nHost: " + options.Policy.ListenAddress +
                                                   ":" + std::to_string(Port) + "\r\n\r\n",
                                        options.Policy.ListenAddress);
  EXPECT_EQ(RawStatus(reply), 301);
  // The redirect has to keep the path and the query, not just lead to the front page.
  EXPECT_NE(reply.find("Location: https://" + options.Policy.ListenAddress + ":" + std::to_string(Port) +
                       "/fresh.xml?a=1\r\n"),
            std::string::npos)
      << reply;

  // The window's binding: plain, no credentials, loopback names only.
  TTestHttpClient window("127.0.0.1", Server->LocalPort());
  // No login is set on this client although the server has credentials, so 200 shows that this
  // binding does not ask for them.
  EXPECT_EQ(StatusOf(window.Get("/index.html")), 200);
  // tarvo.lan is listed in HostNames, yet this binding answers 421: the configured names do not
  // extend to it.
  EXPECT_EQ(RawStatus(RawExchange(Server->LocalPort(), "GET /index.html HTTP/1.1\r\nHost: tarvo.lan:" +
                                                           std::to_string(Port) + "\r\nConnection: close\r\n\r\n")),
            421);

  // The next start keeps the certificate.
  Server->SetActive(false);
  // Bindings that are not cleared are taken up again, as the first test shows. Clearing them makes
  // this start set them up anew from the options.
  Server->ClearBindings();
  ASSERT_TRUE(Server->SetActive(true)) << Server->LastError();
  EXPECT_EQ(Server->CertificateFingerprint(), fingerprint);
}

// Reads an /events stream on its own thread over a plain socket and keeps what
// arrived; leaving shuts the socket, as a browser tab that closes.
class TEventsReader {
 public:
  // If connecting fails no thread is started: the text stays empty and Done() stays false, so a
  // waiting test runs into its timeout.
  explicit TEventsReader(int port) {
    FSocket = ConnectLoopback("127.0.0.1", port);
    if (FSocket < 0) return;
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(FSocket, request.data(), request.size(), MSG_NOSIGNAL);
    // Started in the constructor's body, when the mutex, the text and the flag declared after
    // FThread already exist. The thread uses all three.
    FThread = std::thread([this] {
      char buffer[2048];
      for (;;) {
        ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
        // 0 means the server ended the stream, or the destructor shut the socket; a negative value
        // is an error. Either way the thread finishes.
        if (n <= 0) break;
        // Held only while appending, not during recv, so Text() never waits for the network.
        std::lock_guard<std::mutex> l(FMutex);
        FText.append(buffer, static_cast<std::size_t>(n));
      }
      FDone = true;
    });
  }
  // The order matters: shutdown wakes the thread out of recv, join waits for it, and only then is
  // the socket closed. Closing first could let the number be reused while the thread still reads
  // from it.
  ~TEventsReader() {
    ::shutdown(FSocket, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    ::close(FSocket);
  }
  // Returns a copy taken under the lock, since the thread may append at any moment.
  std::string Text() {
    std::lock_guard<std::mutex> l(FMutex);
    return FText;
  }
  // Read from what has arrived so far, so callers poll it until the status line is there.
  int Status() { return RawStatus(Text()); }
  bool Done() const { return FDone.load(); }

 private:
  int FSocket = -1;
  std::thread FThread;
  std::mutex FMutex;
  std::string FText;
  std::atomic<bool> FDone{false};
};

TEST_F(WebServer, EventsReachSixteenSubscribersWhilePagesStillLoad) {
  Activate();
  // Published before anyone listens, so the readers can get it only as a state the stream has
  // remembered.
  Events.PublishLink("online");
  std::vector<std::unique_ptr<TEventsReader>> readers;
  for (int i = 0; i < 16; ++i) readers.push_back(std::make_unique<TEventsReader>(Port));
  ASSERT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 16; }, 5000));
  // Every subscriber starts with the current link state.
  for (auto& r : readers) EXPECT_TRUE(WaitUntil([&] { return r->Text().find("\"online\"") != std::string::npos; }));
  // A stream has no length known in advance, so it goes out in chunks.
  EXPECT_NE(readers[0]->Text().find("Transfer-Encoding: chunked"), std::string::npos);

  // The seventeenth is told to come back later; documents are still served.
  TEventsReader extra(Port);
  EXPECT_TRUE(WaitUntil([&] { return extra.Status() == 503; }));
  TTestHttpClient client = Client();
  for (int i = 0; i < 20; ++i) {
    auto res = client.Get("/index.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 200);
  }

  Events.PublishIo(0, 3, true, 5);
  for (auto& r : readers)
    EXPECT_TRUE(WaitUntil([&] {
      // The search covers the whole event with the blank line that ends it. Text() holds the raw
      // bytes, chunk sizes included, so a match also shows that the event was not split across
      // chunks.
      return r->Text().find("event: io\ndata: {\"kind\":0,\"index\":3,\"state\":true,\"picture\":5}\n\n") !=
             std::string::npos;
    }));

  // Deactivating ends the streams promptly.
  auto start = std::chrono::steady_clock::now();
  Server->SetActive(false);
  EXPECT_LT(ElapsedMs(start), 5000);
  // Each reader sees the end on its own thread, possibly a little after SetActive returns, so this
  // waits.
  for (auto& r : readers) EXPECT_TRUE(WaitUntil([&] { return r->Done(); }));
}

TEST_F(WebServer, AClosedSubscriberFreesItsPlace) {
  Activate();
  {
    // The inner scope ends the reader: its destructor shuts the socket. Nothing is published
    // afterwards, so the place has to become free without waiting for the next event.
    TEventsReader reader(Port);
    ASSERT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 0; }, 5000));
}

// A handler that holds the window's request lock for long (a command waiting for a
// silent module) holds up what needs the lock, and nothing else: scripts, the
// documents, the figures, other units' documents, the push stream, new connections
// and the answers to the checks come at once.
TEST_F(WebServer, AHandlerWaitingForTheLockHoldsUpOnlyWhatNeedsIt) {
  // Added after the server was made but before it is activated; the server works with this same
  // Context, as the lock taken below also shows.
  Context.Documents["/unit.json"] = [](const TWebRequest&) {
    TWebResponse r;
    r.Body = "{}";
    return r;
  };
  Activate();
  Events.PublishLink("online");
  TEventsReader events(Port);
  ASSERT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 1; }));
  // From here to EndWrite the test itself holds the lock, so any request that needs it stays
  // unanswered.
  Context.Lock.BeginWrite();  // as a /set.xml waiting for the module
  std::atomic<int> pageStatus{0};
  // The page is fetched on its own thread because this request blocks. pageStatus stays 0 until an
  // answer is in.
  std::thread page([&] { pageStatus = StatusOf(TTestHttpClient("127.0.0.1", Port).Get("/index.html")); });
  const auto start = std::chrono::steady_clock::now();
  TTestHttpClient client = Client();
  // the page's request waits for the lock in the line of those that take it
  ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() >= 1; }));
  // The condition is never true, so this is a plain pause of 100 ms that gives the page's request
  // time to reach the lock.
  WaitUntil([] { return false; }, 100);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(StatusOf(client.Get("/main.js")), 200);
  // no module here: the documents answer 400 at once, as they do before its first picture
  for (const char* document : {"/fresh.xml", "/iss.xml", "/settings.xml"})
    EXPECT_EQ(StatusOf(client.Get(document)), 400) << document;
  EXPECT_EQ(StatusOf(client.Get("/metrics")), 200);
  EXPECT_EQ(StatusOf(client.Get("/unit.json")), 200);
  // A bare command is refused before the lock is asked for; otherwise this call would hang as the
  // page does.
  EXPECT_EQ(RawStatus(Raw("GET /set.xml HTTP/1.1\r\n" + Host() + "\r\nConnection: close")), 403);
  Events.PublishIo(1, 2, true, 0);
  EXPECT_TRUE(WaitUntil([&] { return events.Text().find("\"kind\":1,\"index\":2") != std::string::npos; }));
  const long elapsed = ElapsedMs(start);
  std::printf("[ figures  ] scripts, documents, refusals and events while the lock is held: %ld ms\n", elapsed);
  EXPECT_LT(elapsed, 2000);
  // Shows that the lock really was held throughout. Had the page been answered, the time measured
  // above would prove nothing.
  EXPECT_EQ(pageStatus.load(), 0) << "the page waits for the lock";
  // Must come before the join: the page's thread can finish only once the lock is free.
  Context.Lock.EndWrite();
  page.join();
  EXPECT_EQ(pageStatus.load(), 200);
}

}  // namespace
