// Request handling of the local web server, in local mode and in proxy mode.
#include "web/uWebHandler.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <pugixml.hpp>

#include "core/uCore_TarvoFX.h"
#include "web/ResourceJS.h"
#include "web/http/uHttpRanges.h"
#include "web/uHTTP.h"
#include "web/uMimeTable.h"
#include "web/uQueryParams.h"
#include "web/uWebMetrics.h"
#include "web/uWebSecurity.h"

namespace tarvo::web {

namespace {

using TLock = TMultiReadExclusiveWriteSynchronizerExtended;

constexpr const char* kSaveReplyHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><root><result status=\"";
constexpr const char* kSaveReplyTail = "\"/></root>";

template <class F>
bool TwoTries(F operation) {
  return operation() || operation();
}

void Notify(const std::function<void(const std::string&)>& callback, const std::string& text) {
  if (callback) callback(text);
}

TWebResponse Status(int status) {
  TWebResponse r;
  r.Status = status;
  return r;
}

// A save leaves the module's settings to be read back by the poll thread, and until it
// has, the documents answer 400. Answering the save after that read lets a page read
// the new settings at once instead of meeting the gap. The cycle under way may have
// passed its configuration step already, so two more cycles; bounded, and given up
// when the link goes or the poll thread stops.
void WaitForReadBack(tarvo::core::TTarvoFX& core) {
  tarvo::core::TWorkThread* poll = core.WorkThread();
  if (poll == nullptr) return;
  const std::uint64_t start = poll->CycleCount();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two cycles at least; and a read that failed (a module slow to answer) is waited
  // out too, as long as the bound allows.
  auto readBack = [&] {
    return poll->CycleCount() > start + 1 &&
           core.Documents().Current()->Get(tarvo::core::TXMLDocumentKind::Settings).Ok;
  };
  while (!poll->Terminated() && core.TarvoManager()->IsConnected() && std::chrono::steady_clock::now() < end) {
    if (readBack()) return;
    poll->WaitForCycle(poll->CycleCount(), 100);
  }
}

// What a document that is only read answers to anything but GET.
TWebResponse GetOnly() {
  TWebResponse r = Status(405);
  r.Headers.emplace_back("Allow", "GET");
  return r;
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// What a person reads when the module refuses the credentials it got.
std::string ModuleCredentialsText(const TWebContext& context) {
  const char language = context.Core != nullptr ? context.Core->DataManager()->Language.load() : 'c';
  return language == 'e'
             ? "The module asks for the credentials of its own web pages. Give them to the program: the setting "
               "ModuleWebUser in config.xml, and the password in the variable TARVOFX_MODULE_PASSWORD or in the file "
               "named by ModuleWebPasswordFile.\n"
             : "Modul žádá přihlašovací údaje svých webových stránek. Zadejte je programu: nastavení ModuleWebUser v "
               "config.xml a heslo v proměnné TARVOFX_MODULE_PASSWORD nebo v souboru, který určuje "
               "ModuleWebPasswordFile.\n";
}

// The module's own web server, with the module's credentials from the settings (else
// the browser's), under the lock.
// generation: ProxyGeneration when the request arrived.
TWebResponse Forward(TWebContext& context, const TWebRequest& request, const std::string& document,
                     std::uint32_t generation) {
  TWriteGuard<TLock> lock(context.Lock);
  // Proxy mode ended, or the server is going, while this one waited: the page that
  // asked is gone, and the module may be what kept it waiting.
  if (!context.ProxyMode || context.ProxyGeneration.load() != generation) return Status(503);
  TWebResponse response;
  std::string reply;
  bool ok = false;
  // Only ever the module's host from the connection string.
  if (context.HTTP != nullptr && IsPlainHostName(context.ProxyHost)) {
    THTTP& http = *context.HTTP;
    http.SetAuthorization(true);
    http.SetUsername(context.ModuleCredentialsSet ? context.ModuleUser : request.Username);
    http.SetPassword(context.ModuleCredentialsSet ? context.ModulePassword : request.Password);
    // The path as the browser sent it, behind the module's host: the host part can
    // never come from the request.
    std::string url = "http://" + context.ProxyHost + ":" + std::to_string(context.ProxyPort) + request.Path;
    if (document == "/settings.html") context.SettingsPageSeen = true;
    if (document == "/index.html" && context.SettingsPageSeen) {
      context.SettingsPageSeen = false;
      int port = context.FirstBindingPort ? context.FirstBindingPort() : 0;
      if (context.OnNavigate) context.OnNavigate("http://localhost:" + std::to_string(port) + "/index.html?r=2");
    } else if (!request.Query.empty()) {
      url += "?" + request.Query;
    }
    http.SetURL(url);
    ok = request.Method == "POST" ? http.Post(reply, request.Body) : http.Get(reply);
    if (!ok && http.LastStatusCode() == 401) {
      // The module wants credentials: let the browser ask for them, under a realm of
      // the module's own. The module answered, so this is no failed forward.
      context.ProxyFailures = 0;
      response.Status = 401;
      response.Realm = ModuleRealm(context);
      response.ContentType = "text/plain; charset=utf-8";
      response.Body = ModuleCredentialsText(context);
      return response;
    }
  }
  if (ok) {
    context.ProxyFailures = 0;
  } else {
    ++context.ProxyFailures;
    reply.clear();
  }
  std::size_t at;
  if (document == "/save.xml" && (at = reply.find("status=\"2\"")) != std::string::npos) {
    if (context.OnWantReload) context.OnWantReload();
    reply[at + 8] = '4';
  } else if ((document == "/is.xml" || document == "/iss.xml") && (at = reply.find(" lang=\"")) != std::string::npos &&
             at + 7 < reply.size()) {
    reply[at + 7] = context.Core != nullptr ? context.Core->DataManager()->Language.load() : reply[at + 7];
  }
  response.Body = std::move(reply);
  response.ContentType = ContentTypeFor(document);
  return response;
}

// The documents: the set the poll thread rendered last, without the request lock.
TWebResponse ServeDocument(TWebContext& context, tarvo::core::TXMLDocumentKind kind) {
  TWebResponse response;
  std::shared_ptr<const tarvo::core::TXMLDocumentSet> set;
  if (context.Core != nullptr) set = context.Core->Documents().Current();
  const tarvo::core::TXMLDocument* d = set ? &set->Get(kind) : nullptr;
  if (d != nullptr && d->Ok) {
    response.ContentType = XmlContentType;
    response.Body = d->Text;
  } else {
    response.Status = 400;
  }
  Notify(context.OnDataIn, std::string());
  Notify(context.OnDataOut, d != nullptr ? d->Log : std::string());
  return response;
}

// The commands: one at a time under the request lock, behind the module's traffic.
TWebResponse ServeXml(TWebContext& context, const TWebRequest& request, const std::string& document) {
  tarvo::core::TXMLDocumentKind kind;
  if (tarvo::core::XmlDocumentOfPath(document, kind)) return ServeDocument(context, kind);
  TWriteGuard<TLock> lock(context.Lock);
  std::string reply;
  std::string requestText;
  bool box8 = false;
  bool box1 = false;
  bool ok = context.Core != nullptr &&
            ProcessXmlRequest(*context.Core, document, request.Query, request.Body, reply, box8, box1, requestText);
  TWebResponse response;
  if (ok) {
    response.ContentType = XmlContentType;
    response.Body = reply;
    if (box1 && context.OnWantReload) context.OnWantReload();
  } else {
    response.Status = 400;
  }
  Notify(context.OnDataIn, requestText);
  Notify(context.OnDataOut, LogText(reply));
  return response;
}

// One byte range of a file gives 206, an unsatisfiable one 416; anything else the file.
void ApplyRange(const std::string& rangeHeader, TWebResponse& response) {
  response.Headers.emplace_back("Accept-Ranges", "bytes");
  if (rangeHeader.empty()) return;
  TByteRange range;
  const std::uint64_t size = response.Body.size();
  switch (EvaluateRange(rangeHeader, size, range)) {
    case TRangeVerdict::Whole:
      return;
    case TRangeVerdict::Partial:
      response.Status = 206;
      response.Body = response.Body.substr(range.First, range.Last - range.First + 1);
      response.Headers.emplace_back("Content-Range", ContentRangeValue(range, size));
      return;
    case TRangeVerdict::Unsatisfiable:
      response.Status = 416;
      response.Body.clear();
      response.Headers.emplace_back("Content-Range", UnsatisfiedRangeValue(size));
      return;
  }
}

TWebResponse ServeFile(TWebContext& context, const TWebRequest& request, const std::string& document) {
  TWriteGuard<TLock> lock(context.Lock);
  std::string path;
  TWebResponse response;
  if (ResolveWebFile(context.WebFolder, document, path) != TFileLookup::Found || !ReadFile(path, response.Body))
    return Status(400);
  response.ContentType = ContentTypeFor(path);
  if (response.ContentType == "text/xml") Notify(context.OnDataOut, LogText(response.Body));
  ApplyRange(request.Range, response);
  return response;
}

TWebResponse ServeScript(const std::string& document) {
  TWebResponse response;
  response.ContentType = ScriptContentType;
  response.Body = std::string(GetBuiltInScript(document));
  return response;
}

// A document of the providers when it names one: its answer, or 405 for another method.
bool ServeOurDocument(const std::map<std::string, TWebContext::TDocumentProvider>& providers, const char* method,
                      const std::string& document, const TWebRequest& request, TWebResponse& response) {
  auto provider = providers.find(document);
  if (provider == providers.end() || !provider->second) return false;
  if (request.Method != method) {
    response = Status(405);
    response.Headers.emplace_back("Allow", method);
  } else {
    response = provider->second(request);
  }
  return true;
}

}  // namespace

std::string ModuleRealm(const TWebContext& context) {
  return (context.Caption.empty() ? std::string("Tarvo FX") : context.Caption) + " module";
}

bool IsXmlEndpoint(std::string_view document) {
  return document == "/is.xml" || document == "/iss.xml" || document == "/fresh.xml" ||
         document == "/settings.xml" || document == "/set.xml" || document == "/save.xml";
}

bool ProcessXmlRequest(tarvo::core::TTarvoFX& core, const std::string& document, const std::string& query,
                       const std::string& body, std::string& reply, bool& box8Changed, bool& box1Changed,
                       std::string& requestText) {
  reply.clear();
  requestText.clear();
  box8Changed = false;
  box1Changed = false;
  tarvo::core::TXMLDocumentKind kind;
  if (tarvo::core::XmlDocumentOfPath(document, kind)) {
    const tarvo::core::TXMLDocument& d = core.Documents().Current()->Get(kind);
    if (d.Ok) reply = d.Text;
    return d.Ok;
  }
  if (document == "/set.xml") {
    tarvo::core::TXMLCommandParams params = ParseQuery(query);
    requestText = ParamsText(params);
    core.ExecuteCommand(params, reply, "web");
    return true;  // a failed command answers with its status="0" document
  }
  if (document == "/save.xml") {
    pugi::xml_document xml;
    pugi::xml_parse_result parsed = xml.load_buffer(body.data(), body.size());
    if (!parsed) throw TMalformedRequest(std::string("Malformed settings document: ") + parsed.description());
    std::ostringstream text;
    xml.save(text, "", pugi::format_raw);
    requestText = text.str();
    pugi::xml_node root = xml.document_element();
    bool ok = TwoTries([&] { return core.Controler()->ExecuteXml(root); });
    int status = 0;
    if (ok) {
      box1Changed = requestText.find("box=\"1\"") != std::string::npos;
      box8Changed = !box1Changed && requestText.find("box=\"8\"") != std::string::npos;
      status = 3 * box1Changed + box8Changed + 1;
      // an Ethernet save restarts the module: nothing to read back soon
      if (!box1Changed && root.first_child()) WaitForReadBack(core);
    }
    reply = kSaveReplyHead + std::to_string(status) + kSaveReplyTail;
    return true;
  }
  return false;
}

std::string LogText(const std::string& xml) { return tarvo::core::XmlLogText(xml); }

THandlerLine HandlerLineOf(const TWebContext& context, const TWebRequest& request) {
  if (request.Method != "GET" && request.Method != "POST") return THandlerLine::Quick;
  std::string document;
  if (!CheckRequestPath(request.Path, document)) return THandlerLine::Quick;
  if (document == "/metrics" || document == "/link.json") return THandlerLine::Quick;
  if (context.Documents.count(document) != 0 || context.PostDocuments.count(document) != 0)
    return THandlerLine::Provided;
  if (context.ProxyMode) return THandlerLine::Locked;
  tarvo::core::TXMLDocumentKind kind;
  if (tarvo::core::XmlDocumentOfPath(document, kind)) return THandlerLine::Quick;
  if (!context.ExternalJS && IsBuiltInScript(document)) return THandlerLine::Quick;
  return THandlerLine::Locked;
}

TWebResponse HandleWebRequest(TWebContext& context, const TWebRequest& request) {
  if (request.Method != "GET" && request.Method != "POST") {
    TWebResponse r = Status(405);
    r.Headers.emplace_back("Allow", "GET, POST");
    return r;
  }
  const std::uint32_t generation = request.ProxyGeneration.value_or(context.ProxyGeneration.load());
  std::string document;
  if (!CheckRequestPath(request.Path, document)) return Status(400);
  Notify(context.OnQuery, document);
  if (context.OnRequest) context.OnRequest(request.Method, document);
  try {
    if (document == "/metrics" || document == "/link.json") {
      if (request.Method != "GET") return GetOnly();
      TWebResponse r;
      const bool metrics = document == "/metrics";
      r.ContentType = metrics ? MetricsContentType : "application/json; charset=utf-8";
      r.Body = metrics ? RenderMetrics(context) : RenderLinkView(context);
      r.Headers.emplace_back("Cache-Control", "no-store");
      return r;
    }
    TWebResponse ours;
    if (ServeOurDocument(context.Documents, "GET", document, request, ours) ||
        ServeOurDocument(context.PostDocuments, "POST", document, request, ours))
      return ours;
    if (context.ProxyMode) return Forward(context, request, document, generation);
    if (IsXmlEndpoint(document)) return ServeXml(context, request, document);
    if (!context.ExternalJS && IsBuiltInScript(document)) return ServeScript(document);
    return ServeFile(context, request, document);
  } catch (const std::exception& e) {
    TWebResponse r = Status(dynamic_cast<const TMalformedRequest*>(&e) != nullptr ? 400 : 500);
    r.ContentType = "text/xml";
    r.Body = "<Failure>" + tarvo::core::XmlEscape(e.what()) + "</Failure>";
    return r;
  }
}

void EndForwards(TWebContext& context) {
  ++context.ProxyGeneration;
  // The abort stays on until no forward of before holds the lock, so one that got the
  // lock but has not yet sent stops at once too.
  if (context.HTTP != nullptr) context.HTTP->Abort(true, false);
  TWriteGuard<TLock> lock(context.Lock);
  if (context.HTTP != nullptr) context.HTTP->EndAbort();
}

void LeaveProxyMode(TWebContext& context) {
  if (context.ProxyMode.exchange(false)) EndForwards(context);
}

}  // namespace tarvo::web
