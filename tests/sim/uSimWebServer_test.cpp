// The simulated module's proxy-mode side: a refused data port, the setup menu telling
// Mode and the Internal WEB port, and the module's own web server.
#include "sim/uSimWebServer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "sim/uSimServer.h"
#include "tests/support/uTestHttpClient.h"
#include "uSimTestSupport.h"

namespace {

TEST(SimWebServer, RefusedDataPortAndMenuWithTheWebPort) {
  const std::string host = OwnLoopback(171);
  TSimServer server(TSimModelConfig{}, SimProxyModuleOptions(host));
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  ASSERT_NE(server.Port(), 0);
  // ConnectTcp returns -1 for every kind of failure, so errno is what tells a refusal from the
  // others. Clearing it first keeps an older value from passing the check.
  errno = 0;
  EXPECT_EQ(ConnectTcp(host, server.Port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_NE(server.WebServer(), nullptr);
  TSimEthernetSettings settings = server.SetupMenu()->GetSettings();
  EXPECT_EQ(settings.Mode, 1);
  // The options ask for web port 0, so the menu has to carry the port the web server really bound,
  // not the configured number.
  EXPECT_EQ(settings.WebPort, server.WebServer()->Port());
  EXPECT_NE(server.Describe().find("(refused)"), std::string::npos);
  EXPECT_NE(server.Describe().find("web=" + host + ":"), std::string::npos);
  // The menu page a client reads shows both.
  std::string page = TSimSetupSession::Page(settings);
  EXPECT_NE(page.find(std::to_string(settings.WebPort)), std::string::npos);
}

TEST(SimWebServer, PagesDocumentsAndSaveTable) {
  const std::string host = OwnLoopback(172);
  TSimModelConfig config;
  config.InputCount = 2;
  config.OutputCount = 1;
  TSimServer server(config, SimProxyModuleOptions(host));
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  // Set before any page is fetched, so that the /fresh.xml row finds input 2 with val 1.
  server.Module().SetInput(2, true);  // numbers are 1-based
  TTestHttpClient client(host, server.WebServer()->Port());
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* contains;
  };
  // The first row must stay first: after the loop the front of the server's request log is
  // compared with "GET /". The other rows use the same client, one after another.
  const Row rows[] = {
      {"GET", "/", 200, "Tarvo module"},
      {"GET", "/index.html", 200, "/settings.html"},
      {"GET", "/settings.html", 200, "Tarvo module settings"},
      {"GET", "/fresh.xml", 200, "<din id=\"2\" val=\"1\" />"},
      {"GET", "/iss.xml", 200, "<heartbeat lang=\"e\" "},
      {"GET", "/is.xml", 200, "<heartbeat lang=\"e\" "},
      {"POST", "/save.xml", 200, "<result status=\"2\"/>"},  // body with box 1
      {"GET", "/missing.html", 404, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    // Only the POST row sends the body. Its box 1 is answered with status 2, whereas box 8 gives
    // status 1 in the direct SaveReply call below.
    auto res = std::string(r.method) == "POST"
                   ? client.Post(r.path, "<root><set box=\"1\" ip1=\"10.0.0.9\"/></root>", "text/xml")
                   : client.Get(r.path);
    // The result is empty only when no HTTP answer came. A 404 is an answer, so it passes here and
    // is judged by its status.
    ASSERT_TRUE(res) << client.LastError();
    EXPECT_EQ(res->Status, r.status);
    EXPECT_NE(res->Body.find(r.contains), std::string::npos) << res->Body;
  }
  // Called without a request, so this second outcome adds nothing to the request log checked next.
  EXPECT_NE(TSimWebServer::SaveReply("<root><set box=\"8\"/></root>").find("status=\"1\""), std::string::npos);
  EXPECT_EQ(server.WebServer()->Requests().front(), "GET /");
}

TEST(SimWebServer, OptionalBasicCredentials) {
  const std::string host = OwnLoopback(173);
  TSimServerOptions options = SimProxyModuleOptions(host);
  options.WebOptions.User = "admin";
  options.WebOptions.Password = "";
  // Shows up as lang="c" in /iss.xml; the servers of the previous test, with the language left at
  // its default, answer lang="e".
  options.WebOptions.Language = 'c';
  TSimServer server(TSimModelConfig{}, options);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  TTestHttpClient client(host, server.WebServer()->Port());
  // Sent without credentials first, to see the challenge. SetBasicAuth then stores the header in
  // the client, so the same request repeated carries it.
  auto res = client.Get("/iss.xml");
  ASSERT_TRUE(res) << client.LastError();
  EXPECT_EQ(res->Status, 401);
  EXPECT_EQ(res->Header("WWW-Authenticate"), "Basic realm=\"Tarvo module\"");
  client.SetBasicAuth("admin", "");
  res = client.Get("/iss.xml");
  ASSERT_TRUE(res) << client.LastError();
  EXPECT_EQ(res->Status, 200);
  EXPECT_NE(res->Body.find("lang=\"c\""), std::string::npos);
  // The server keeps the header value as it was received, scheme included, so a test can see
  // exactly what a client sent.
  EXPECT_EQ(server.WebServer()->LastAuthorization(), "Basic YWRtaW46");
}

}  // namespace
