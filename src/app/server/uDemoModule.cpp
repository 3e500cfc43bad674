// The --demo module.
#include "app/server/uDemoModule.h"

namespace tarvo::app {

// Starts a simulated module on loopback and builds the connection string that reaches it. The
// string comes after Start because DataPort 0 leaves the choice of port open until then. The
// caller owns the returned module.
std::unique_ptr<TSimServer> StartDemoModule(std::string& connectionString, std::string& error) {
  TSimModelConfig model;
  model.Connection = "USB";  // no setup menu needed
  model.UserName = "Demo";
  TSimServerOptions options;
  options.Host = "127.0.0.1";
  options.DataPort = 0;
  auto sim = std::make_unique<TSimServer>(model, options);
  if (!sim->Start(error)) return nullptr;
  connectionString = "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(sim->Port()) +
                     ";ConnectionTimeout=2000;KeepAlive=5000";
  return sim;
}

int DemoModuleAddress() { return TSimModelConfig().Address; }

}  // namespace tarvo::app
