#pragma once
// A simulated module on its own loopback address for the controller's tests: its data
// port over TCP (or none, so the connection is refused) and the setup menu on port
// 9999 of that address when asked.

#include <gtest/gtest.h>

#include <string>

#include "sim/uSimServer.h"
#include "tests/support/uTestLoopback.h"

struct TAppSimOptions {
  bool DataPort = true;
  bool SetupMenu = false;
  int Mode = 0;          // the setup menu's Mode
  int WebPort = 8081;    // its Internal WEB port
  bool Web = false;      // the module's own web server (on a free port, which the menu then names)
  std::uint16_t Port = 0;  // the data port (0: a free one)
};

class TAppSimModule {
 public:
  TAppSimModule(const std::string& host, TAppSimOptions options = {}, const TSimModelConfig& model = {})
      : Host(host), FServer(model, ServerOptions(host, options)) {
    std::string error;
    Started = FServer.Start(error);
    EXPECT_TRUE(Started) << error;
  }

  // A refused data port still gets a port number: one nothing listens on.
  std::string ConnectionString() const {
    const int port = FServer.Port() != 0 ? FServer.Port() : 10001;
    return "provider=TCP_CLIENT;host=" + Host + ";port=" + std::to_string(port) +
           ";ConnectionTimeout=2000;KeepAlive=500";
  }
  TSimModule& Module() { return FServer.Module(); }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(FServer.Port()); }
  TSimServer& Server() { return FServer; }
  void Stop() { FServer.Stop(); }

  const std::string Host;
  bool Started = false;

 private:
  static TSimServerOptions ServerOptions(const std::string& host, const TAppSimOptions& o) {
    TSimServerOptions s;
    s.Host = host;
    s.Tcp = o.DataPort;
    s.DataPort = o.Port;
    s.SetupMenu = o.SetupMenu;
    s.SetupSettings.Mode = o.Mode;
    s.SetupSettings.WebPort = o.WebPort;
    s.Web = o.Web;
    s.WebOptions.Port = 0;
    return s;
  }
  TSimServer FServer;
};
