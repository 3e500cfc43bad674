/*
 * Lists the command subscriptions, turns an incoming topic back into a command kind and number,
 * and builds Home Assistant's topics. ParseCommand splits what follows the base into levels and
 * accepts exact shapes only.
 */
#include "mqtt/uMqttTopics.h"

namespace tarvo::mqtt {

namespace {

// "1" .. "999" without leading zeros; 0 for anything else.
int LevelNumber(const std::string& level) {
  if (level.empty() || level.size() > 3 || level[0] == '0' ||
      level.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  // Only one to three digits get here, so stoi can neither throw nor overflow.
  return std::stoi(level);
}

// Empty levels are kept: output/2/set/ gives four levels and so fails the size tests in
// ParseCommand.
std::vector<std::string> Levels(const std::string& text) {
  std::vector<std::string> levels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    levels.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return levels;
    start = slash + 1;
  }
}

}  // namespace

// The + wildcard matches any single level, so output/abc/set matches too and ParseCommand has to
// reject it.
std::vector<std::string> TMqttTopics::CommandFilters() const {
  return {FBase + "/output/+/set", FBase + "/output/+/pulse", FBase + "/counter/+/reset", OutputsSet()};
}

TMqttCommandTopic TMqttTopics::ParseCommand(const std::string& topic) const {
  TMqttCommandTopic c;
  // The size test comes first so that the index in the last test is valid. The slash test keeps
  // the base home/a from accepting home/ab/outputs/set.
  if (topic.size() <= FBase.size() + 1 || topic.compare(0, FBase.size(), FBase) != 0 || topic[FBase.size()] != '/')
    return c;
  const std::string name = topic.substr(FBase.size() + 1);
  const std::vector<std::string> l = Levels(name);
  if (l.size() == 2 && l[0] == "outputs" && l[1] == "set") {
    c.Kind = TMqttCommandKind::OutputsSet;
  } else if (l.size() == 3 && l[0] == "output" && (l[2] == "set" || l[2] == "pulse") && LevelNumber(l[1]) > 0) {
    c.Kind = l[2] == "set" ? TMqttCommandKind::OutputSet : TMqttCommandKind::OutputPulse;
    c.Number = LevelNumber(l[1]);
  } else if (l.size() == 3 && l[0] == "counter" && l[2] == "reset" && LevelNumber(l[1]) > 0) {
    c.Kind = TMqttCommandKind::CounterReset;
    c.Number = LevelNumber(l[1]);
  } else {
    return c;
  }
  c.Name = name;
  return c;
}

std::string DiscoveryTopic(const std::string& prefix, const std::string& component, const std::string& node,
                           const std::string& object) {
  return prefix + "/" + component + "/" + node + "/" + object + "/config";
}

std::string HomeAssistantStatusTopic(const std::string& prefix) { return prefix + "/status"; }

}  // namespace tarvo::mqtt
