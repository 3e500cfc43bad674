#pragma once
// The local web server's request handler: the six XML endpoints of the core, the
// built-in scripts, the files of the web folder, and in proxy mode the forwarding of
// every request to the module's own web server. A function of a request record and
// the shared context, so it runs the same behind the socket server and in tests.
//
// Usage:
//   TWebResponse r = HandleWebRequest(context, request);   // on a server thread
//
// The caller has applied the checks of uWebSecurity.h (Host, origin, credentials);
// the handler refuses bad paths itself.

#include <stdexcept>
#include <string>
#include <string_view>

#include "web/uWebContext.h"
#include "web/uWebRequest.h"

namespace tarvo::core {
class TTarvoFX;
}

namespace tarvo::web {

// The content type of the XML documents and command results.
inline constexpr const char* XmlContentType = "text/xml; charset=utf-8";
// The content type of the built-in scripts.
inline constexpr const char* ScriptContentType = "application/x-javascript; charset=\"utf-8\"";

// A request the client got wrong (a malformed posted document): answered 400 with the
// <Failure> text, where other errors while handling answer 500.
class TMalformedRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// /is.xml, /iss.xml, /fresh.xml, /settings.xml, /set.xml, /save.xml.
bool IsXmlEndpoint(std::string_view document);

// The six XML endpoints. The four documents come from the set the poll thread rendered
// last (TTarvoFX::Documents), the commands run on the module. /save.xml answers status 0 (failed), 1 (done), 2 (done, box 8: the
// language may have changed) or 4 (done, box 1: the Ethernet settings changed) and
// still returns true; requestText is what the log shows as the request. A malformed
// /save.xml body throws TMalformedRequest with the parser's message. False for any
// other document, or when a document is not available.
bool ProcessXmlRequest(tarvo::core::TTarvoFX& core, const std::string& document, const std::string& query,
                       const std::string& body, std::string& reply, bool& box8Changed, bool& box1Changed,
                       std::string& requestText);

// An XML text as the communication log shows it: a line break after every ">".
std::string LogText(const std::string& xml);

// The realm of a module's own 401 relayed in proxy mode: the caption + " module", so the
// browser does not take it for ours.
std::string ModuleRealm(const TWebContext& context);

// Thread rules: any server thread; takes context.Lock for writing for the commands,
// the files and the forwards, not for the documents and the built-in scripts; calls
// the context's callbacks on the calling thread.
TWebResponse HandleWebRequest(TWebContext& context, const TWebRequest& request);

// Which line of handlers a request goes to, as the proxy mode and the "External JS"
// toggle stand now. Quick: answered from memory without waiting for anything (the
// built-in scripts, the documents the poll thread rendered, the figures, the requests
// refused at once). Locked: what takes the window's request lock (commands, files,
// proxy forwards), one after the other in order, so a command waiting for the module
// holds up only these. Provided: the documents of other units (history, bridge,
// backup, ...), which may take a while but never wait for the module.
enum class THandlerLine { Quick, Locked, Provided };
THandlerLine HandlerLineOf(const TWebContext& context, const TWebRequest& request);

// Ends the forwards to the module: the one under way is broken off (a failed forward),
// those waiting for the lock answer 503 when they get it, without going to the module.
// Returns once no forward holds the lock any more: before the server stops or restarts,
// it keeps that from waiting for a module that does not answer.
// Thread rules: the controller's thread; takes context.Lock for writing.
void EndForwards(TWebContext& context);
// Leaves proxy mode and ends the forwards. Nothing to do outside proxy mode.
void LeaveProxyMode(TWebContext& context);

}  // namespace tarvo::web
