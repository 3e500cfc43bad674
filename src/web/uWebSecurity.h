#pragma once
// The local web server's safety checks, each a function of what the request carries:
// request paths that could leave the web folder, Host headers that are not ours (DNS
// rebinding), commands from another site, Basic credentials, and whether an address
// may be listened on at all. The server applies them before the request handler runs.
//
// Thread rules: every function is safe on any thread; none keeps state.

#include <cstddef>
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

// The names and the port under which the server is ours, and the request limits.
struct TWebSecurityPolicy {
  std::string ListenAddress = "127.0.0.1";
  int Port = 0;                        // the port listened on
  std::vector<std::string> HostNames;  // names configured besides the loopback ones
  std::size_t PayloadLimit = 64 * 1024;
  std::size_t HeaderLimit = 16 * 1024;  // all header names and values together
};

// 127.0.0.0/8, ::1 and "localhost" (any case, with or without a trailing dot).
bool IsLoopbackAddress(std::string_view address);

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

// Whether a command must be refused as coming from another site: Sec-Fetch-Site other
// than same-origin or none, or an Origin that is not one of ours (a host we allow on
// our port; "null" is not ours). No header at all is allowed (curl, old clients).
bool CrossSiteRefused(std::string_view secFetchSite, std::string_view origin, const TWebSecurityPolicy& policy);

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

// User and password of an "Authorization: Basic ..." value; false when it is not one.
bool ParseBasicAuthorization(std::string_view headerValue, std::string& user, std::string& password);

// Whether user and password are the configured ones (time not depending on where
// they differ).
bool CredentialsMatch(const TWebCredentials& credentials, const std::string& user, const std::string& password);

// Whether the server may listen on address: loopback always, anything else only with
// credentials set. False with a person-readable reason.
bool ListenAllowed(const std::string& address, const TWebCredentials& credentials, std::string& reason);

// ---- One request -----------------------------------------------------------------

// What the checks need of a request, as it came in (empty: the header was absent).
struct TRequestFacts {
  std::string_view Host;
  std::string_view Origin;
  std::string_view SecFetchSite;
  std::string_view Authorization;
  std::string_view RawPath;          // %-encoded, without the query
  std::size_t HeaderBytes = 0;       // names and values of all headers
  std::size_t ContentLength = 0;
  bool AuthorizationVerified = false;  // this exact Authorization value matched before
};

struct TSecurityVerdict {
  int Status = 0;               // 0: allowed; else the status to answer with
  std::string Reason;           // for the answer's body (never holds a credential)
  bool AskCredentials = false;  // a 401: send WWW-Authenticate
};

// The checks in order: header size (431), body size (413), Host (400 when absent or
// malformed, 421 when not ours), credentials when set (401), path (400), commands from
// another site (403).
TSecurityVerdict CheckRequest(const TRequestFacts& request, const TWebSecurityPolicy& policy,
                              const TWebCredentials& credentials);

}  // namespace tarvo::web
