#pragma once
// Text commands that act on the simulated module from outside: set inputs, read
// outputs, change the temperature, switch faults on and off. One command per line;
// used from the terminal (stdin) and from the control port.

#include <functional>
#include <string>
#include <string_view>

#include "sim/uSimConnection.h"
#include "sim/uSimModule.h"

struct TSimControlResult {
  std::string Text;         // reply lines, each ending in "\n"
  bool EndSession = false;  // "quit": this control session is over
};

// Thread rules: Execute from any thread (the module serialises); onShutdown is called
// on the thread that executes "shutdown".
class TSimControl {
 public:
  explicit TSimControl(TSimModule& module, std::function<void()> onShutdown = {});
  TSimControlResult Execute(std::string_view line);
  static std::string HelpText();

 private:
  TSimModule& FModule;
  std::function<void()> FOnShutdown;
};

// A control session on a connection: lines in, replies out; "quit" closes it.
// Thread rules: as ISimConnection.
class TSimControlConnection final : public ISimConnection {
 public:
  explicit TSimControlConnection(TSimControl& control) : FControl(control) {}
  std::string Feed(std::string_view bytes) override;
  void SetHandlers(TOutput output, TDrop drop) override;

 private:
  TSimControl& FControl;
  TDrop FDrop;
  std::string FLine;
};

TSimConnectionFactory SimControlFactory(TSimControl& control);
