#pragma once
// The simulated module of the benchmarks on a loopback address of its own (data port,
// and for ETH modules the setup menu on port 9999 of that address), and connecting a
// core to it as the main window does.

#include <stdexcept>
#include <string>

#include "core/uCore_TarvoFX.h"
#include "sim/uSimServer.h"

inline TSimModelConfig Model(const char* connection, int inputs, int outputs) {
  TSimModelConfig c;
  c.Connection = connection;
  c.InputCount = inputs;
  c.OutputCount = outputs;
  return c;
}

struct TBenchModule {
  TSimServer Server;
  TSimModule& Module;
  explicit TBenchModule(const char* host, const TSimModelConfig& config = Model("RS", 8, 8))
      : Server(config, Options(host, config.Connection == "ETH")), Module(Server.Module()) {
    std::string error;
    if (!Server.Start(error)) throw std::runtime_error("simulator: " + error);
  }
  std::string ConnectionString(const char* host) const {
    return std::string("provider=TCP_CLIENT;host=") + host + ";port=" + std::to_string(Server.Port());
  }
  static TSimServerOptions Options(const char* host, bool setupMenu) {
    TSimServerOptions o;
    o.Host = host;
    o.SetupMenu = setupMenu;
    return o;
  }
};

// Address, Connect and an identification under the device manager's write lock.
inline bool Connect(tarvo::core::TTarvoFX& fx, const std::string& connectionString) {
  tarvo::core::TTarvoManager& m = *fx.TarvoManager();
  m.SetConnectionString(connectionString);
  m.BeginWrite();
  m.Tarvo->SetAddress(0x31);
  bool ok = m.Connect() && m.Tarvo->ReadInfo();
  m.EndWrite();
  return ok;
}
