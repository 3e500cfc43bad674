#pragma once
// The web server's credentials: a user and a salted password hash (crypt(3) form,
// yescrypt) kept in config.xml, or a password from TARVOFX_WEB_PASSWORD. The password
// itself is never stored, logged or shown.
// Thread rules: pure functions; any thread.

#include <optional>
#include <string>

namespace tarvo::app {

inline constexpr const char* WebPasswordVariable = "TARVOFX_WEB_PASSWORD";

// A new salted hash of the password; empty when the system cannot make one.
std::string HashWebPassword(const std::string& password);
// Whether the password matches the hash (compared in constant time).
bool VerifyWebPassword(const std::string& password, const std::string& hash);
// TARVOFX_WEB_PASSWORD when set and not empty.
std::optional<std::string> WebPasswordFromEnvironment();

// Listening on anything but a loopback address needs a user and a password (hash or
// environment). Empty when allowed, else why not, for the person starting the program.
std::string CheckListenAllowed(const std::string& listenAddress, const std::string& user, bool havePassword);

// 127.0.0.0/8, "localhost" and "::1".
bool IsLoopbackAddress(const std::string& address);

}  // namespace tarvo::app
