// The module's web server: fixed pages, documents built from the simulated module's
// state, and the status numbers of a module's /save.xml, on the small HTTP server.
#include "sim/uSimWebServer.h"

#include "foundation/uBase64.h"
#include "sim/uSimModule.h"

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
         "</h1>" + body + "</body></html>";
}

// The ids count from 1 while the model counts from 0: Inputs[0] becomes din id 1.
std::string Status(const TSimModel& m) {
  std::string text = std::string(kDeclaration) + "<root>";
  for (int i = 0; i < m.InputCount(); ++i)
    text += "<din id=\"" + std::to_string(i + 1) + "\" val=\"" + (m.Inputs[i] ? "1" : "0") + "\" />";
  for (int i = 0; i < m.OutputCount(); ++i)
    text += "<dout id=\"" + std::to_string(i + 1) + "\" val=\"" + (m.Outputs[i] ? "1" : "0") + "\" />";
  return text + "<status units=\"C\" location=\"module\" /></root>";
}

}  // namespace

// The expected header is built once and later compared as a whole: user "a" with password "b"
// gives "Basic YTpi". It reads FOptions, not the moved-from parameter, and so relies on FOptions
// being declared before it.
TSimWebServer::TSimWebServer(TSimModule& module, TSimWebOptions options)
    : FModule(module),
      FOptions(std::move(options)),
      FExpectedAuthorization(FOptions.User.empty() ? std::string()
                                                   : "Basic " + Base64Encode(FOptions.User + ":" + FOptions.Password)),
      FServer([this](const TSimHttpRequest& request, TSimHttpResponse& response) { Handle(request, response); }) {}

// The mutex and the request list are declared after FServer and so are destroyed before it. The
// server has to be stopped here, while everything Handle uses still exists.
TSimWebServer::~TSimWebServer() { Stop(); }

// Only the language letter and the device name vary; the other attributes are fixed text.
std::string TSimWebServer::Heartbeat(char language, const std::string& device) {
  return std::string(kDeclaration) + "<root><heartbeat lang=\"" + language +
         "\" panels=\"1,10,11\" mobile=\"1\" mode=\"4\" device=\"" + device +
         "\" unit=\"C\" ver=\"33\" location=\"module\" level=\"2\" old=\"0\"/></root>";
}

// A plain text search, not XML parsing. The closing quote is part of the pattern, so box="10" does
// not count as box 1 and gets status 1.
std::string TSimWebServer::SaveReply(const std::string& body) {
  // A module answers 2 for its Ethernet settings (box 1), 1 for anything else.
  bool box1 = body.find("box=\"1\"") != std::string::npos;
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><root><result status=\"") + (box1 ? "2" : "1") +
         "\"/></root>";
}

bool TSimWebServer::Start(std::string& error) {
  std::string why;
  // On success the caller's error text is left as it was.
  if (FServer.Start(FOptions.Host, FOptions.Port, why)) return true;
  error = "web: " + why;
  return false;
}

void TSimWebServer::Stop() { FServer.Stop(); }

std::string TSimWebServer::Describe() const { return "web=" + FOptions.Host + ":" + std::to_string(Port()); }

// Returns a copy made under the lock, so the caller can read it while Handle goes on adding
// requests.
std::vector<std::string> TSimWebServer::Requests() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FRequests;
}

std::string TSimWebServer::LastAuthorization() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FLastAuthorization;
}

// Handles one request: records it, checks the credentials, then chooses the document by method and
// path. The lock covers only the recording, so building a reply does not hold up the accessors.
void TSimWebServer::Handle(const TSimHttpRequest& request, TSimHttpResponse& response) {
  const std::string authorization = request.Header("Authorization");
  {
    std::lock_guard<std::mutex> l(FMutex);
    // Recorded before the credentials are checked, so requests answered with 401 are listed too.
    FRequests.push_back(request.Method + " " + request.Target);
    FLastAuthorization = authorization;
  }
  if (!FExpectedAuthorization.empty() && authorization != FExpectedAuthorization) {
    response.Status = 401;
    response.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"Tarvo module\"");
    return;
  }
  const std::string& path = request.Path;
  const bool get = request.Method == "GET";
  // Sets the type and body only; the status stays as the server passed it in. The response is
  // captured by reference, so the lambda must not outlive this call.
  auto page = [&response](const std::string& title, const std::string& body) {
    response.ContentType = "text/html; charset=utf-8";
    response.Body = Page(title, body);
  };
  if (get && (path == "/" || path == "/index.html")) {
    page("Tarvo module", "<p><a href=\"/settings.html\">Settings</a></p>");
  } else if (get && path == "/settings.html") {
    page("Tarvo module settings", "<p><a href=\"/index.html\">Back</a></p>");
  } else if (get && path == "/fresh.xml") {
    response.ContentType = "text/xml";
    response.Body = Status(FModule.Snapshot());
  } else if (get && (path == "/is.xml" || path == "/iss.xml")) {
    response.ContentType = "text/xml";
    // Both heartbeat paths give the same document; the device name is the module's configured
    // family, read anew for each request.
    response.Body = Heartbeat(FOptions.Language, FModule.Snapshot().Config.Family);
  } else if (request.Method == "POST" && path == "/save.xml") {
    response.ContentType = "text/xml";
    response.Body = SaveReply(request.Body);
  } else {
    // A known path with another method ends here as well: POST /fresh.xml or GET /save.xml gives
    // 404.
    response.Status = 404;
    response.ContentType = "text/plain";
    response.Body = "Not found\n";
  }
}
