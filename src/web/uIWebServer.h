#pragma once
// The local HTTP server as the main controller sees it: a default port, an active
// flag and its bindings. TWebServer (Boost.Beast) implements it; the controller's
// tests use a fake.
//
// The push stream /events (Server-Sent Events) speaks these events, each one line of
// JSON data; the pages rely on them:
//   event: io      data: {"kind":0,"index":3,"state":true,"picture":5}
//                  kind 0 input, 1 output; index 0-based; the values of TarvoFxSet
//   event: link    data: {"state":"online"}   offline | connecting | online | proxy | lost
//   event: lang    data: {"lang":"e"}         the language letter, c or e
//   event: resync  data: {}                   events were dropped: read everything again
// and a comment line ": keep-alive" every 15 s.

#include <string>

namespace tarvo::web {

// Thread rules: called on the controller's thread only.
class IWebServer {
 public:
  virtual ~IWebServer() = default;
  virtual void SetDefaultPort(int port) = 0;
  virtual int GetDefaultPort() const = 0;
  // Activating binds the default port (0: a free one the system picks) on the listen
  // address; false when that failed (LastError says why). Deactivating always works.
  virtual bool SetActive(bool active) = 0;
  virtual bool GetActive() const = 0;
  virtual void ClearBindings() = 0;
  virtual int BindingCount() const = 0;
  // The port of the first binding, 0 without one.
  virtual int FirstBindingPort() const = 0;
  // The port of the plain loopback binding the program's own window and tools use
  // (http://localhost:PORT/): the first binding unless the server keeps one of its own
  // for them because the first needs TLS or credentials.
  virtual int LocalPort() const { return FirstBindingPort(); }
  // A person-readable reason for the last failed activation (empty after success).
  virtual std::string LastError() const = 0;
  // The same reason as a whole sentence in the language ('c' or 'e').
  virtual std::string LastErrorText(char /*language*/) const { return LastError(); }
};

}  // namespace tarvo::web
