// The proxy client: URL records, Base64, and requests against loopback servers that
// answer, refuse, stay silent or hold a request open.
#include "web/uHTTP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

#include "tests/sim/uSimTestSupport.h"
#include "uWebTestSupport.h"

using namespace tarvo::web;

namespace {

// Each row goes through ParseURL and through THTTP::SetURL, which must agree on the verdict. A bad
// port makes both return false, yet the other fields are still filled in and the port is left at
// 0.
TEST(HTTPURL, ParseAndComposeTable) {
  struct Row {
    const char* text;
    bool ok;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    const char* params;
    const char* composed;  // GetURL afterwards
  };
  const Row rows[] = {
      {"http://10.0.0.5:8080/index.html?r=2", true, "http", "10.0.0.5", 8080, "index.html", "r=2",
       "http://10.0.0.5:8080/index.html?r=2"},
      {"http://module/fresh.xml", true, "http", "module", 0, "fresh.xml", "", "http://module/fresh.xml"},
      {"http://module", true, "http", "module", 0, "", "", "http://module/"},
      {"127.0.0.1:81/a/b.js", true, "", "127.0.0.1", 81, "a/b.js", "", "://127.0.0.1:81/a/b.js"},
      {"http://h:80/a?b?c", true, "http", "h", 80, "a", "b?c", "http://h:80/a?b?c"},
      {"http://h:8x/a", false, "http", "h", 0, "a", "", "http://h/a"},
      {"http://h:/a", false, "http", "h", 0, "a", "", "http://h/a"},
      {"http://h:99999999999/a", false, "http", "h", 0, "a", "", "http://h/a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TURLRecord url;
    EXPECT_EQ(ParseURL(r.text, url), r.ok);
    EXPECT_EQ(url.Protocol, r.protocol);
    EXPECT_EQ(url.Host, r.host);
    EXPECT_EQ(url.Port, r.port);
    EXPECT_EQ(url.Path, r.path);
    EXPECT_EQ(url.Params, r.params);
    THTTP http;
    EXPECT_EQ(http.SetURL(r.text), r.ok);
    EXPECT_EQ(http.GetURL(), r.composed);
  }
}

// The encoded text is user, colon, password. The colon stays with an empty password, so "admin"
// encodes as "admin:", and a colon inside the password is kept, as in "a:b:c".
TEST(HTTPURL, BasicValue) {
  EXPECT_EQ(BasicAuthorizationValue("admin", ""), "Basic YWRtaW46");
  EXPECT_EQ(BasicAuthorizationValue("a", "b:c"), "Basic YTpiOmM=");
}

// -1 stands for a timeout that was not set, and also for a status code before any request was
// answered.
TEST(HTTPURL, SettingsDefaultsAndRoundTrip) {
  THTTP http;
  EXPECT_EQ(http.GetTimeoutConnection(), -1);
  EXPECT_EQ(http.GetTimeoutSend(), -1);
  EXPECT_EQ(http.GetTimeoutReceive(), -1);
  EXPECT_EQ(http.LastStatusCode(), -1);
  http.SetAuthorization(true);
  http.SetUsername("u");
  http.SetPassword("p");
  http.SetTimeoutConnection(5000);
  EXPECT_TRUE(http.GetAuthorization());
  EXPECT_EQ(http.GetUsername(), "u");
  EXPECT_EQ(http.GetPassword(), "p");
  EXPECT_EQ(http.GetTimeoutConnection(), 5000);
}

// A module's web server on a loopback address: a few fixed answers, and what it got.
class HTTPClient : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.Get("/ok", [this](const TSimHttpRequest& req, TSimHttpResponse& res) {
      Record(req);
      res.ContentType = "text/plain";
      res.Body = "hello";
    });
    FServer.Get("/empty", [](const TSimHttpRequest&, TSimHttpResponse& res) { res.Status = 200; });
    // The body differs from the "hello" of /ok, so a client that followed the redirect would be
    // noticed.
    FServer.Get("/moved", [](const TSimHttpRequest&, TSimHttpResponse& res) {
      res.Status = 302;
      res.Headers.emplace_back("Location", "/ok");
      res.ContentType = "text/plain";
      res.Body = "moved here";
    });
    FServer.Get("/broken", [](const TSimHttpRequest&, TSimHttpResponse& res) {
      res.Status = 500;
      res.ContentType = "text/plain";
      res.Body = "oops";
    });
    FServer.Post("/post", [this](const TSimHttpRequest& req, TSimHttpResponse& res) {
      Record(req);
      res.ContentType = "text/plain";
      res.Body = "got " + req.Body;
    });
    // Reports through FHeld that the request has arrived, then keeps it open until TearDown sets
    // FRelease or 20 seconds pass. The wait gives up FMutex meanwhile, so Held and TearDown can
    // still take it.
    FServer.Get("/hold", [this](const TSimHttpRequest&, TSimHttpResponse& res) {
      std::unique_lock<std::mutex> l(FMutex);
      FHeld = true;
      FChanged.notify_all();
      FChanged.wait_for(l, std::chrono::seconds(20), [this] { return FRelease; });
      res.ContentType = "text/plain";
      res.Body = "late";
    });
    FServer.Start();
  }
  // The flag is set and announced before Stop, so a handler still waiting in /hold leaves at once
  // instead of sitting out its 20 seconds. The inner block frees the mutex first, because the
  // woken handler needs it.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(FMutex);
      FRelease = true;
    }
    FChanged.notify_all();
    FServer.Stop();
  }
  void Record(const TSimHttpRequest& req) {
    std::lock_guard<std::mutex> l(FMutex);
    Authorization = req.Header("Authorization");
    Target = req.Target;
    Agent = req.Header("User-Agent");
  }
  // What the server recorded, read under its lock (the server's threads write it).
  std::string Got(const std::string& what) {
    std::lock_guard<std::mutex> l(FMutex);
    // Any name other than the first two gives the user agent.
    return what == "Authorization" ? Authorization : what == "Target" ? Target : Agent;
  }
  bool Held() {
    std::lock_guard<std::mutex> l(FMutex);
    return FHeld;
  }
  std::string Url(const std::string& path) const { return FServer.Base() + path; }

  TLoopbackServer FServer;
  // Guards the two flags and the recorded strings, which the test thread and the server's handlers
  // share.
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FRelease = false;
  std::string Authorization, Target, Agent;
};

TEST_F(HTTPClient, AnswersTable) {
  struct Row {
    const char* path;
    bool ok;
    const char* reply;
    int status;
  };
  // Success takes a body as well as a good status: /empty answers 200 but counts as failed. The
  // 302 counts as success with its own body, while the "oops" sent with the 500 is not handed to
  // the caller.
  const Row rows[] = {
      {"/ok?x=1", true, "hello", 200},  {"/moved", true, "moved here", 302}, {"/empty", false, "", 200},
      {"/nothing", false, "", 404},     {"/broken", false, "", 500},
  };
  THTTP http;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(http.SetURL(Url(r.path)));
    // Filled beforehand to show that a failed Get empties the reply rather than leaving old text
    // in it.
    std::string reply = "left over";
    EXPECT_EQ(http.Get(reply), r.ok);
    EXPECT_EQ(reply, r.reply);
    EXPECT_EQ(http.LastStatusCode(), r.status);
  }
  // Of the paths in the table only /ok records its request, so the first row's values are still
  // there after the loop.
  EXPECT_EQ(Got("Target"), "/ok?x=1");
  EXPECT_EQ(Got("Agent"), "InetURL:/1.0");
}

TEST_F(HTTPClient, RefusedConnectionGivesNoStatus) {
  // Starting and stopping a server yields an address with a port that was free a moment ago.
  TLoopbackServer closed;
  closed.Start();
  std::string base = closed.Base();
  closed.Stop();  // nobody listens there any more
  THTTP http;
  http.SetURL(base + "/ok");
  std::string reply;
  EXPECT_FALSE(http.Get(reply));
  EXPECT_EQ(http.LastStatusCode(), -1);
}

TEST_F(HTTPClient, BasicHeaderOnlyWhenSwitchedOn) {
  THTTP http;
  http.SetURL(Url("/ok"));
  http.SetUsername("admin");
  http.SetPassword("");
  std::string reply;
  ASSERT_TRUE(http.Get(reply));
  // A user name alone sends nothing; the header appears only after SetAuthorization(true).
  EXPECT_EQ(Got("Authorization"), "");
  http.SetAuthorization(true);
  ASSERT_TRUE(http.Get(reply));
  EXPECT_EQ(Got("Authorization"), "Basic YWRtaW46");
}

TEST_F(HTTPClient, PostSendsTheBody) {
  THTTP http;
  http.SetURL(Url("/post?a=b"));
  std::string reply;
  ASSERT_TRUE(http.Post(reply, "<root/>"));
  EXPECT_EQ(reply, "got <root/>");
  EXPECT_EQ(Got("Target"), "/post?a=b");
}

TEST_F(HTTPClient, ReceiveTimeoutEndsASilentAnswer) {
  THTTP http;
  http.SetTimeoutReceive(300);
  http.SetURL(Url("/hold"));
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.Get(reply));
  // The upper bound is far below the 20 seconds the server would hold the answer. The lower one
  // shows that the client really waited, with 50 ms of slack under the 300 set.
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_GE(ElapsedMs(start), 250);
}

TEST_F(HTTPClient, AbortFromAnotherThreadEndsAHeldRequest) {
  THTTP http;
  // Long enough that the timeout cannot be what ends the request within the 2 seconds allowed
  // below.
  http.SetTimeoutReceive(20000);
  http.SetURL(Url("/hold"));
  auto request = std::async(std::launch::async, [&] {
    std::string reply;
    bool ok = http.Get(reply);
    return std::make_pair(ok, reply);
  });
  // Abort must meet a request already in the server's hands, not one that has yet to start.
  ASSERT_TRUE(WaitUntil([this] { return Held(); }));
  auto start = std::chrono::steady_clock::now();
  http.Abort(true, true);  // returns once the request has left
  EXPECT_LT(ElapsedMs(start), 2000);
  auto [ok, reply] = request.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, "");

  // Until EndAbort every request stops at once; afterwards they work again.
  http.SetURL(Url("/ok"));
  std::string again;
  EXPECT_FALSE(http.Get(again));
  http.EndAbort();
  EXPECT_TRUE(http.Get(again));
  EXPECT_EQ(again, "hello");
}

// A URL without a port goes to 80: a server on port 80 of a loopback address of the
// test's own (root only, as ports below 1024 need privileges).
TEST(HTTPDefaultPort, NoPortConnectsToPort80) {
  const std::string host = OwnLoopback(151);
  TLoopbackServer server(host);
  server.Get("/p", [](const TSimHttpRequest&, TSimHttpResponse& res) {
    res.ContentType = "text/plain";
    res.Body = "80";
  });
  if (!server.TryStart(80)) GTEST_SKIP() << "port 80 needs privileges";
  THTTP http;
  ASSERT_TRUE(http.SetURL("http://" + host + "/p"));
  // The record keeps 0 and GetURL shows no port, so 80 is filled in only for the connection
  // itself.
  EXPECT_EQ(http.GetURLRecord().Port, 0);
  EXPECT_EQ(http.GetURL(), "http://" + host + "/p");
  std::string reply;
  EXPECT_TRUE(http.Get(reply));
  EXPECT_EQ(reply, "80");
}

}  // namespace
