#pragma once
// Why the local HTTP server could not start, as whole sentences in Czech or English:
// a listen address beyond loopback without credentials, and a port that could not be
// bound. The server's log keeps the English text; the windows and the headless
// program show the person's language.
// Thread rules: pure; any thread.

#include <string>

namespace tarvo::web {

// The address is refused without a user and password (ListenAllowed's reason).
std::string ListenRefusedText(const std::string& address, char language);
// Address:port could not be bound; error is the errno of the bind (0: unknown).
std::string BindErrorText(const std::string& address, int port, int error, char language);

}  // namespace tarvo::web
