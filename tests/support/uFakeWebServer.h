#pragma once
// An HTTP server that only keeps the state the controller sees (default port, active,
// bindings), for the controller's tests. Port 0 binds a made-up free port; ports in
// Busy refuse to bind.
// Include as "tests/support/uFakeWebServer.h". Thread rules: the controller's thread only.

#include <set>
#include <string>

#include "web/uIWebServer.h"

class TFakeWebServer final : public tarvo::web::IWebServer {
 public:
  void SetDefaultPort(int port) override { FDefaultPort = port; }
  int GetDefaultPort() const override { return FDefaultPort; }
  bool SetActive(bool active) override {
    if (!active) {
      if (FActive) ++Deactivations;
      FActive = false;
      return true;
    }
    if (FActive) return true;
    if (Busy.count(FDefaultPort) != 0) {
      FError = "port " + std::to_string(FDefaultPort) + " is in use";
      return false;
    }
    FError.clear();
    FActive = true;
    FBindingPort = FDefaultPort != 0 ? FDefaultPort : FreePort;
    FBindings = 1;
    ++Activations;
    return true;
  }
  bool GetActive() const override { return FActive; }
  void ClearBindings() override {
    FBindings = 0;
    FBindingPort = 0;
  }
  int BindingCount() const override { return FBindings; }
  int FirstBindingPort() const override { return FBindings > 0 ? FBindingPort : 0; }
  std::string LastError() const override { return FError; }

  std::set<int> Busy;
  int FreePort = 43210;  // what port 0 binds
  int Activations = 0;
  int Deactivations = 0;

 private:
  int FDefaultPort = 80;
  bool FActive = false;
  int FBindings = 0;
  int FBindingPort = 0;
  std::string FError;
};
