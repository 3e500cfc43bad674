// The socket server: activation and bindings, every refusal of the safety checks as
// the wire shows it, the program's own requests passing, and the push stream with its
// subscriber limit while pages still load.
#include "web/uWebServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "core/uCore_TarvoFX.h"
#include "uWebTestSupport.h"
#include "web/uPushStream.h"

using namespace tarvo::web;
using namespace std::chrono_literals;

namespace {

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Web.Write("index.html", "<html>index</html>");
    Context.Core = &Core;
    Context.WebFolder = Web.Root;
    Context.Events = &Events;
    Server = std::make_unique<TWebServer>(Context);
    Server->SetDefaultPort(0);
  }
  void TearDown() override { Server.reset(); }
  void Activate() {
    ASSERT_TRUE(Server->SetActive(true)) << Server->LastError();
    Port = Server->FirstBindingPort();
    ASSERT_GT(Port, 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", Port);
    c.set_read_timeout(5, 0);
    return c;
  }
  std::string Raw(const std::string& head, const std::string& body = "") {
    return RawExchange(Port, head + "\r\n\r\n" + body);
  }

  tarvo::core::TTarvoFX Core;
  TTempWebFolder Web;
  TPushStream Events;
  TWebContext Context;
  std::unique_ptr<TWebServer> Server;
  int Port = 0;
};

TEST_F(WebServer, ActivationBindingsAndReactivation) {
  EXPECT_FALSE(Server->GetActive());
  EXPECT_EQ(Server->FirstBindingPort(), 0);
  Activate();
  EXPECT_TRUE(Server->GetActive());
  EXPECT_EQ(Server->BindingCount(), 1);
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<html>index</html>");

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
  TLoopbackServer other;
  other.Start();
  Server->SetDefaultPort(other.Port);
  EXPECT_FALSE(Server->SetActive(true));
  EXPECT_FALSE(Server->GetActive());
  EXPECT_NE(Server->LastError().find("another program uses the port"), std::string::npos) << Server->LastError();
}

TEST_F(WebServer, OpenAddressWithoutCredentialsIsRefusedBeforeBinding) {
  TWebServerOptions options;
  options.Policy.ListenAddress = "0.0.0.0";
  Server->SetOptions(options);
  EXPECT_FALSE(Server->SetActive(true));
  EXPECT_FALSE(Server->GetActive());
  EXPECT_NE(Server->LastError().find("TARVOFX_WEB_PASSWORD"), std::string::npos);
}

TEST_F(WebServer, RefusalsOnTheWireTable) {
  Activate();
  std::string host = "Host: 127.0.0.1:" + std::to_string(Port);
  std::string own = "Origin: http://127.0.0.1:" + std::to_string(Port);
  std::string manyHeaders;
  for (int i = 0; i < 40; ++i) manyHeaders += "\r\nX-Pad-" + std::to_string(i) + ": " + std::string(500, 'a');
  std::string bigBody(64 * 1024 + 1, 'x');
  std::string limitBody = "<root/>" + std::string(64 * 1024 - 7, ' ');
  struct Row {
    const char* name;
    std::string head;
    std::string body;
    int status;
  };
  const Row rows[] = {
      {"own page", "GET /index.html HTTP/1.1\r\n" + host, "", 200},
      {"no Host", "GET /index.html HTTP/1.0", "", 400},
      {"foreign Host", "GET /index.html HTTP/1.1\r\nHost: evil.example:" + std::to_string(Port), "", 421},
      {"raw ..", "GET /../secret.txt HTTP/1.1\r\n" + host, "", 400},
      {"encoded ..", "GET /%2e%2E/secret.txt HTTP/1.1\r\n" + host, "", 400},
      {"encoded slash", "GET /a%2fb HTTP/1.1\r\n" + host, "", 400},
      {"encoded backslash", "GET /a%5Cb HTTP/1.1\r\n" + host, "", 400},
      {"backslash", "GET /a\\b HTTP/1.1\r\n" + host, "", 400},
      {"NUL", "GET /a%00.html HTTP/1.1\r\n" + host, "", 400},
      {"cross-site command", "GET /set.xml?type=R HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: cross-site", "", 403},
      {"same-site command", "GET /set.xml?type=R HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: same-site", "", 403},
      {"cross-site page", "GET /index.html HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: cross-site", "", 200},
      {"foreign Origin save",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\nOrigin: http://evil.example\r\nContent-Length: 7", "<root/>", 403},
      {"own Origin save", "POST /save.xml HTTP/1.1\r\n" + host + "\r\n" + own + "\r\nContent-Length: 7", "<root/>",
       200},
      {"own command", "GET /set.xml?type=x HTTP/1.1\r\n" + host + "\r\nSec-Fetch-Site: same-origin\r\n" + own, "",
       200},
      {"curl-like command", "GET /set.xml?type=x HTTP/1.1\r\n" + host, "", 200},
      {"body too large",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\nContent-Length: " + std::to_string(bigBody.size()), bigBody, 413},
      {"body at the limit",
       "POST /save.xml HTTP/1.1\r\n" + host + "\r\nContent-Length: " + std::to_string(limitBody.size()), limitBody,
       200},
      {"headers too large", "GET /index.html HTTP/1.1\r\n" + host + manyHeaders, "", 431},
      {"header line too long", "GET /index.html HTTP/1.1\r\n" + host + "\r\nX-Long: " + std::string(9000, 'b'), "",
       0},
      {"unknown method", "PUT /index.html HTTP/1.1\r\n" + host + "\r\nContent-Length: 0", "", 404},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string reply = Raw(r.head + "\r\nConnection: close", r.body);
    if (r.status == 0) {
      // The library drops a request with a header line over its limit without an answer.
      EXPECT_NE(RawStatus(reply), 200) << reply.substr(0, 200);
    } else {
      EXPECT_EQ(RawStatus(reply), r.status) << reply.substr(0, 200);
    }
  }
}

TEST_F(WebServer, CredentialsAreAskedForAndChecked) {
  TWebServerOptions options;
  options.Credentials = {"admin", HashPassword("pw"), ""};
  Server->SetOptions(options);
  Activate();
  auto client = Client();
  auto res = client.Get("/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Tarvo FX\"");
  client.set_basic_auth("admin", "wrong");
  EXPECT_EQ(client.Get("/index.html")->status, 401);
  client.set_basic_auth("admin", "pw");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get("/index.html")->status, 200);
}

TEST_F(WebServer, XmlDocumentsAreUtf8TextXml) {
  Activate();
  auto res = Client().Get("/set.xml?type=x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=utf-8");
}

// Reads an /events stream on its own thread over a plain socket and keeps what
// arrived; leaving shuts the socket, as a browser tab that closes.
class TEventsReader {
 public:
  explicit TEventsReader(int port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(FSocket, request.data(), request.size(), MSG_NOSIGNAL);
    FThread = std::thread([this] {
      char buffer[2048];
      for (;;) {
        ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard<std::mutex> l(FMutex);
        FText.append(buffer, static_cast<std::size_t>(n));
      }
      FDone = true;
    });
  }
  ~TEventsReader() {
    ::shutdown(FSocket, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    ::close(FSocket);
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(FMutex);
    return FText;
  }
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
  Events.PublishLink("online");
  std::vector<std::unique_ptr<TEventsReader>> readers;
  for (int i = 0; i < 16; ++i) readers.push_back(std::make_unique<TEventsReader>(Port));
  ASSERT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 16; }, 5000));
  // Every subscriber starts with the current link state.
  for (auto& r : readers) EXPECT_TRUE(WaitUntil([&] { return r->Text().find("\"online\"") != std::string::npos; }));

  // The seventeenth is told to come back later; documents still have threads.
  TEventsReader extra(Port);
  EXPECT_TRUE(WaitUntil([&] { return extra.Status() == 503; }));
  for (int i = 0; i < 20; ++i) {
    auto res = Client().Get("/index.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  Events.PublishIo(0, 3, true, 5);
  for (auto& r : readers)
    EXPECT_TRUE(WaitUntil([&] {
      return r->Text().find("event: io\ndata: {\"kind\":0,\"index\":3,\"state\":true,\"picture\":5}\n\n") !=
             std::string::npos;
    }));

  // Deactivating ends the streams promptly.
  auto start = std::chrono::steady_clock::now();
  Server->SetActive(false);
  EXPECT_LT(ElapsedMs(start), 5000);
  for (auto& r : readers) EXPECT_TRUE(WaitUntil([&] { return r->Done(); }));
}

TEST_F(WebServer, AClosedSubscriberFreesItsPlace) {
  Activate();
  {
    TEventsReader reader(Port);
    ASSERT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return Events.SubscriberCount() == 0; }, 5000));
}

}  // namespace
