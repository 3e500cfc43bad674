#pragma once
// Why the local HTTP server could not start, as whole sentences in Czech or English:
// a network address without credentials, a password hash it cannot check, a port that
// could not be bound, a certificate that could not be read or made. The server's log
// keeps the English text; the windows and the headless program show the person's
// language.
// Thread rules: pure; any thread.

#include <string>

namespace tarvo::web {

struct TWebCredentials;

// The address is refused without a user and password (ListenAllowed's reason).
std::string ListenRefusedText(const std::string& address, char language);
// A WebPasswordHash this system cannot check: notAHash when it does not even look like
// one (PasswordHashUsable's reason).
std::string HashUnusableText(bool notAHash, char language);
// ListenAllowed's refusal for these credentials: the hash, else the missing credentials.
std::string ListenRefusalText(const std::string& address, const TWebCredentials& credentials, char language);
// The HTTPS certificate could not be read or made; detail as OpenSSL or the file system
// said it.
std::string CertificateFailedText(const std::string& detail, char language);
// Address:port could not be bound; error is the errno of the bind (0: unknown).
std::string BindErrorText(const std::string& address, int port, int error, char language);

}  // namespace tarvo::web
