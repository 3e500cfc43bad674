// The small HTTP server: the request as the handler sees it, keep-alive, the limits as
// the wire shows them, the idle time-out, and a stop that does not wait for clients.
#include "sim/uSimHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestWait.h"
#include "uSimTestSupport.h"

namespace {

// Sends bytes on a new connection and reads until the server closes it or 3 s pass.
std::string Exchange(const std::string& host, int port, const std::string& bytes) {
  const int fd = ConnectTcp(host, static_cast<std::uint16_t>(port));
  // Keeps a failed connect apart from a server that closes without a word, which gives an empty
  // string.
  if (fd < 0) return "(refused)";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A server may refuse a request and close before it has read all of it. The loop ends then,
    // but the reply is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  ReadInto(fd, reply, [](std::string&) { return false; }, 3000);
  ::close(fd);
  return reply;
}

TEST(SimHttpServer, TheRequestAsTheHandlerSeesItOverOneConnection) {
  const std::string host = OwnLoopback(181);
  // The handler does not run on the test's thread, so both sides take this lock before they touch
  // seen.
  std::mutex lock;
  std::vector<TSimHttpRequest> seen;
  TSimHttpServer server([&](const TSimHttpRequest& req, TSimHttpResponse& res) {
    {
      std::lock_guard<std::mutex> l(lock);
      seen.push_back(req);
    }
    res.Status = req.Path == "/missing" ? 404 : 200;
    res.ContentType = "text/plain";
    res.Body = req.Method + " " + req.Path;
    res.Headers.emplace_back("X-Seen", req.Query);
  });
  std::string error;
  // Port 0 lets the system pick a free port; Port() tells which one it was, and the clients below
  // need it.
  ASSERT_TRUE(server.Start(host, 0, error)) << error;
  ASSERT_GT(server.Port(), 0);
  TTestHttpClient client(host, server.Port());
  auto res = client.Get("/a/b?x=1&y=%20", {{"X-Test", "one"}});
  ASSERT_TRUE(res) << client.LastError();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "GET /a/b");
  // Header names are found whatever their case, and the query reaches the handler undecoded, with
  // %20 still in it.
  EXPECT_EQ(res->Header("x-seen"), "x=1&y=%20");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  res = client.Post("/save", "<root/>", "text/xml");
  ASSERT_TRUE(res) << client.LastError();
  EXPECT_EQ(res->Body, "POST /save");
  res = client.Get("/missing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 404);
  // Three requests, the 404 among them, went over one connection, so an error status does not end
  // keep-alive.
  EXPECT_EQ(client.Connections(), 1);

  std::lock_guard<std::mutex> l(lock);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Target, "/a/b?x=1&y=%20");
  EXPECT_EQ(seen[0].Query, "x=1&y=%20");
  EXPECT_EQ(seen[0].Header("x-test"), "one");
  EXPECT_EQ(seen[0].Header("Host"), host + ":" + std::to_string(server.Port()));
  EXPECT_EQ(seen[1].Body, "<root/>");
  EXPECT_EQ(seen[1].Header("Content-Type"), "text/xml");
}

TEST(SimHttpServer, LimitsOnTheWireTable) {
  const std::string host = OwnLoopback(182);
  TSimHttpLimits limits;
  limits.BodyLimit = 1024;
  TSimHttpServer server([](const TSimHttpRequest& req, TSimHttpResponse& res) { res.Body = std::to_string(req.Body.size()); },
                        limits);
  std::string error;
  ASSERT_TRUE(server.Start(host, 0, error)) << error;
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // 0x190 is 400, so the four chunks carry 1600 bytes. Two of them (800) fit the limit of 1024 and
  // the third (1200) passes it. No length is declared, so the server has to count as it reads.
  for (int i = 0; i < 4; ++i) chunked += "190\r\n" + std::string(400, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    const char* status;
  };
  // The limit itself is allowed: 1024 bytes pass and 1025 do not. The 1025 row sends no body, so
  // the declared length alone must bring the refusal. The first row asks for a close because
  // Exchange would otherwise read on until its 3 s are over.
  const Row rows[] = {
      {"a body within the limit", head + "Content-Length: 1024\r\nConnection: close\r\n\r\n" + std::string(1024, 'b'),
       "HTTP/1.1 200"},
      {"a declared body past it", head + "Content-Length: 1025\r\n\r\n", "HTTP/1.1 413"},
      {"a chunked body past it", chunked, "HTTP/1.1 413"},
      {"headers past 16 KiB", head + "X-Long: " + std::string(17 * 1024, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
      {"no HTTP at all", "hello\r\n\r\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string reply = Exchange(host, server.Port(), r.bytes);
    // Only the start of the reply is compared, so the reason phrase after the status code is free
    // to change.
    EXPECT_EQ(reply.substr(0, std::string(r.status).size()), r.status) << reply.substr(0, 200);
  }
}

TEST(SimHttpServer, IdleConnectionIsClosedAfterItsTimeOut) {
  const std::string host = OwnLoopback(183);
  TSimHttpLimits limits;
  limits.IdleTimeoutMs = 200;
  TSimHttpServer server([](const TSimHttpRequest&, TSimHttpResponse&) {}, limits);
  std::string error;
  ASSERT_TRUE(server.Start(host, 0, error)) << error;
  const auto start = std::chrono::steady_clock::now();
  // With nothing to send, Exchange goes straight to reading, and the server sees a connection that
  // never begins a request.
  EXPECT_EQ(Exchange(host, server.Port(), ""), "");  // closed without a word
  const long long ms = ElapsedMs(start);
  std::printf("idle connection closed after %lld ms (time-out 200 ms)\n", ms);
  // The lower bound leaves 50 ms for timer inaccuracy. The upper one stays below the 3000 ms after
  // which Exchange gives up by itself, so a server that never closes fails here.
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 2500);
}

// A stop waits for a handler at work (it is let go 300 ms later), but for no client:
// one half way through its headers, one idle on keep-alive.
TEST(SimHttpServer, StopDoesNotWaitForClients) {
  const std::string host = OwnLoopback(184);
  std::mutex lock;
  std::condition_variable changed;
  bool inHandler = false;
  bool release = false;
  TSimHttpServer server([&](const TSimHttpRequest& req, TSimHttpResponse& res) {
    // Other paths return at once, which lets the idle client below finish its request.
    if (req.Path != "/hold") return;
    std::unique_lock<std::mutex> l(lock);
    inHandler = true;
    changed.notify_all();
    // Waiting gives up the lock, so the test can see inHandler and the releaser can set release.
    // The limit of one second keeps the handler from hanging if the test ends early.
    changed.wait_for(l, std::chrono::seconds(1), [&] { return release; });
    res.Body = "late";
  });
  std::string error;
  ASSERT_TRUE(server.Start(host, 0, error)) << error;
  TTestHttpClient idle(host, server.Port());
  // A finished request leaves this connection open on keep-alive.
  ASSERT_TRUE(idle.Get("/"));
  const int half = ConnectTcp(host, static_cast<std::uint16_t>(server.Port()));
  ASSERT_GE(half, 0);
  // The 18 bytes end inside the word "Host", so the server is left waiting for the rest of the
  // headers.
  ASSERT_GT(::send(half, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL), 0);
  TTestHttpClient holder(host, server.Port());
  // Get returns only when the handler does, so it needs a thread of its own.
  auto held = std::async(std::launch::async, [&] { return holder.Get("/hold"); });
  {
    std::unique_lock<std::mutex> l(lock);
    // Stop must not be called before the handler is really at work, or the test would measure a
    // stop with nothing to wait for.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(5), [&] { return inHandler; }));
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    // The handler is let go only after a while, as a slow one would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> l(lock);
    release = true;
    changed.notify_all();
  });
  server.Stop();
  const long long ms = ElapsedMs(start);
  releaser.join();
  std::printf("stop took %lld ms with a handler at work for 300 ms more\n", ms);
  EXPECT_LT(ms, 1500);
  EXPECT_FALSE(server.Running());
  // A closed connection counts as readable, so poll returns 1 for it. recv then gives 0 for an
  // orderly end or -1 for a reset, and both are accepted.
  pollfd p{half, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char byte;
  EXPECT_LE(::recv(half, &byte, 1, 0), 0);  // closed
  ::close(half);
  // Only the end of the call is awaited; whether the held answer still got through is not judged.
  held.wait();
  // The kept connection is gone and nobody listens on the port any more, so a new attempt fails
  // too.
  EXPECT_FALSE(idle.Get("/"));
}

}  // namespace
