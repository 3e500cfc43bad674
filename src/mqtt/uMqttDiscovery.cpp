/*
 * Builds the Home Assistant config messages for one module from its picture and the options.
 * DiscoveryMessages walks the configured inputs, the outputs and the thermometer and passes each
 * possible entity through one lambda, which either renders it or empties its topic. The text the
 * entities share is rendered once by TEntityWriter and closes each entity's JSON, while TWords
 * supplies names where the module has none. All state is local to the call.
 */
#include "mqtt/uMqttDiscovery.h"

#include "foundation/uJsonText.h"

namespace tarvo::mqtt {

using core::TModulePicture;

namespace {

// The entity names in the interface's language: the module's name of an input or
// output where it has one, else its number.
struct TWords {
  // True for English; DiscoveryMessages sets it from the language 'e', so each other language code
  // gives Czech.
  bool English;
  std::string Input(int n) const { return (English ? "Input " : "Vstup ") + std::to_string(n); }
  std::string Output(int n) const { return (English ? "Output " : "Výstup ") + std::to_string(n); }
  const char* Temperature() const { return English ? "Temperature" : "Teplota"; }
  // The word order differs by language: an input named Boiler gives "Boiler counter" or "Čítač
  // Boiler", and a nameless input 3 gives "Counter 3" or "Čítač 3".
  std::string Counter(const std::string& name, int n) const {
    if (name.empty()) return (English ? "Counter " : "Čítač ") + std::to_string(n);
    return English ? name + " counter" : "Čítač " + name;
  }
  std::string ClearCounter(const std::string& name, int n) const {
    if (name.empty()) return (English ? "Clear counter " : "Vynulovat čítač ") + std::to_string(n);
    return English ? "Clear " + name + " counter" : "Vynulovat čítač " + name;
  }
  // A nameless output 2 becomes "Pulse Output 2", so the button still says which output it acts
  // on.
  std::string Pulse(const std::string& name, int n) const {
    return (English ? "Pulse " : "Pulz ") + (name.empty() ? Output(n) : name);
  }
};

// Strips spaces only, not tabs. "  Pump " has its first letter at 2 and its last at 5, so 4
// characters are kept. A name of nothing but spaces comes back empty, which the callers treat as
// no name.
std::string Trimmed(const std::string& s) {
  const std::size_t from = s.find_first_not_of(' ');
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(' ') - from + 1);
}

// The parts every entity of the module shares: availability, device, origin.
class TEntityWriter {
 public:
  // Dereferences the picture's configuration, so the picture must be valid; DiscoveryMessages
  // checks that first.
  TEntityWriter(const TMqttTopics& topics, const TModulePicture& p, const TMqttDiscoveryOptions& o)
      : FNode(p.ModuleId()) {
    const core::DM_TConfigurationData& c = *p.Configuration;
    const std::string name = Trimmed(c.Name).empty() ? "Tarvo " + FNode : Trimmed(c.Name);
    // The serial number is the id after its first hyphen; with no hyphen, npos + 1 wraps to 0 and
    // the whole id is used. The last two braces close the origin and the entity itself, so nothing
    // can be appended after this text.
    FCommon = ",\"availability_topic\":" + JsonQuote(topics.Availability()) +
              ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"" +
              ",\"device\":{\"identifiers\":[" + JsonQuote(FNode) + "],\"name\":" + JsonQuote(name) +
              ",\"manufacturer\":\"Tarvo\",\"model\":" + JsonQuote(p.Info.Device) +
              ",\"sw_version\":" + JsonQuote(FirmwareText(p.Info.Version)) +
              ",\"serial_number\":" + JsonQuote(FNode.substr(FNode.find('-') + 1)) +
              "},\"origin\":{\"name\":\"Tarvo FX\"" +
              (o.ProgramVersion.empty() ? std::string() : ",\"sw_version\":" + JsonQuote(o.ProgramVersion)) + "}}";
  }
  const std::string& Node() const { return FNode; }

  // {"name":...,"unique_id":"<node>_<object>", fields..., availability, device, origin}
  std::string Entity(const std::string& object, const std::string& name, const std::string& fields) const {
    // The fields must be empty or begin with a comma, because they follow unique_id directly.
    return "{\"name\":" + JsonQuote(name) + ",\"unique_id\":" + JsonQuote(FNode + "_" + object) + fields + FCommon;
  }

 private:
  std::string FNode;
  std::string FCommon;
};

// The leading comma lets fragments be joined in any order. The key is written without escaping, so
// it must be a plain literal.
std::string Field(const char* key, const std::string& value) { return std::string(",\"") + key + "\":" + JsonQuote(value); }

}  // namespace

std::vector<TMqttRetained> DiscoveryMessages(const TMqttTopics& topics, const TModulePicture& p,
                                             const TMqttDiscoveryOptions& o) {
  std::vector<TMqttRetained> out;
  // Must come before the configuration is dereferenced. The id is needed for the topics and unique
  // ids.
  if (!p.Valid || p.ModuleId().empty() || o.Prefix.empty()) return out;
  const core::DM_TConfigurationData& c = *p.Configuration;
  const TEntityWriter w(topics, p, o);
  const TWords words{p.Language == 'e'};
  // The object text forms both the config topic and the unique_id, so changing it for an existing
  // entity would leave the old retained config behind under its former topic.
  auto add = [&](const char* component, const std::string& object, bool wanted, const std::string& name,
                 const std::string& fields) {
    out.push_back({DiscoveryTopic(o.Prefix, component, w.Node(), object), wanted ? w.Entity(object, name, fields) : ""});
  };
  const std::string onOff = Field("payload_on", "ON") + Field("payload_off", "OFF");

  for (std::size_t i = 0; i < c.Inputs.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    const core::DM_TInputData& in = c.Inputs[i];
    const std::string own = Trimmed(in.Name);
    const std::string num = std::to_string(n);
    add("binary_sensor", "input_" + num, in.Shown, own.empty() ? words.Input(n) : own,
        Field("state_topic", topics.Input(n)) + onOff);
    // A counter exists for the first inputs only; mode 3 switches it off.
    const bool counting = in.Shown && i < p.Counters.size() && !(in.CounterBit1 && in.CounterBit0);
    // With total_increasing Home Assistant takes a fall in the value as a new start, so clearing
    // the counter does not upset its totals.
    add("sensor", "counter_" + num, counting, words.Counter(own, n),
        Field("state_topic", topics.InputCounter(n)) + Field("state_class", "total_increasing"));
    add("button", "counter_" + num + "_reset", counting && o.Commands, words.ClearCounter(own, n),
        Field("command_topic", topics.CounterReset(n)) + Field("payload_press", "PRESS"));
  }
  for (std::size_t i = 0; i < c.Outputs.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    const core::DM_TOutputData& op = c.Outputs[i];
    const std::string own = Trimmed(op.Name);
    const std::string name = own.empty() ? words.Output(n) : own;
    const std::string num = std::to_string(n);
    const std::string state = Field("state_topic", topics.Output(n)) + onOff;
    // This switch and the binary_sensor below are never both wanted. When commands are turned off,
    // the switch's topic gets the empty payload and the sensor's gets a config; a hidden output
    // empties both.
    add("switch", "output_" + num, op.Shown && o.Commands, name,
        state + Field("command_topic", topics.OutputSet(n)) + Field("state_on", "ON") + Field("state_off", "OFF"));
    add("binary_sensor", "output_" + num, op.Shown && !o.Commands, name, state);
    add("button", "output_" + num + "_pulse", op.Shown && op.PulseMode && o.Commands, words.Pulse(own, n),
        Field("command_topic", topics.OutputPulse(n)) + Field("payload_press", "PRESS"));
  }
  // The precision is appended by hand because Field would quote the number.
  add("sensor", "temperature", p.HasThermometer(), words.Temperature(),
      Field("state_topic", topics.Temperature()) + Field("device_class", "temperature") +
          Field("state_class", "measurement") + Field("unit_of_measurement", TemperatureUnit(c.TemperatureUnits)) +
          ",\"suggested_display_precision\":1");
  return out;
}

}  // namespace tarvo::mqtt
