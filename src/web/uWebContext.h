#pragma once
// What the local request handler shares with the program around it: the window's
// request lock, the proxy-mode state the main controller keeps, the core whose
// documents it serves, and the few things the handler asks the controller to do.
// The main controller (src/app) owns one and fills it before the server starts; the
// request handler and the server (src/web) only use it. Tests fill one by hand.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"
#include "web/uWebMetrics.h"
#include "web/uWebRequest.h"

namespace tarvo::core {
class TTarvoFX;
}

namespace tarvo::web {

class THTTP;
class TPushStream;

// Thread rules: ProxyHost, ProxyPort and the module's credentials are written only on
// the controller's thread, under Lock taken for writing; they are read under Lock, or on
// the controller's thread without it. Every use of HTTP happens under Lock taken for
// writing (the handler around each forward). The atomics may be read anywhere. The
// pointers and callbacks are set once before the server starts and never change
// while it runs; the callbacks are called on server threads and must be thread-safe
// (the controller queues them to its own thread).
class TWebContext {
 public:
  TMultiReadExclusiveWriteSynchronizerExtended Lock{"TfMain"};

  tarvo::core::TTarvoFX* Core = nullptr;  // documents and commands
  std::string WebFolder;                  // absolute path of the static pages (no trailing '/')
  std::string Caption;                    // window caption; the realm of a relayed 401

  // Proxy mode: every request is forwarded to the module's own web server.
  std::atomic<bool> ProxyMode{false};
  std::string ProxyHost;                  // the connection string's host (under Lock)
  std::uint32_t ProxyPort = 0;            // the module's internal web port (under Lock)
  std::atomic<int> ProxyFailures{0};      // consecutive failed forwards
  // Counts the ends of forwarding (proxy mode left, the server stopped or restarted):
  // a forward that arrived before the last end gives up once it gets the lock.
  std::atomic<std::uint32_t> ProxyGeneration{0};
  std::atomic<bool> SettingsPageSeen{false};
  THTTP* HTTP = nullptr;                  // the forwarding client, owned by the controller
  // The module's own web credentials from the settings (under Lock, like ProxyHost):
  // when set they go to the module instead of what the browser sent, which with
  // credentials of our own are ours and never leave this server.
  bool ModuleCredentialsSet = false;
  std::string ModuleUser;
  std::string ModulePassword;

  // "External JS" down: the five script names are served from WebFolder.
  std::atomic<bool> ExternalJS{false};

  // The push stream of /events (may be null: no stream).
  TPushStream* Events = nullptr;

  // Further documents of ours, served by the units beside the web layer (the history,
  // the Modbus map, the MQTT bridge's state): the document's path ("/history.json") to
  // the function that answers it. GET only, under the same security rules as the XML
  // documents, also in proxy mode, without the request lock: a provider answers from
  // what it holds itself and never waits for the module.
  using TDocumentProvider = std::function<TWebResponse(const TWebRequest& request)>;
  std::map<std::string, TDocumentProvider> Documents;
  // The same for documents computed from a posted body (the restore plan of a settings
  // backup): POST only. They change nothing; commands to the module go through /save.xml.
  std::map<std::string, TDocumentProvider> PostDocuments;

  // Responses by status: the server counts every response it sends (GET /metrics).
  THttpResponseCounter Responses;
  // Further figures of other units for GET /metrics (see uWebMetrics.h).
  TMetricsRegistry Metrics;

  // The handler asks the window to reconnect and reload in 15 s (tWantReload).
  std::function<void()> OnWantReload;
  // The handler asks the embedded browser to open a URL (proxy: back to the local index).
  std::function<void(const std::string& url)> OnNavigate;
  // The port the program's own window reaches the server on (IWebServer::LocalPort),
  // 0 without one.
  std::function<int()> FirstBindingPort;

  // The communication log feed: request paths, the last command, the last answer.
  std::function<void(const std::string& path)> OnQuery;
  // The same with the request's method ("GET", "POST"), for logs that show it.
  std::function<void(const std::string& method, const std::string& path)> OnRequest;
  std::function<void(const std::string& text)> OnDataIn;
  std::function<void(const std::string& text)> OnDataOut;
};

}  // namespace tarvo::web
