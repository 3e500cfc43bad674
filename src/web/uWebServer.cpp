// The local web server's set-up: which bindings, with which certificate and
// credentials; the serving itself is the HTTP engine's (web/http/uHttpService.h).
#include "web/uWebServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/uLog.h"
#include "web/http/uHttpService.h"

namespace tarvo::web {

namespace {

constexpr const char* kLog = "Web";

std::string BindError(const std::string& address, int port, int error, const std::string& detail) {
  std::string where = address + ":" + std::to_string(port);
  switch (error) {
    case EACCES:
      return "Could not open the web server on " + where +
             ": ports below 1024 need privileges on Linux. Choose a web port of 1024 or above (8080 is the usual "
             "one).";
    case EADDRINUSE:
      return "Could not open the web server on " + where +
             ": another program uses the port. Choose another web port or end that program.";
    case EADDRNOTAVAIL:
      return "Could not open the web server on " + where +
             ": the address is not one of this computer's. Listen on 127.0.0.1 or on an address of this computer.";
    default:
      return "Could not open the web server on " + where + (detail.empty() ? "" : ": " + detail) +
             ". Check the listen address and the web port.";
  }
}

// On a wildcard address the server is reached under this machine's own addresses;
// they are ours as Host (a rebinding attack needs a name of the attacker's).
bool IsWildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    if (text[0] != '\0' && std::strchr(text, '%') == nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string MachineName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

TWebServer::TWebServer(TWebContext& context, TWebServerOptions options)
    : FContext(context), FOptions(std::move(options)) {}

TWebServer::~TWebServer() { Deactivate(); }

void TWebServer::SetOptions(TWebServerOptions options) { FOptions = std::move(options); }

bool TWebServer::SetActive(bool active) {
  if (!active) {
    Deactivate();
    return true;
  }
  if (FService) return true;
  return Activate();
}

std::size_t TWebServer::ConnectionCount() const { return FService ? FService->ConnectionCount() : 0; }

bool TWebServer::Activate() {
  FLastError.clear();
  FFingerprint.clear();
  const TWebCredentials credentials = WithEnvironmentPassword(FOptions.Credentials);
  const std::string& address = FOptions.Policy.ListenAddress;
  if (!ListenAllowed(address, credentials, FLastError, FOptions.ListenAsLan)) return false;
  const bool network = IsNetworkAddress(address, FOptions.ListenAsLan);

  THttpBinding main;
  main.Address = address;
  main.Port = FBindings.empty() ? FDefaultPort : FBindings.front();
  main.Tls = network;
  main.CheckCredentials = credentials.IsSet();
  main.Policy = FOptions.Policy;
  if (IsWildcard(address))
    for (std::string& own : InterfaceAddresses()) main.Policy.HostNames.push_back(std::move(own));

  THttpServiceOptions service;
  service.Limits = FOptions.Limits;
  service.IoThreads = FOptions.IoThreads;
  service.Credentials = credentials;
  service.Throttle = FOptions.Throttle;
  service.Clock = FOptions.Clock;
  if (network) {
    // What the server answers to: a kept certificate must name the first group.
    std::vector<std::string> required;
    if (!IsWildcard(address)) required.push_back(address);
    for (const std::string& name : FOptions.Policy.HostNames)
      if (!name.empty()) required.push_back(name);
    std::vector<std::string> extra = {MachineName(), "localhost", "127.0.0.1", "::1"};
    if (IsWildcard(address))
      for (std::string& own : InterfaceAddresses()) extra.push_back(std::move(own));
    TTlsIdentity identity;
    std::string error;
    if (!PrepareTlsIdentity(FOptions.Tls, required, extra, identity, error)) {
      FLastError = "The web server's certificate: " + error;
      LogWarning(kLog, FLastError);
      return false;
    }
    if (identity.Made) LogWarning(kLog, identity.Note);
    service.CertificatePem = std::move(identity.CertificatePem);
    service.KeyPem = std::move(identity.KeyPem);
    FFingerprint = identity.Fingerprint;
  }

  auto engine = std::make_unique<THttpService>(FContext, std::move(service));
  std::string detail;
  int error = 0;
  const int mainPort = main.Port;
  if (!engine->Bind(std::move(main), detail, error)) {
    FLastError = BindError(address, mainPort, error, detail);
    FFingerprint.clear();
    LogWarning(kLog, FLastError);
    return false;
  }
  std::vector<int> bindings = {engine->Port(0)};
  if (FOptions.OwnLoopbackBinding && (network || credentials.IsSet())) {
    THttpBinding own;
    own.Address = "127.0.0.1";
    own.Port = FBindings.size() > 1 ? FBindings[1] : 0;
    own.Policy.ListenAddress = own.Address;
    if (!engine->Bind(std::move(own), detail, error) && !engine->Bind(THttpBinding{"127.0.0.1", 0, false, false, {}},
                                                                       detail, error)) {
      FLastError = BindError("127.0.0.1", 0, error, detail);
      FFingerprint.clear();
      return false;
    }
    bindings.push_back(engine->Port(1));
  }
  engine->Start();
  FBindings = bindings;
  FService = std::move(engine);
  return true;
}

void TWebServer::Deactivate() {
  if (!FService) return;
  FService->Stop();
  FService.reset();
  FFingerprint.clear();
}

}  // namespace tarvo::web
