// The module's web server on cpp-httplib: fixed pages, documents built from the
// simulated module's state, and the status numbers of a module's /save.xml.
#include "sim/uSimWebServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>

#include "sim/uSimModule.h"

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
         "</h1>" + body + "</body></html>";
}

std::string Status(const TSimModel& m) {
  std::string text = std::string(kDeclaration) + "<root>";
  for (int i = 0; i < m.InputCount(); ++i)
    text += "<din id=\"" + std::to_string(i + 1) + "\" val=\"" + (m.Inputs[i] ? "1" : "0") + "\" />";
  for (int i = 0; i < m.OutputCount(); ++i)
    text += "<dout id=\"" + std::to_string(i + 1) + "\" val=\"" + (m.Outputs[i] ? "1" : "0") + "\" />";
  return text + "<status units=\"C\" location=\"module\" /></root>";
}

}  // namespace

TSimWebServer::TSimWebServer(TSimModule& module, TSimWebOptions options)
    : FModule(module), FOptions(std::move(options)) {}

TSimWebServer::~TSimWebServer() { Stop(); }

std::string TSimWebServer::Heartbeat(char language, const std::string& device) {
  return std::string(kDeclaration) + "<root><heartbeat lang=\"" + language +
         "\" panels=\"1,10,11\" mobile=\"1\" mode=\"4\" device=\"" + device +
         "\" unit=\"C\" ver=\"33\" location=\"module\" level=\"2\" old=\"0\"/></root>";
}

std::string TSimWebServer::SaveReply(const std::string& body) {
  // A module answers 2 for its Ethernet settings (box 1), 1 for anything else.
  bool box1 = body.find("box=\"1\"") != std::string::npos;
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><root><result status=\"") + (box1 ? "2" : "1") +
         "\"/></root>";
}

bool TSimWebServer::Start(std::string& error) {
  FServer = std::make_unique<httplib::Server>();
  Install();
  int port = FOptions.Port > 0 ? (FServer->bind_to_port(FOptions.Host, FOptions.Port) ? FOptions.Port : -1)
                               : FServer->bind_to_any_port(FOptions.Host);
  if (port <= 0) {
    error = "web: cannot listen on " + FOptions.Host + ":" + std::to_string(FOptions.Port);
    FServer.reset();
    return false;
  }
  FPort = port;
  httplib::Server* server = FServer.get();
  FThread = std::thread([server] { server->listen_after_bind(); });
  // stop() does nothing before the listener runs.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server->is_running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TSimWebServer::Stop() {
  if (!FServer) return;
  FServer->stop();
  if (FThread.joinable()) FThread.join();
  FServer.reset();
}

std::string TSimWebServer::Describe() const { return "web=" + FOptions.Host + ":" + std::to_string(Port()); }

std::vector<std::string> TSimWebServer::Requests() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FRequests;
}

std::string TSimWebServer::LastAuthorization() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FLastAuthorization;
}

void TSimWebServer::Install() {
  httplib::Server& s = *FServer;
  s.set_tcp_nodelay(true);
  s.set_payload_max_length(64 * 1024);
  s.set_keep_alive_timeout(1);
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  std::string expected =
      FOptions.User.empty() ? std::string()
                            : httplib::make_basic_authentication_header(FOptions.User, FOptions.Password).second;
  s.set_pre_routing_handler([this, expected](const httplib::Request& req, httplib::Response& res) {
    std::string authorization = req.get_header_value("Authorization");
    {
      std::lock_guard<std::mutex> l(FMutex);
      FRequests.push_back(req.method + " " + req.target);
      FLastAuthorization = authorization;
    }
    if (expected.empty() || authorization == expected) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"Tarvo module\"");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto page = [](const std::string& title, const std::string& body) {
    return [title, body](const httplib::Request&, httplib::Response& res) {
      res.set_content(Page(title, body), "text/html; charset=utf-8");
    };
  };
  s.Get("/", page("Tarvo module", "<p><a href=\"/settings.html\">Settings</a></p>"));
  s.Get("/index.html", page("Tarvo module", "<p><a href=\"/settings.html\">Settings</a></p>"));
  s.Get("/settings.html", page("Tarvo module settings", "<p><a href=\"/index.html\">Back</a></p>"));
  s.Get("/fresh.xml", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Status(FModule.Snapshot()), "text/xml");
  });
  char language = FOptions.Language;
  auto heartbeat = [this, language](const httplib::Request&, httplib::Response& res) {
    res.set_content(Heartbeat(language, FModule.Snapshot().Config.Family), "text/xml");
  };
  s.Get("/is.xml", heartbeat);
  s.Get("/iss.xml", heartbeat);
  s.Post("/save.xml", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(SaveReply(req.body), "text/xml");
  });
}
