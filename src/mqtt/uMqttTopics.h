#pragma once
// Where the bridge publishes and listens under its base topic, numbers from 1 as the
// page shows them:
//   <base>/availability            online | offline (retained; the last will says offline)
//   <base>/input/<n>               ON | OFF (retained)
//   <base>/input/<n>/counter       the counter's value (retained)
//   <base>/output/<n>              ON | OFF (retained)
//   <base>/temperature             the temperature in the module's unit (retained)
//   <base>/state                   the whole picture as one JSON object (retained)
//   <base>/error                   a refused or failed command (JSON)
//   <base>/output/<n>/set          ON | OFF | TOGGLE          (commands, when allowed)
//   <base>/output/<n>/pulse        length in the module's unit, or empty
//   <base>/counter/<n>/reset       any payload
//   <base>/outputs/set             ON | OFF (all outputs)
// Thread rules: plain values and pure functions; any thread.

#include <string>
#include <vector>

namespace tarvo::mqtt {

enum class TMqttCommandKind { None, OutputSet, OutputPulse, CounterReset, OutputsSet };

struct TMqttCommandTopic {
  TMqttCommandKind Kind = TMqttCommandKind::None;
  int Number = 0;      // the output or counter, from 1; 0 for outputs/set
  std::string Name;    // the topic below the base ("output/2/set"), for replies and errors
};

class TMqttTopics {
 public:
  explicit TMqttTopics(std::string base) : FBase(std::move(base)) {}
  const std::string& Base() const { return FBase; }

  std::string Availability() const { return FBase + "/availability"; }
  std::string Input(int n) const { return FBase + "/input/" + std::to_string(n); }
  std::string InputCounter(int n) const { return Input(n) + "/counter"; }
  std::string Output(int n) const { return FBase + "/output/" + std::to_string(n); }
  std::string Temperature() const { return FBase + "/temperature"; }
  std::string State() const { return FBase + "/state"; }
  std::string Error() const { return FBase + "/error"; }
  std::string OutputSet(int n) const { return Output(n) + "/set"; }
  std::string OutputPulse(int n) const { return Output(n) + "/pulse"; }
  std::string CounterReset(int n) const { return FBase + "/counter/" + std::to_string(n) + "/reset"; }
  std::string OutputsSet() const { return FBase + "/outputs/set"; }

  // The subscriptions that carry the commands.
  std::vector<std::string> CommandFilters() const;
  // The command a topic names; Kind None for any other topic.
  TMqttCommandTopic ParseCommand(const std::string& topic) const;

 private:
  std::string FBase;
};

// Home Assistant's topics: "<prefix>/<component>/<node>/<object>/config" and the
// status topic it announces itself on.
std::string DiscoveryTopic(const std::string& prefix, const std::string& component, const std::string& node,
                           const std::string& object);
std::string HomeAssistantStatusTopic(const std::string& prefix);

}  // namespace tarvo::mqtt
