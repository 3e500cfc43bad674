// The tests' HTTP client against the simulator's small HTTP server and against
// openssl s_server: headers and credentials, keep-alive and its reconnection, bodies
// line by line, time-out and cancel, and HTTPS checked by CA file or by fingerprint.
#include "tests/support/uTestHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>

#include "sim/uSimHttpServer.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestWait.h"

namespace {

// A server that answers what it got, streams lines, or holds a request.
class TestHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the system pick a free port; the tests read it back through Server.Port().
    ASSERT_TRUE(Server.Start(Host, 0, error)) << error;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(Lock);
      // Wakes a handler still parked in /hold, which would otherwise sit out its 10 s. The flag
      // changes under Lock so that a waiter cannot test it, miss the notification and then sleep.
      Release = true;
    }
    Changed.notify_all();
    Server.Stop();
  }
  void Handle(const TSimHttpRequest& req, TSimHttpResponse& res) {
    if (req.Path == "/lines") {
      // Covers each kind of line end: a bare LF, a CR LF, an empty line and a tail without an end,
      // giving "first", "second", "", "last" and the remainder "part".
      res.Body = "first\nsecond\r\n\nlast\npart";
    } else if (req.Path == "/hold") {
      std::unique_lock<std::mutex> l(Lock);
      // Tells WaitHeld that the request has arrived. Held and Release share one condition
      // variable, hence notify_all and a predicate in each wait.
      Held = true;
      Changed.notify_all();
      // The wait gives Lock up, so a test can take it meanwhile. Release is not reset within a
      // test: once it is set, a later /hold returns at once.
      Changed.wait_for(l, std::chrono::seconds(10), [this] { return Release; });
    } else {
      // Echoes the request as one line, so a test can compare everything sent at once; a header
      // that was not sent leaves its field empty, as in "auth= a=kept".
      res.Body = req.Method + " " + req.Target + " auth=" + req.Header("Authorization") + " a=" + req.Header("X-A") +
                 " b=" + req.Header("X-B") + " type=" + req.Header("Content-Type") + " body=" + req.Body;
    }
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(Lock);
    return Changed.wait_for(l, std::chrono::seconds(5), [this] { return Held; });
  }

  const std::string Host = OwnLoopback(191);
  // Must be declared before Server, whose initializer uses it. The 300 ms idle limit is what the
  // keep-alive test outlasts with its 500 ms sleep.
  TSimHttpLimits Limits = [] {
    TSimHttpLimits l;
    l.IdleTimeoutMs = 300;
    return l;
  }();
  TSimHttpServer Server{[this](const TSimHttpRequest& req, TSimHttpResponse& res) { Handle(req, res); }, Limits};
  // The handler uses this and the members below, which are destroyed before Server, so TearDown
  // stops the server while they still exist.
  std::mutex Lock;
  std::condition_variable Changed;
  bool Held = false;
  bool Release = false;
};

TEST_F(TestHttpClient, HeadersCredentialsAndBodies) {
  TTestHttpClient http(Host, Server.Port());
  http.SetHeader("X-A", "kept");
  auto res = http.Get("/x?q=1", {{"X-B", "once"}});
  ASSERT_TRUE(res) << http.LastError();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "GET /x?q=1 auth= a=kept b=once type= body=");
  http.SetBasicAuth("admin", "");
  http.SetHeader("X-A", "changed");
  res = http.Post("/save.xml", "<root/>", "text/xml");
  ASSERT_TRUE(res) << http.LastError();
  // X-B belonged to the Get alone and is gone; X-A stays with the client and shows its new value.
  EXPECT_EQ(res->Body, "POST /save.xml auth=Basic YWRtaW46 a=changed b= type=text/xml body=<root/>");
  http.ClearBasicAuth();
  res = http.Send("DELETE", "/d", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "DELETE /d auth= a=changed b= type= body=");
  EXPECT_EQ(http.LastError(), "");
}

TEST_F(TestHttpClient, KeepAliveAndReconnectingAfterTheServerClosed) {
  TTestHttpClient kept(Host, Server.Port());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.Get("/k"));
  EXPECT_EQ(kept.Connections(), 1);
  // The server closes an idle connection after 300 ms: the next request opens a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(kept.Get("/k")) << kept.LastError();
  EXPECT_EQ(kept.Connections(), 2);

  TTestHttpClient closing(Host, Server.Port());
  closing.SetKeepAlive(false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closing.Get("/k"));
  EXPECT_EQ(closing.Connections(), 3);
}

TEST_F(TestHttpClient, BodyLineByLine) {
  TTestHttpClient http(Host, Server.Port());
  std::vector<std::string> lines;
  auto res = http.StreamLines("/lines", [&](const std::string& line) {
    lines.push_back(line);
    return true;
  });
  ASSERT_TRUE(res) << http.LastError();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last"}));
  EXPECT_EQ(res->Body, "part");  // not a whole line
  lines.clear();
  res = http.StreamLines("/lines", [&](const std::string& line) {
    lines.push_back(line);
    // Gives true after the first line (1 < 2) and false after the second, so the stream is left
    // with lines unread.
    return lines.size() < 2;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(http.Get("/after"));  // a stream left early does not spoil the next request
}

TEST_F(TestHttpClient, TimeOutAndCancelEndAHeldRequest) {
  TTestHttpClient http(Host, Server.Port());
  http.SetTimeoutMs(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.Get("/hold"));
  long long ms = ElapsedMs(start);
  // Slightly under the 300 ms time-out to allow for timer tolerance; the upper bound stays well
  // below the handler's 10 s, so the client must have ended the wait.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  EXPECT_NE(http.LastError(), "");

  // Longer than the handler's 10 s hold, so an end within 2 s can only come from Cancel.
  http.SetTimeoutMs(20000);
  {
    std::lock_guard<std::mutex> l(Lock);
    // The timed-out request left Held set; without the reset WaitHeld would return before the
    // second request reached the server.
    Held = false;
  }
  // The future's destructor waits for the thread, so http outlives the request even if the
  // assertion below leaves the test early.
  auto request = std::async(std::launch::async, [&] { return http.Get("/hold"); });
  ASSERT_TRUE(WaitHeld());
  start = std::chrono::steady_clock::now();
  http.Cancel();
  EXPECT_FALSE(request.get());
  ms = ElapsedMs(start);
  std::printf("cancel ended the held request after %lld ms\n", ms);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(http.LastError(), "cancelled");
  {
    std::lock_guard<std::mutex> l(Lock);
    Release = true;
  }
  Changed.notify_all();
  EXPECT_TRUE(http.Get("/again")) << http.LastError();
}

// HTTPS against openssl s_server with a certificate made for the test's own address.
class TestHttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char path[] = "/tmp/tarvo-tls-XXXXXX";
    Folder = ::mkdtemp(path);
    // The client connects by address, so the certificate must carry it as an IP entry for the name
    // check to pass.
    const std::string san = "subjectAltName=IP:" + Host;
    // Self-signed, so the certificate can also serve as its own CA file; -nodes leaves the key
    // unencrypted, so s_server asks for no passphrase.
    TTestProcess req(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", Folder + "/key.pem", "-out", Folder + "/cert.pem", "-days", "2", "-subj",
                                "/CN=tarvo-test", "-addext", san});
    ASSERT_EQ(req.Wait(20000), 0) << req.ReadAllErr();
    // Same address but another key: as CA file it fails on the chain, not on the name.
    TTestProcess other(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", Folder + "/other-key.pem", "-out", Folder + "/other.pem", "-days", "2",
                                  "-subj", "/CN=someone-else", "-addext", san});
    ASSERT_EQ(other.Wait(20000), 0) << other.ReadAllErr();
    TTestProcess fingerprint(kOpenssl, {"x509", "-in", Folder + "/cert.pem", "-noout", "-fingerprint", "-sha256"});
    const std::string line = fingerprint.ReadLine(10000);  // "sha256 Fingerprint=AB:CD:..."
    ASSERT_NE(line.find('='), std::string::npos) << line;
    Fingerprint = line.substr(line.find('=') + 1);
    Server = std::make_unique<TTestProcess>(
        kOpenssl, std::vector<std::string>{"s_server", "-accept", Host + ":" + std::to_string(kPort), "-cert",
                                           Folder + "/cert.pem", "-key", Folder + "/key.pem", "-www"});
    // s_server prints ACCEPT once it listens; connecting earlier could be refused.
    ASSERT_NE(Server->ReadOutUntil("ACCEPT", 20000).find("ACCEPT"), std::string::npos) << Server->ReadAllErr(100);
  }
  void TearDown() override {
    Server.reset();
    std::filesystem::remove_all(Folder);
  }
  std::optional<TTestHttpResponse> Get(TTestTls tls, TTestHttpClient** used = nullptr) {
    // Kept in the fixture so that the pointer given through used stays valid after the return,
    // until the next Get replaces the client.
    Client = std::make_unique<TTestHttpClient>(Host, kPort, std::move(tls));
    if (used != nullptr) *used = Client.get();
    return Client->Get("/");
  }

  static constexpr const char* kOpenssl = "/usr/bin/openssl";
  static constexpr int kPort = 4433;
  const std::string Host = OwnLoopback(192);
  std::string Folder;
  std::string Fingerprint;
  std::unique_ptr<TTestProcess> Server;
  std::unique_ptr<TTestHttpClient> Client;
};

TEST_F(TestHttpsClient, CertificateCheckedByCaFileOrFingerprint) {
  struct Row {
    const char* name;
    TTestTls tls;
    bool answered;
  };
  std::string lower = Fingerprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wrong = Fingerprint;
  // Changes one digit and keeps the format valid: "AB:..." becomes "BB:...", "3F:..." becomes
  // "AF:...".
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const Row rows[] = {
      {"its own certificate as CA", {Folder + "/cert.pem", "", ""}, true},
      {"pinned", {"", Fingerprint, ""}, true},
      {"pinned, lower case", {"", lower, ""}, true},
      {"another CA", {Folder + "/other.pem", "", ""}, false},
      {"another name", {Folder + "/cert.pem", "", "tarvo.example"}, false},
      {"wrong fingerprint", {"", wrong, ""}, false},
      {"nothing to check against", {"", "", ""}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TTestHttpClient* http = nullptr;
    auto res = Get(r.tls, &http);
    EXPECT_EQ(res.has_value(), r.answered) << http->LastError();
    if (res) {
      EXPECT_EQ(res->Status, 200);
      // The -www status page names the protocol, so this matches both TLSv1.2 and TLSv1.3.
      EXPECT_NE(res->Body.find("TLSv1."), std::string::npos) << res->Body.substr(0, 300);
    }
    // Holds for refused rows too: the client got as far as seeing the certificate, so the refusal
    // came from the check and not from a failed connection.
    EXPECT_EQ(http->PeerFingerprint(), Fingerprint);
  }
}

}  // namespace
