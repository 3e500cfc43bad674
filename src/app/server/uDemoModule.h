#pragma once
// The simulated module of the programs' --demo: a module in this process on a free
// loopback port, and the connection string that reaches it.
// Thread rules: start and stop on one thread; the module serves on its own threads.

#include <memory>
#include <string>

#include "sim/uSimServer.h"

namespace tarvo::app {

// Nothing (error says why) when it could not start.
std::unique_ptr<TSimServer> StartDemoModule(std::string& connectionString, std::string& error);

// The Korvel address the demo module answers at.
int DemoModuleAddress();

}  // namespace tarvo::app
