#pragma once
// The local web server's safety checks, each a function of what the request carries:
// request paths that could leave the web folder, Host headers that are not ours (DNS
// rebinding), commands without a sign that our own pages sent them, Basic credentials,
// and whether an address may be listened on at all. The server applies them before the
// request handler runs.
//
// Thread rules: every function is safe on any thread; none keeps state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::web {

// ---- Request paths -------------------------------------------------------------

// Decodes a request path (as sent, %-encoded, without the query) into the document.
// Refused (false): no leading "/", a ".." segment raw or %-encoded, an encoded "/" or
// "\" (%2f, %5c), a raw backslash, NUL or another control byte, a broken %-escape.
bool CheckRequestPath(std::string_view rawPath, std::string& document);

enum class TFileLookup { Found, Missing, Outside };
// The file of a checked document inside folder ("/" is "/index.html"). Symbolic links
// are followed; a file that resolves outside the folder is Outside, a missing one or
// one that is no regular file Missing.
TFileLookup ResolveWebFile(const std::string& folder, const std::string& document, std::string& filePath);

// ---- Host and origin -------------------------------------------------------------

// The names, the port and the scheme under which the server is ours.
struct TWebSecurityPolicy {
  std::string ListenAddress = "127.0.0.1";
  int Port = 0;                        // the port listened on
  std::vector<std::string> HostNames;  // names configured besides the loopback ones
  bool Tls = false;                    // served as https://
};

// 127.0.0.0/8, ::1 and "localhost" (any case, with or without a trailing dot).
bool IsLoopbackAddress(std::string_view address);

// Whether a listen address opens the server to the network (and so needs credentials
// and serves HTTPS only): any address but a loopback one, or any at all when asLan is
// set (tests give a loopback address the network's rules that way).
bool IsNetworkAddress(std::string_view address, bool asLan = false);

// The host part of a Host header or an origin's authority: "[::1]:80" -> "::1",
// "Name.:8080" -> "name" (lower case, no trailing dot). Empty when malformed.
std::string HostNameOf(std::string_view hostAndPort);

// Whether a Host header names us: a loopback name, the listen address or a configured
// name. An empty or malformed header is not ours.
bool HostAllowed(std::string_view hostHeader, const TWebSecurityPolicy& policy);

// A host name or IPv4 address with nothing that could change what a URL built from
// it points at: letters, digits, "." and "-" only, not empty.
bool IsPlainHostName(std::string_view host);

// The documents that change the module: /set.xml and /save.xml.
bool IsStateChanging(std::string_view document);

// The request header our own pages put on their fetches. A page of another site cannot
// send it without a CORS preflight, and the server answers none.
inline constexpr const char* OwnRequestHeader = "X-Tarvo-Request";

// Whether an origin ("https://host:port") is ours: our scheme, a host we allow, our port.
bool OriginIsOurs(std::string_view origin, const TWebSecurityPolicy& policy);

// Whether a command may run: it needs a positive sign that it comes from our own
// pages (an Origin of ours, Sec-Fetch-Site: same-origin, or the OwnRequestHeader), and
// no sign against (a foreign Origin, a Sec-Fetch-Site other than same-origin).
// Scripts and curl send the header (see the README).
bool CommandAllowed(std::string_view secFetchSite, std::string_view origin, std::string_view ownHeader,
                    const TWebSecurityPolicy& policy);

// ---- Credentials -----------------------------------------------------------------

// The environment variable that may hold the web password instead of config.xml.
inline constexpr const char* WebPasswordVariable = "TARVOFX_WEB_PASSWORD";
// The user name when only the variable gives a password.
inline constexpr const char* DefaultWebUser = "tarvofx";

// Who may use the server when it listens beyond the loopback interface. Password is
// the plain text from the environment and is never written anywhere.
struct TWebCredentials {
  std::string User;
  std::string PasswordHash;  // crypt(3) form: "$y$..." (yescrypt) or "$6$..." (SHA-512)
  std::string Password;      // from TARVOFX_WEB_PASSWORD
  bool IsSet() const { return !User.empty() && (!PasswordHash.empty() || !Password.empty()); }
};

// The credentials with the environment's password added when the variable is set (and
// the default user when none is configured).
TWebCredentials WithEnvironmentPassword(TWebCredentials credentials);

// A salted yescrypt hash of a password (SHA-512 crypt where yescrypt is missing);
// empty when the system could not make one.
std::string HashPassword(const std::string& password);
// Whether password matches a hash made by HashPassword (or any crypt(3) hash).
bool VerifyPassword(const std::string& password, const std::string& hash);
// Whether hash is a crypt(3) hash this system can check (a typo, a cut-off or a
// foreign format would lock everybody out); false with a person-readable reason.
bool PasswordHashUsable(const std::string& hash, std::string& reason);

// User and password of an "Authorization: Basic ..." value; false when it is not one.
bool ParseBasicAuthorization(std::string_view headerValue, std::string& user, std::string& password);

// Whether user and password are the configured ones (time not depending on where
// they differ).
bool CredentialsMatch(const TWebCredentials& credentials, const std::string& user, const std::string& password);

// Whether the server may start on address: a network address (IsNetworkAddress) only
// with credentials set, and never with a password hash it cannot check. False with a
// person-readable reason.
bool ListenAllowed(const std::string& address, const TWebCredentials& credentials, std::string& reason,
                   bool asLan = false);

// ---- One request -----------------------------------------------------------------

// What the checks need of a request, as it came in (empty: the header was absent). The
// sizes were checked while it was read (see uHttpRequestReader.h).
struct TRequestFacts {
  std::string_view Host;
  std::string_view Origin;
  std::string_view SecFetchSite;
  std::string_view OwnHeader;        // the value of OwnRequestHeader
  std::string_view Authorization;
  std::string_view RawPath;          // %-encoded, without the query
  // Set when the caller has checked Authorization against the credentials itself (the
  // server does, away from its I/O threads); unset, CheckRequest checks.
  std::optional<bool> AuthorizationMatched;
};

struct TSecurityVerdict {
  int Status = 0;               // 0: allowed; else the status to answer with
  std::string Reason;           // for the answer's body (never holds a credential)
  bool AskCredentials = false;  // a 401: send WWW-Authenticate
};

// The Host check alone (400 when absent or malformed, 421 when not ours): the first of
// CheckRequest, which the server makes before it looks at a password.
TSecurityVerdict CheckHost(std::string_view host, const TWebSecurityPolicy& policy);

// The checks in order: Host (as CheckHost), credentials when set (401), path (400),
// commands without a sign of our own pages (403).
TSecurityVerdict CheckRequest(const TRequestFacts& request, const TWebSecurityPolicy& policy,
                              const TWebCredentials& credentials);

}  // namespace tarvo::web
