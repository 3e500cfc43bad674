// The topic layout under the base topic and the command topics read back from it.
#include "mqtt/uMqttTopics.h"

#include <gtest/gtest.h>

using namespace tarvo::mqtt;

namespace {

TEST(MqttTopics, CommandTopicsAreReadBackAndNothingElse) {
  const TMqttTopics t("tarvofx/hall");
  EXPECT_EQ(t.Availability(), "tarvofx/hall/availability");
  EXPECT_EQ(t.InputCounter(3), "tarvofx/hall/input/3/counter");
  EXPECT_EQ(t.CounterReset(3), "tarvofx/hall/counter/3/reset");
  struct TCase {
    const char* Topic;
    TMqttCommandKind Kind;
    int Number;
  } cases[] = {
      {"tarvofx/hall/output/2/set", TMqttCommandKind::OutputSet, 2},
      {"tarvofx/hall/output/127/pulse", TMqttCommandKind::OutputPulse, 127},
      {"tarvofx/hall/counter/60/reset", TMqttCommandKind::CounterReset, 60},
      {"tarvofx/hall/outputs/set", TMqttCommandKind::OutputsSet, 0},
      {"tarvofx/hall/output/2", TMqttCommandKind::None, 0},          // a state topic
      {"tarvofx/hall/output/0/set", TMqttCommandKind::None, 0},
      {"tarvofx/hall/output/02/set", TMqttCommandKind::None, 0},
      {"tarvofx/hall/output/1000/set", TMqttCommandKind::None, 0},
      {"tarvofx/hall/output/x/set", TMqttCommandKind::None, 0},
      {"tarvofx/hall/output/2/set/more", TMqttCommandKind::None, 0},
      {"tarvofx/hallway/output/2/set", TMqttCommandKind::None, 0},   // another base
      {"tarvofx/hall", TMqttCommandKind::None, 0},
      {"tarvofx/hall/", TMqttCommandKind::None, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Topic);
    const TMqttCommandTopic got = t.ParseCommand(c.Topic);
    EXPECT_EQ(got.Kind, c.Kind);
    EXPECT_EQ(got.Number, c.Number);
    if (c.Kind != TMqttCommandKind::None) {
      EXPECT_EQ("tarvofx/hall/" + got.Name, c.Topic);
    }
  }
  // Every command topic is inside one of the subscriptions.
  EXPECT_EQ(t.CommandFilters(), (std::vector<std::string>{"tarvofx/hall/output/+/set", "tarvofx/hall/output/+/pulse",
                                                          "tarvofx/hall/counter/+/reset", "tarvofx/hall/outputs/set"}));
  EXPECT_EQ(DiscoveryTopic("homeassistant", "switch", "tarvo-0012-0345", "output_1"),
            "homeassistant/switch/tarvo-0012-0345/output_1/config");
}

}  // namespace
