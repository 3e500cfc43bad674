// The request handler as a function of request records: local files, built-in
// scripts and XML endpoints without a module, proxy mode against a stand-in module web
// server, and the XML endpoints against a simulated module.
#include "web/uWebHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "tests/core/CoreSimModule.h"
#include "tests/sim/uSimTestSupport.h"
#include "uWebTestSupport.h"
#include "web/ResourceJS.h"
#include "web/uHTTP.h"

using namespace tarvo::web;

namespace {

// A context as the controller fills it, with every callback recorded.
class WebHandler : public ::testing::Test {
 protected:
  // Every test starts from the same small web folder and a core with no module connected, which is
  // why the XML documents answer 400 in this fixture. The proxy fixture calls this method first
  // and then adds its module server.
  void SetUp() override {
    Context.Core = &Core;
    Context.WebFolder = Web.Root;
    Context.Caption = "Tarvo FX test";
    Context.HTTP = &HTTP;
    Context.OnWantReload = [this] { Record(Reloads); };
    Context.OnNavigate = [this](const std::string& url) { Record(Navigations, url); };
    Context.FirstBindingPort = [] { return 8123; };
    Context.OnQuery = [this](const std::string& path) { Record(Queries, path); };
    Context.OnDataIn = [this](const std::string& text) { Record(DataIn, text); };
    Context.OnDataOut = [this](const std::string& text) { Record(DataOut, text); };
    Web.Write("index.html", "<html>index</html>");
    Web.Write("sub/page.htm", "page");
    // The extension is in capitals on purpose: the table expects text/xml for it, so the choice of
    // content type must not depend on case.
    Web.Write("style.XSL", "<xsl/>");
    Web.Write("other.js", "var other;");
    // The file really exists, outside the web root. A 400 for /../secret.txt therefore shows that
    // the path was refused, not that there was nothing to find.
    Web.Write("secret.txt", "secret", /*outside=*/true);
  }
  // The lock is needed because the proxy tests call the handler from std::async threads, so
  // callbacks can arrive on several threads while the test thread reads the lists.
  template <class T>
  void Record(std::vector<T>& list, const T& value) {
    std::lock_guard<std::mutex> l(FMutex);
    list.push_back(value);
  }
  void Record(int& count) {
    std::lock_guard<std::mutex> l(FMutex);
    ++count;
  }
  // For a string this non-template overload is preferred to the template. The explicit
  // <std::string> then selects the template; a plain Record(list, value) here would call itself
  // without end.
  void Record(std::vector<std::string>& list, const std::string& value) { Record<std::string>(list, value); }

  TWebResponse Handle(const TWebRequest& r) { return HandleWebRequest(Context, r); }

  tarvo::core::TTarvoFX Core;
  TTempWebFolder Web;
  THTTP HTTP;
  TWebContext Context;
  // Guards the lists filled by the callbacks, and in the derived proxy fixture also the module's
  // records and its two flags. It is not recursive, so a helper that locks it must not be called
  // with it held.
  std::mutex FMutex;
  int Reloads = 0;
  std::vector<std::string> Navigations, Queries, DataIn, DataOut;
};

// Each row is one request with the whole expected answer. The rows run in order on one context,
// and only ExternalJS changes between them.
TEST_F(WebHandler, LocalRequestsTable) {
  struct Row {
    const char* method;
    const char* path;
    const char* query;
    const char* body;
    bool externalJS;
    int status;
    std::string contentType;
    std::string content;  // "*": the built-in script of the path
  };
  const Row rows[] = {
      {"GET", "/", "", "", false, 200, "text/html", "<html>index</html>"},
      {"GET", "/index.html", "a=1", "", false, 200, "text/html", "<html>index</html>"},
      {"POST", "/sub/page.htm", "", "x", false, 200, "text/html", "page"},
      {"GET", "/style.XSL", "", "", false, 200, "text/xml", "<xsl/>"},
      {"GET", "/main.js", "", "", false, 200, ScriptContentType, "*"},
      {"GET", "/settings.js", "", "", false, 200, ScriptContentType, "*"},
      {"GET", "/settings.js", "", "", true, 400, "", ""},  // the folder has none
      {"GET", "/other.js", "", "", false, 200, "application/x-javascript", "var other;"},
      {"GET", "/missing.js", "", "", false, 400, "", ""},
      {"GET", "/missing.html", "", "", false, 400, "", ""},
      {"GET", "/sub/", "", "", false, 400, "", ""},
      {"GET", "/../secret.txt", "", "", false, 400, "", ""},
      {"GET", "/%2e%2e/secret.txt", "", "", false, 400, "", ""},
      {"GET", "/fresh.xml", "", "", false, 400, "", ""},  // no module: no data
      {"GET", "/is.xml", "", "", false, 400, "", ""},
      {"GET", "/settings.xml", "", "", false, 400, "", ""},
      {"GET", "/set.xml", "type=x", "", false, 200, XmlContentType,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><result status=\"0\" outcome=\"invalid\" /></root>"},
      {"POST", "/save.xml", "", "<root/>", false, 200, XmlContentType,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><root><result status=\"1\"/></root>"},
      {"POST", "/save.xml", "", "<root><set box=\"99\"/></root>", false, 200, XmlContentType,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><root><result status=\"0\"/></root>"},
      {"POST", "/save.xml", "", "<root><set", false, 400, "text/xml", "<Failure>Malformed settings document: "},
      {"POST", "/save.xml", "", "", false, 400, "text/xml", "<Failure>Malformed settings document: "},
      {"PUT", "/index.html", "", "", false, 405, "", ""},
      {"DELETE", "/save.xml", "", "", false, 405, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + (r.externalJS ? " external" : ""));
    // Set for every row, so that the one external row does not leak into the rows after it.
    Context.ExternalJS = r.externalJS;
    TWebResponse res = Handle(Req(r.method, r.path, r.query, r.body));
    EXPECT_EQ(res.Status, r.status);
    EXPECT_EQ(res.ContentType, r.contentType);
    if (r.content == "*") {
      EXPECT_EQ(res.Body, GetBuiltInScript(r.path));
      // The comparison alone would also hold if the script lookup and the answer were both empty,
      // so the body must have content as well.
      EXPECT_FALSE(res.Body.empty());
    } else if (r.content.rfind("<Failure>", 0) == 0) {
      // A parser message of unspecified wording stands between the fixed start and the closing
      // tag, so only the two ends are compared. rfind with position 0 is a prefix test, and 10 is
      // the length of </Failure>.
      EXPECT_EQ(res.Body.rfind(r.content, 0), 0u) << res.Body;
      EXPECT_EQ(res.Body.substr(res.Body.size() - 10), "</Failure>");
    } else {
      EXPECT_EQ(res.Body, r.content);
    }
  }
  // The save rows cover an empty document, an unknown box and malformed input. None of them
  // changes anything that calls for a reload.
  EXPECT_EQ(Reloads, 0);
}

// Documents of the units beside the web layer: GET only, and ours also in proxy mode.
TEST_F(WebHandler, DocumentProvidersAnswerTheirPaths) {
  int calls = 0;
  // The provider counts its calls and echoes the query, which shows both that it ran and that the
  // request reached it with its query intact.
  Context.Documents["/history.json"] = [&calls](const TWebRequest& r) {
    ++calls;
    TWebResponse response;
    response.ContentType = "application/json";
    response.Body = "{\"query\":\"" + r.Query + "\"}";
    return response;
  };
  TWebResponse r = Handle(Req("GET", "/history.json", "points=5"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_EQ(r.Body, "{\"query\":\"points=5\"}");
  EXPECT_EQ(Handle(Req("POST", "/history.json", "", "x")).Status, 405);
  Context.ProxyMode = true;
  EXPECT_EQ(Handle(Req("GET", "/history.json")).Status, 200);
  Context.ProxyMode = false;
  // The plain GET and the GET in proxy mode make two. The POST was answered 405 without running
  // the provider, otherwise this would be three.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Handle(Req("GET", "/history.csv")).Status, 400) << "an unknown document is still a missing file";
}

TEST_F(WebHandler, ExternalScriptComesFromTheFolder) {
  // The same path has a built-in script, so the body tells which source won. The content type is
  // the one for files of the folder, not ScriptContentType.
  Web.Write("main.js", "var mine;");
  Context.ExternalJS = true;
  TWebResponse res = Handle(Req("GET", "/main.js"));
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "var mine;");
  EXPECT_EQ(res.ContentType, "application/x-javascript");
}

TEST_F(WebHandler, CommunicationLogFeed) {
  Handle(Req("GET", "/index.html"));
  Handle(Req("GET", "/set.xml", "type=x&id=3"));
  Handle(Req("GET", "/style.XSL"));
  Handle(Req("GET", "/a%20b.html"));
  Handle(Req("GET", "/../x"));  // refused before it is a document
  // Paths are logged decoded, so /a%20b.html appears as "/a b.html". It is logged although no such
  // file exists, whereas the refused path leaves no entry.
  EXPECT_EQ(Queries, (std::vector<std::string>{"/index.html", "/set.xml", "/style.XSL", "/a b.html"}));
  ASSERT_EQ(DataIn.size(), 1u);
  // The parameters are logged one per line in order of name, so type=x&id=3 comes out with id
  // first.
  EXPECT_EQ(DataIn[0], "id=3\ntype=x");
  // Five requests give two entries: the XML answer and the stylesheet are logged, while the HTML
  // page and the two failed requests are not.
  ASSERT_EQ(DataOut.size(), 2u);
  // The logged text is laid out for reading, with a line break after each tag. The body actually
  // sent has none, as the table of local requests shows.
  EXPECT_EQ(DataOut[0],
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<root>\n<result status=\"0\" outcome=\"invalid\" />\n</root>\n");
  EXPECT_EQ(DataOut[1], "<xsl/>\n");
}

// Proxy mode against a stand-in for the module's own web server.
class WebProxy : public WebHandler {
 protected:
  void SetUp() override {
    WebHandler::SetUp();
    // The three lists grow together under one lock, so the same index in each belongs to the same
    // request. Each handler records before it answers, so a test that has its answer can already
    // read the entry.
    auto record = [this](const TSimHttpRequest& req) {
      std::lock_guard<std::mutex> l(FMutex);
      Targets.push_back(req.Method + " " + req.Target);
      Authorizations.push_back(req.Header("Authorization"));
      Bodies.push_back(req.Body);
    };
    // The handler keeps its own copy of record, because the local variable ends with SetUp while
    // the server goes on calling the handler.
    Module.Get("*", [this, record](const TSimHttpRequest& req, TSimHttpResponse& res) {
      record(req);
      // By now record has given the mutex back. Were it still held, the lock taken in this branch
      // would block its own thread.
      if (req.Path == "/hold") {
        // A module that takes the request and does not answer.
        std::unique_lock<std::mutex> l(FMutex);
        FHeld = true;
        FChanged.notify_all();
        // Waiting gives up the mutex, so other requests can still be recorded meanwhile. The ten
        // seconds bound the wait if nobody calls Release.
        FChanged.wait_for(l, std::chrono::seconds(10), [this] { return FRelease; });
      } else if (req.Path == "/iss.xml" || req.Path == "/is.xml") {
        res.ContentType = "text/xml";
        // The module says lang="e" here; the table of forwards expects the browser to get
        // lang="c", so the handler must rewrite this attribute on the way.
        res.Body = "<?xml version=\"1.0\"?><root><heartbeat lang=\"e\" mode=\"4\"/></root>";
      } else if (req.Path == "/gone.html") {
        res.Status = 404;
      } else if (req.Path == "/locked.html") {
        res.Status = 401;
      } else {
        res.ContentType = "text/html";
        res.Body = "module " + req.Path;
      }
    });
    Module.Post("*", [record](const TSimHttpRequest& req, TSimHttpResponse& res) {
      record(req);
      res.ContentType = "text/xml";
      // Two equal results show that only the first is rewritten: the browser gets 4 and 2 for
      // these 2 and 2.
      res.Body = "<root><result status=\"2\"/><result status=\"2\"/></root>";
    });
    Module.Start();
    Context.ProxyMode = true;
    Context.ProxyHost = "127.0.0.1";
    // The port is read after Start, and it is the one the handler forwards to.
    Context.ProxyPort = static_cast<std::uint32_t>(Module.Port);
    HTTP.SetTimeoutConnection(2000);
    // This limit is the yardstick for the test that breaks off forwards: ending within a second
    // proves that the forward did not just run into its time-out.
    HTTP.SetTimeoutReceive(2000);
  }
  // The module's threads record into the lists below; they end before the lists do.
  void TearDown() override {
    // Release comes before Stop, so that a handler still waiting in /hold returns at once instead
    // of after up to ten seconds.
    Release();
    Module.Stop();
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(FMutex);
      // Nothing sets the flag back, so after Release every later /hold request of the same test is
      // answered without waiting.
      FRelease = true;
    }
    FChanged.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(FMutex);
    // The predicate makes the order irrelevant: if the request was held before this call, the wait
    // returns at once. False means nothing arrived within five seconds.
    return FChanged.wait_for(l, std::chrono::seconds(5), [this] { return FHeld; });
  }
  bool Queried(const std::string& path) {
    std::lock_guard<std::mutex> l(FMutex);
    return std::find(Queries.begin(), Queries.end(), path) != Queries.end();
  }
  // A forward held at the module, and one for /index.html waiting for the lock.
  void HeldAndWaiting(std::future<TWebResponse>& held, std::future<TWebResponse>& waiting) {
    // std::launch::async gives the request a thread of its own. A deferred call would not start
    // before get(), and WaitHeld would run out of time.
    held = std::async(std::launch::async, [this] { return Handle(Req("GET", "/hold")); });
    ASSERT_TRUE(WaitHeld());
    waiting = std::async(std::launch::async, [this] { return Handle(Req("GET", "/index.html")); });
    // The query callback is the sign that the second request is inside the handler. It may start
    // only after the first is held at the module, otherwise it could be the one that gets the
    // lock.
    ASSERT_TRUE(WaitUntil([this] { return Queried("/index.html"); }));
  }
  std::string LastTarget() {
    std::lock_guard<std::mutex> l(FMutex);
    // An empty string means that no request has reached the module, which is what the tests for
    // refused hosts and paths check.
    return Targets.empty() ? std::string() : Targets.back();
  }
  std::string LastAuthorization() {
    std::lock_guard<std::mutex> l(FMutex);
    return Authorizations.empty() ? std::string() : Authorizations.back();
  }

  TLoopbackServer Module;
  std::vector<std::string> Targets, Authorizations, Bodies;
  // One condition variable serves both FHeld and FRelease, and their waiters sit on different
  // threads. Hence notify_all: waking a single waiter could pick the one whose flag has not
  // changed.
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FRelease = false;
};

TEST_F(WebProxy, ForwardsTable) {
  struct Row {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* target;  // what the module got
    std::string content;
    const char* contentType;
    // The value of the failure counter after the row, not the failures of the row alone. The two
    // /gone.html rows therefore expect 1 and 2, and the successful /a.xsl after them expects 0
    // again.
    int failures;
  };
  // The order of the rows matters because the counter carries over. A 404 from the module reaches
  // the browser as 200 with an empty body. For /main.js and /a.xsl the content type follows the
  // path, as the module itself says text/html for both.
  const Row rows[] = {
      {"GET", "/", "", 200, "GET /", "module /", "text/html", 0},
      {"GET", "/index.html", "a=1&b=%20", 200, "GET /index.html?a=1&b=%20", "module /index.html", "text/html", 0},
      {"GET", "/main.js", "", 200, "GET /main.js", "module /main.js", "application/x-javascript", 0},
      {"GET", "/iss.xml", "", 200, "GET /iss.xml",
       "<?xml version=\"1.0\"?><root><heartbeat lang=\"c\" mode=\"4\"/></root>", "text/xml", 0},
      {"GET", "/is.xml", "", 200, "GET /is.xml",
       "<?xml version=\"1.0\"?><root><heartbeat lang=\"c\" mode=\"4\"/></root>", "text/xml", 0},
      {"GET", "/gone.html", "", 200, "GET /gone.html", "", "text/html", 1},
      {"GET", "/gone.html", "", 200, "GET /gone.html", "", "text/html", 2},
      {"GET", "/a.xsl", "", 200, "GET /a.xsl", "module /a.xsl", "text/xml", 0},
      {"POST", "/save.xml", "", 200, "POST /save.xml",
       "<root><result status=\"4\"/><result status=\"2\"/></root>", "text/xml", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    TWebResponse res = Handle(Req(r.method, r.path, r.query, "<root/>"));
    EXPECT_EQ(res.Status, r.status);
    EXPECT_EQ(LastTarget(), r.target);
    EXPECT_EQ(res.Body, r.content);
    EXPECT_EQ(res.ContentType, r.contentType);
    EXPECT_EQ(Context.ProxyFailures.load(), r.failures);
  }
  EXPECT_EQ(Reloads, 1);  // the module's status 2 for box 1
  std::lock_guard<std::mutex> l(FMutex);
  // The POST is the last row, so the last recorded body is the one the browser posted, passed on
  // unchanged.
  EXPECT_EQ(Bodies.back(), "<root/>");
}

TEST_F(WebProxy, SettingsPageThenIndexReloadsTheLocalStartPage) {
  Handle(Req("GET", "/index.html", "x=1"));
  // Opening the index page alone does not navigate; only a visit to the settings page beforehand
  // makes it do so.
  EXPECT_TRUE(Navigations.empty());
  Handle(Req("GET", "/settings.html"));
  EXPECT_TRUE(Context.SettingsPageSeen.load());
  TWebResponse res = Handle(Req("GET", "/index.html", "x=1"));
  EXPECT_EQ(res.Body, "module /index.html");
  EXPECT_EQ(LastTarget(), "GET /index.html");  // forwarded without its query
  EXPECT_EQ(Navigations, (std::vector<std::string>{"http://localhost:8123/index.html?r=2"}));
  // The mark works once: the index page clears it, so the next request adds no navigation and
  // keeps its query when forwarded.
  EXPECT_FALSE(Context.SettingsPageSeen.load());
  Handle(Req("GET", "/index.html", "x=1"));
  EXPECT_EQ(Navigations.size(), 1u);
  EXPECT_EQ(LastTarget(), "GET /index.html?x=1");
}

TEST_F(WebProxy, BrowserCredentialsArePassedThrough) {
  TWebRequest r = Req("GET", "/index.html");
  r.HasBasicAuth = true;
  r.Username = "admin";
  r.Password = "x";
  Handle(r);
  // Basic authorization is the user name, a colon and the password in base64, here for admin:x.
  EXPECT_EQ(LastAuthorization(), "Basic YWRtaW46eA==");
  Handle(Req("GET", "/index.html"));
  EXPECT_EQ(LastAuthorization(), "Basic Og==");  // none sent: empty ones
}

// Under a realm of the module's own, so the browser does not take it for ours, and
// with a word on where the program takes the module's credentials from.
TEST_F(WebProxy, ModuleAskingForCredentialsIsRelayedAsNoFailure) {
  // Starting from 1 lets the last check show that a 401 sets the counter back to 0, rather than
  // just leaving it alone.
  Context.ProxyFailures = 1;
  TWebResponse res = Handle(Req("GET", "/locked.html"));
  EXPECT_EQ(res.Status, 401);
  // The realm is the caption of the context, "Tarvo FX test", followed by the word module.
  EXPECT_EQ(res.Realm, "Tarvo FX test module");
  EXPECT_NE(res.Body.find("TARVOFX_MODULE_PASSWORD"), std::string::npos) << res.Body;
  EXPECT_EQ(Context.ProxyFailures.load(), 0);
}

TEST_F(WebProxy, ModuleCredentialsOfTheSettingsGoInsteadOfTheBrowsers) {
  // The flag decides, not the content of the two fields: the empty password below is still sent,
  // as admin followed by a bare colon.
  Context.ModuleCredentialsSet = true;
  Context.ModuleUser = "admin";
  Context.ModulePassword = "";
  TWebRequest r = Req("GET", "/index.html");
  r.HasBasicAuth = true;
  r.Username = "someone";
  r.Password = "else";
  EXPECT_EQ(Handle(r).Body, "module /index.html");
  EXPECT_EQ(LastAuthorization(), "Basic YWRtaW46");
  Handle(Req("GET", "/index.html"));
  EXPECT_EQ(LastAuthorization(), "Basic YWRtaW46");
}

TEST_F(WebProxy, ModuleGoneCountsFailures) {
  // TearDown stops the server a second time, so Stop has to bear repeated calls.
  Module.Stop();
  for (int i = 1; i <= 3; ++i) {
    TWebResponse res = Handle(Req("GET", "/fresh.xml"));
    // An unreachable module shows as an empty body under status 200. Only the counter tells the
    // failure, one step per request.
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, "");
    EXPECT_EQ(Context.ProxyFailures.load(), i);
  }
}

TEST_F(WebProxy, OnlyAPlainModuleHostIsForwardedTo) {
  // Each entry would change the meaning of a URL built from it, or leave it without a host: a
  // path, a user part, a port, nothing, and a space.
  for (const char* host : {"127.0.0.1/evil", "evil@127.0.0.1", "127.0.0.1:1", "", "a b"}) {
    SCOPED_TRACE(host);
    Context.ProxyHost = host;
    TWebResponse res = Handle(Req("GET", "/index.html"));
    EXPECT_EQ(res.Body, "");
  }
  EXPECT_EQ(LastTarget(), "");
  // One failure for each of the five hosts, although no connection was tried.
  EXPECT_EQ(Context.ProxyFailures.load(), 5);
}

TEST_F(WebProxy, BadPathsAreNotForwarded) {
  // The check has to see through encoding, since /a%2f.. decodes to /a/.., and it also covers
  // backslashes and a double slash at the start. The answer is 400, unlike the empty 200 of a
  // failed forward.
  for (const char* path : {"/../x", "/a%2f..", "/a\\b", "//evil.example/x/../y"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Handle(Req("GET", path)).Status, 400);
  }
  EXPECT_EQ(LastTarget(), "");
}

// A forward that gets the lock only after proxy mode ended does not go to the module.
TEST_F(WebProxy, ForwardWaitingWhenProxyModeEndsGivesUp) {
  std::future<TWebResponse> held, waiting;
  HeldAndWaiting(held, waiting);
  // The flag is cleared directly, not through LeaveProxyMode, so the held forward is not broken
  // off. It ends normally after Release, and the waiting one finds the mode off once it gets the
  // lock.
  Context.ProxyMode = false;
  Release();
  held.get();
  TWebResponse res = waiting.get();
  EXPECT_NE(res.Body, "module /index.html");
  EXPECT_EQ(LastTarget(), "GET /hold");
}

// Leaving proxy mode, or ending the forwards for a server restart, breaks off the
// forward at the module and makes the waiting one give up, at once; the next forward
// works as before.
TEST_F(WebProxy, EndingForwardsBreaksTheOneUnderWay) {
  struct Row {
    const char* name;
    // Both ways to end forwards share this signature. They differ in the mode they leave behind:
    // LeaveProxyMode switches it off, EndForwards keeps it on.
    void (*end)(TWebContext&);
    bool proxyAfter;
  };
  const Row rows[] = {{"leave proxy mode", LeaveProxyMode, false}, {"end the forwards", EndForwards, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Context.ProxyMode = true;
    {
      std::lock_guard<std::mutex> l(FMutex);
      // Without this reset the second round would take the marks of the first for its own, and
      // HeldAndWaiting would return before its requests are in place.
      FHeld = false;
      Queries.clear();
    }
    std::future<TWebResponse> held, waiting;
    HeldAndWaiting(held, waiting);
    const auto start = std::chrono::steady_clock::now();
    // Release is not called in this test, so the module stays silent and only this call can end
    // the held forward before the time-out.
    r.end(Context);
    const long long ms = ElapsedMs(start);
    // Readiness is asserted before get(), which would otherwise wait without limit. If an
    // assertion fails, the destructors of the futures still wait for their threads.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    ASSERT_EQ(held.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    std::printf("%s: %lld ms with a forward held at the module\n", r.name, ms);
    EXPECT_LT(ms, 1000);  // the client's receive time-out is 2000 ms
    EXPECT_EQ(held.get().Body, "");
    // The two ends differ: the forward under way returns an empty body like any failed one, while
    // the one that never started answers 503.
    EXPECT_EQ(waiting.get().Status, 503);
    EXPECT_EQ(LastTarget(), "GET /hold");
    EXPECT_EQ(Context.ProxyMode.load(), r.proxyAfter);
    // LeaveProxyMode left the mode off. The request that follows proves that breaking off is no
    // lasting state and that the client can be used again.
    Context.ProxyMode = true;
    EXPECT_EQ(Handle(Req("GET", "/index.html")).Body, "module /index.html");
  }
}

// The XML endpoints against a simulated Ethernet module with its setup menu.
class WebHandlerModule : public ::testing::Test {
 protected:
  // One simulated module and one core serve the whole suite, so whatever a test saves or switches
  // is still there for the tests after it.
  static void SetUpTestSuite() {
    TSimModelConfig config = SimModel("ETH", 4, 3);
    config.UserName = "Hall";
    Sim = new TCoreSimModule(config, OwnLoopback(162), /*setupMenu=*/true);
    Core = new tarvo::core::TTarvoFX();
    Core->WorkThread()->SetEthernetWaitMs(60);
    Core->Controler()->SetEthernetWaitMs(60);
    tarvo::core::TTarvoManager& m = *Core->TarvoManager();
    m.Tarvo->SetTimeout(500);
    m.SetConnectionString(Sim->ConnectionString());
    m.BeginWrite();
    m.Tarvo->SetAddress(0x31);
    // ReadInfo is skipped if Connect fails, and EndWrite runs in either case. The outcome is kept
    // for SetUp, which fails each test when there is no connection.
    Connected = m.Connect() && m.Tarvo->ReadInfo();
    m.EndWrite();
  }
  static void TearDownTestSuite() {
    // The core goes first because it is still polling the simulated module.
    delete Core;
    delete Sim;
  }
  void SetUp() override {
    ASSERT_TRUE(Connected);
    Context.Core = Core;
    Context.OnWantReload = [this] { ++Reloads; };
    // Each test waits for valid documents, since the core is shared and the first poll cycle may
    // not have finished yet.
    ASSERT_TRUE(WaitValid());
  }
  static bool WaitValid() {
    // The documents follow the data manager once the poll cycle has published them.
    return WaitUntil([] { return Core->Documents().Current()->Status.Ok; }, 20000);
  }

  static TCoreSimModule* Sim;
  static tarvo::core::TTarvoFX* Core;
  static bool Connected;
  TWebContext Context;
  std::atomic<int> Reloads{0};
};
TCoreSimModule* WebHandlerModule::Sim = nullptr;
tarvo::core::TTarvoFX* WebHandlerModule::Core = nullptr;
bool WebHandlerModule::Connected = false;

TEST_F(WebHandlerModule, DocumentsAreServedAsUtf8Xml) {
  for (const char* doc : {"/is.xml", "/iss.xml", "/fresh.xml", "/settings.xml"}) {
    SCOPED_TRACE(doc);
    TWebResponse res = HandleWebRequest(Context, Req("GET", doc));
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.ContentType, "text/xml; charset=utf-8");
    EXPECT_EQ(res.Body.rfind("<?xml", 0), 0u);
  }
  // "Hall" is the user name given to the simulated module, so the value has come all the way from
  // the module into the document.
  EXPECT_NE(HandleWebRequest(Context, Req("GET", "/fresh.xml")).Body.find("location=\"Hall\""), std::string::npos);
}

TEST_F(WebHandlerModule, SetCommandSwitchesAnOutput) {
  TWebResponse res = HandleWebRequest(Context, Req("GET", "/set.xml", "type=s&id=2"));
  EXPECT_EQ(res.Status, 200);
  EXPECT_NE(res.Body.find("status=\"1\""), std::string::npos) << res.Body;
  // The id counts from 1 and the snapshot from 0, so id=2 is output 1 here. The state is read from
  // the simulated module itself, not from the core's documents.
  EXPECT_TRUE(Sim->Module.Snapshot().Outputs.at(1));
  res = HandleWebRequest(Context, Req("GET", "/set.xml", "type=r&id=2"));
  EXPECT_NE(res.Body.find("status=\"1\""), std::string::npos) << res.Body;
  EXPECT_FALSE(Sim->Module.Snapshot().Outputs.at(1));
}

TEST_F(WebHandlerModule, SaveStatusNumbersTable) {
  // str1 repeats the name the suite starts with, so the test that looks for location="Hall" holds
  // whether it runs before or after this one.
  const std::string general = "<set box=\"8\" str1=\"Hall\" str2=\"c\" str3=\"C\"/>";
  const std::string ethernet =
      "<set box=\"1\" ip1=\"10.0.0.5\" ip2=\"255.255.255.0\" ip3=\"0.0.0.0\" ip4=\"10.0.0.1\" ip5=\"0.0.0.0\" "
      "num1=\"80\" num2=\"10001\" num3=\"0\" num4=\"0\" num5=\"502\"/>";
  struct Row {
    const char* name;
    std::string body;
    const char* status;
    // The total so far, as the counter is not reset between rows. The unknown box expects 1
    // because of the Ethernet row before it, not because it asks for a reload itself.
    int reloads;
  };
  const Row rows[] = {
      {"general settings", "<root>" + general + "</root>", "2", 0},
      {"nothing to do", "<root/>", "1", 0},
      {"Ethernet and general", "<root>" + ethernet + general + "</root>", "4", 1},
      {"unknown box", "<root><set box=\"7\"/></root>", "0", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row may have changed settings, so the next save starts only when the documents
    // are valid again.
    ASSERT_TRUE(WaitValid());
    TWebResponse res = HandleWebRequest(Context, Req("POST", "/save.xml", "", r.body));
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body,
              std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><root><result status=\"") + r.status +
                  "\"/></root>");
    EXPECT_EQ(Reloads.load(), r.reloads);
  }
}

// A page reads the settings right after its save: the save answers once the poll thread
// has read them back, so the documents never answer 400 in between.
TEST_F(WebHandlerModule, SaveAnswersAfterTheSettingsAreReadBack) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitValid());
    // A new name for every round: with a fixed one, a stale document from the round before would
    // pass as read back.
    const std::string name = "Vstup " + std::to_string(i);
    TWebResponse res = HandleWebRequest(
        Context, Req("POST", "/save.xml", "", "<root><set box=\"10\" num1=\"2\" str1=\"" + name + "\"/></root>"));
    EXPECT_NE(res.Body.find("status=\"1\""), std::string::npos) << res.Body;
    // There must be no WaitValid between the save and these requests, because a gap with status
    // 400 is just what the test looks for.
    for (const char* doc : {"/settings.xml", "/iss.xml", "/fresh.xml"}) {
      TWebResponse after = HandleWebRequest(Context, Req("GET", doc));
      EXPECT_EQ(after.Status, 200) << doc;
      if (std::string(doc) == "/settings.xml") {
        EXPECT_NE(after.Body.find("name=\"" + name + "\""), std::string::npos) << after.Body;
      }
    }
  }
}

}  // namespace
