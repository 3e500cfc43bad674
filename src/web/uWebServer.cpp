// The local web server's set-up: which bindings, with which certificate and
// credentials; the serving itself is the HTTP engine's (web/http/uHttpService.h).
#include "web/uWebServer.h"

#include "web/uWebServerTexts.h"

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

// Turns the listen options into a running HTTP engine and back. Activation checks the address and
// credentials, gets a certificate for a network address, opens the main binding and perhaps a
// plain loopback one, and starts the engine last. A step that fails records what it met in
// FLastFailure, from which the text is made later in either language, and leaves FService null,
// which is what counts as inactive. FBindings outlives a stop, so the next activation asks for the
// same ports until ClearBindings empties it.
constexpr const char* kLog = "Web";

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
    // text starts zeroed, so an entry of another family, such as a link-layer one, is still empty
    // here and is dropped.
    if (text[0] != '\0' && std::strchr(text, '%') == nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string MachineName() {
  // gethostname may leave a cut-off name without its end; the last byte, kept out of the length
  // passed, stays zero and ends it.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

TWebServer::TWebServer(TWebContext& context, TWebServerOptions options)
    : FContext(context), FOptions(std::move(options)) {}

TWebServer::~TWebServer() { Deactivate(); }

void TWebServer::SetOptions(TWebServerOptions options) { FOptions = std::move(options); }

std::string TWebServer::LastErrorText(char language) const {
  switch (FLastFailure.Kind) {
    case TFailure::None:
      return {};
    case TFailure::Refused:
      return ListenRefusalText(FLastFailure.Address, WithEnvironmentPassword(FOptions.Credentials), language);
    case TFailure::Bind:
      return BindErrorText(FLastFailure.Address, FLastFailure.Port, FLastFailure.Errno, language);
    case TFailure::Certificate:
      return CertificateFailedText(FLastFailure.Detail, language);
  }
  return FLastError;
}

// Switching on an active server succeeds and changes nothing: new options need a switch off and
// on.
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
  FLastFailure = {};
  FFingerprint.clear();
  const TWebCredentials credentials = WithEnvironmentPassword(FOptions.Credentials);
  const std::string& address = FOptions.Policy.ListenAddress;
  if (!ListenAllowed(address, credentials, FLastError, FOptions.ListenAsLan)) {
    FLastFailure.Kind = TFailure::Refused;
    FLastFailure.Address = address;
    return false;
  }
  const bool network = IsNetworkAddress(address, FOptions.ListenAsLan);

  THttpBinding main;
  main.Address = address;
  // With default port 0 the system picks one, say 41233; FBindings keeps it and a later activation
  // asks for 41233 again.
  main.Port = FBindings.empty() ? FDefaultPort : FBindings.front();
  main.Tls = network;
  main.CheckCredentials = credentials.IsSet();
  main.Policy = FOptions.Policy;
  // Added to the binding's copy of the policy, so the addresses do not pile up in FOptions from
  // one activation to the next.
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
      FLastFailure.Kind = TFailure::Certificate;
      FLastFailure.Detail = error;
      FLastError = CertificateFailedText(error, 'e');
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
  // Copied before main is moved into Bind; the failure text still needs it.
  const int mainPort = main.Port;
  // error is captured by reference: the lambda reads what the Bind just before it left there. The
  // fingerprint is cleared too, as UsesTls judges by it alone.
  auto bindFailed = [&](const std::string& where, int port) {
    FLastFailure.Kind = TFailure::Bind;
    FLastFailure.Address = where;
    FLastFailure.Port = port;
    FLastFailure.Errno = error;
    FLastError = BindErrorText(where, port, error, 'e');
    FFingerprint.clear();
    LogWarning(kLog, FLastError);
    return false;
  };
  if (!engine->Bind(std::move(main), detail, error)) return bindFailed(address, mainPort);
  std::vector<int> bindings = {engine->Port(0)};
  if (FOptions.OwnLoopbackBinding && (network || credentials.IsSet())) {
    THttpBinding own;
    own.Address = "127.0.0.1";
    own.Port = FBindings.size() > 1 ? FBindings[1] : 0;
    own.Policy.ListenAddress = own.Address;
    // The second port of the last run may be taken by now; port 0 then lets the system find a free
    // one, so only a failure of both ends the activation.
    if (!engine->Bind(std::move(own), detail, error) &&
        !engine->Bind(THttpBinding{"127.0.0.1", 0, false, false, {}}, detail, error))
      return bindFailed("127.0.0.1", 0);
    bindings.push_back(engine->Port(1));
  }
  // Serving starts only once the bindings are open; until here a return drops the engine, and
  // FBindings keeps the earlier ports.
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
