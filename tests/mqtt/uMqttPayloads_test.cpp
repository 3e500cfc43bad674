// The state topics and the state document made from a picture.
#include "mqtt/uMqttPayloads.h"

#include <gtest/gtest.h>

#include "MqttBridgeRig.h"
#include "MqttPicture.h"

using namespace tarvo::mqtt;

namespace {

std::map<std::string, std::string> AsMap(const std::vector<TMqttRetained>& v) {
  std::map<std::string, std::string> m;
  for (const TMqttRetained& r : v) m[r.Topic] = r.Payload;
  return m;
}

TEST(MqttPayloads, AvailableOnlyWhileTheLinkIsOnlineAndTheValuesAreLive) {
  const tarvo::core::TModulePicture p = TestPicture();
  EXPECT_TRUE(ModuleAvailable(p, "online"));
  for (const char* link : {"offline", "connecting", "proxy", "lost", "no-answer", ""}) EXPECT_FALSE(ModuleAvailable(p, link)) << link;
  tarvo::core::TModulePicture stale = p;
  stale.InputErrors = tarvo::core::StaleIOErrors;
  EXPECT_FALSE(ModuleAvailable(stale, "online"));
  stale = p;
  stale.OutputErrors = tarvo::core::StaleIOErrors;
  EXPECT_FALSE(ModuleAvailable(stale, "online"));
  stale = p;
  stale.Valid = false;
  EXPECT_FALSE(ModuleAvailable(stale, "online"));
}

TEST(MqttPayloads, StatesOfTheCurrentGroupsOnly) {
  tarvo::core::TModulePicture p = TestPicture(2, 2);
  p.Inputs[1] = true;
  p.Outputs[0] = true;
  p.Counters = {5, 4294967295u};
  p.Temperature = -7.25;
  const TMqttTopics t("b");
  auto m = AsMap(StateMessages(t, p, true));
  EXPECT_EQ(m["b/input/1"], "OFF");
  EXPECT_EQ(m["b/input/2"], "ON");
  EXPECT_EQ(m["b/output/1"], "ON");
  EXPECT_EQ(m["b/input/2/counter"], "4294967295");
  EXPECT_EQ(m["b/temperature"], "-7.2");  // one decimal, a point whatever the locale
  EXPECT_EQ(m.size(), 8u);  // 2 inputs, 2 counters, 2 outputs, temperature, state

  // Groups that failed to read keep what the broker holds: not published.
  p.CounterErrors = tarvo::core::StaleIOErrors;
  p.TemperatureErrors = tarvo::core::StaleTemperatureErrors;
  m = AsMap(StateMessages(t, p, false));
  EXPECT_EQ(m.count("b/input/1/counter"), 0u);
  EXPECT_EQ(m.count("b/temperature"), 0u);
  EXPECT_EQ(m.count("b/input/1"), 1u);
  ptree j;
  ASSERT_TRUE(ParseJson(m["b/state"], j)) << m["b/state"];
  EXPECT_EQ(j.get("available", ""), "false");
  EXPECT_EQ(j.get("temperature.value", "x"), "null");
  p.Valid = false;
  EXPECT_TRUE(StateMessages(t, p, false).empty());
}

TEST(MqttPayloads, TheStateDocumentHoldsTheWholePicture) {
  tarvo::core::TModulePicture p = TestPicture(2, 1);
  auto& c = EditConfiguration(p);
  c.Inputs[0].Name = "Door \"A\"";
  c.Inputs[1].Shown = false;
  c.Outputs[0].PulseMode = true;
  c.TemperatureUnits = 1;
  p.Inputs[0] = true;
  ptree j;
  ASSERT_TRUE(ParseJson(StateJson(p, true), j)) << StateJson(p, true);
  EXPECT_EQ(j.get("module", ""), "tarvo-0012-0345");
  EXPECT_EQ(j.get("name", ""), "Hall");
  EXPECT_EQ(j.get("firmware", ""), "3.30");
  EXPECT_EQ(j.get("sequence", ""), "7");
  const ptree& inputs = j.get_child("inputs");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.begin()->second.get("name", ""), "Door \"A\"");
  EXPECT_EQ(inputs.begin()->second.get("state", ""), "true");
  EXPECT_EQ(std::next(inputs.begin())->second.get("shown", ""), "false");
  EXPECT_EQ(j.get_child("outputs").begin()->second.get("pulse", ""), "true");
  EXPECT_EQ(j.get("temperature.unit", ""), "°F");
}

}  // namespace
