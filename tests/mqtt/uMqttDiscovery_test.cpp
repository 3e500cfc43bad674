// Home Assistant discovery documents for a picture: the entities a module shows, the
// empty configs that remove the others, and what commands off changes.
#include "mqtt/uMqttDiscovery.h"

#include <gtest/gtest.h>

#include "MqttBridgeRig.h"
#include "MqttPicture.h"

using namespace tarvo::mqtt;

namespace {

// Collects the messages by topic so that the tests can look up one entity's config; an empty
// payload stands for a config that removes its entity.
std::map<std::string, std::string> Discovery(const tarvo::core::TModulePicture& p, bool commands) {
  TMqttDiscoveryOptions o;
  o.Commands = commands;
  o.ProgramVersion = "1.2.3";
  std::map<std::string, std::string> m;
  for (const TMqttRetained& r : DiscoveryMessages(TMqttTopics("base"), p, o)) {
    // Checked before the assignment, because the map would quietly keep only the later of two
    // messages for one topic.
    EXPECT_EQ(m.count(r.Topic), 0u) << r.Topic << " twice";
    m[r.Topic] = r.Payload;
  }
  return m;
}

// Topic("switch", "output_1") gives homeassistant/switch/tarvo-0012-0345/output_1/config; the
// middle part is also the device identifier and the start of every unique_id checked below.
std::string Topic(const std::string& component, const std::string& object) {
  return "homeassistant/" + component + "/tarvo-0012-0345/" + object + "/config";
}

TEST(MqttDiscovery, EveryEntityOfTheModuleWithTheDeviceAndItsAvailability) {
  tarvo::core::TModulePicture p = TestPicture(2, 2);
  auto& c = EditConfiguration(p);
  // Only input 1 gets a name, so its counter is expected as "Door counter" while the unnamed
  // second one falls back to its number.
  c.Inputs[0].Name = "Door";
  // Index 1 is output 2: it gets a pulse button, and the one of output 1 stays an empty config.
  c.Outputs[1].PulseMode = true;
  auto m = Discovery(p, true);
  // Per input: sensor, counter, clear button; per output: switch, read-only twin, pulse button; temperature.
  EXPECT_EQ(m.size(), 2u * 3 + 2u * 3 + 1);
  for (const auto& [topic, payload] : m) {
    if (payload.empty()) continue;
    SCOPED_TRACE(topic);
    ptree j;
    ASSERT_TRUE(ParseJson(payload, j)) << payload;
    EXPECT_EQ(j.get("availability_topic", ""), "base/availability");
    EXPECT_EQ(j.get("payload_not_available", ""), "offline");
    // The property tree holds a JSON array as children without names, so the first identifier is
    // reached through begin().
    EXPECT_EQ(j.get_child("device.identifiers").begin()->second.data(), "tarvo-0012-0345");
    EXPECT_EQ(j.get("device.model", ""), "TARVO ETH 4/3");
    EXPECT_EQ(j.get("device.sw_version", ""), "3.30");
    EXPECT_EQ(j.get("device.serial_number", ""), "0012-0345");
    EXPECT_EQ(j.get("origin.sw_version", ""), "1.2.3");
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(j.get("unique_id", "").rfind("tarvo-0012-0345_", 0), 0u);
  }
  ptree j;
  ASSERT_TRUE(ParseJson(m[Topic("binary_sensor", "input_1")], j));
  EXPECT_EQ(j.get("name", ""), "Door");
  EXPECT_EQ(j.get("state_topic", ""), "base/input/1");
  ASSERT_TRUE(ParseJson(m[Topic("sensor", "counter_1")], j));
  EXPECT_EQ(j.get("name", ""), "Door counter");
  EXPECT_EQ(j.get("state_class", ""), "total_increasing");
  ASSERT_TRUE(ParseJson(m[Topic("button", "counter_2_reset")], j));
  EXPECT_EQ(j.get("name", ""), "Clear counter 2");
  EXPECT_EQ(j.get("command_topic", ""), "base/counter/2/reset");
  ASSERT_TRUE(ParseJson(m[Topic("switch", "output_1")], j));
  EXPECT_EQ(j.get("name", ""), "Output 1");
  EXPECT_EQ(j.get("command_topic", ""), "base/output/1/set");
  EXPECT_EQ(m[Topic("binary_sensor", "output_1")], "");
  EXPECT_EQ(m[Topic("button", "output_1_pulse")], "");
  ASSERT_TRUE(ParseJson(m[Topic("button", "output_2_pulse")], j));
  EXPECT_EQ(j.get("command_topic", ""), "base/output/2/pulse");
  ASSERT_TRUE(ParseJson(m[Topic("sensor", "temperature")], j));
  EXPECT_EQ(j.get("device_class", ""), "temperature");
  EXPECT_EQ(j.get("unit_of_measurement", ""), "°C");
}

TEST(MqttDiscovery, WhatTheModuleDoesNotShowIsRemoved) {
  tarvo::core::TModulePicture p = TestPicture(3, 2);
  auto& c = EditConfiguration(p);
  c.Inputs[1].Shown = false;
  // Both bits together switch off the counter of input 3. Unlike the hidden input 2, it loses only
  // its counter and keeps its binary sensor.
  c.Inputs[2].CounterBit1 = c.Inputs[2].CounterBit0 = true;  // counter off
  c.Outputs[0].Shown = false;
  c.Thermometers[0].Shown = false;
  auto m = Discovery(p, true);
  EXPECT_EQ(m[Topic("binary_sensor", "input_2")], "");
  EXPECT_EQ(m[Topic("switch", "output_1")], "");
  EXPECT_EQ(m[Topic("sensor", "counter_2")], "");
  EXPECT_EQ(m[Topic("button", "counter_2_reset")], "");
  EXPECT_EQ(m[Topic("sensor", "counter_3")], "");       // its counter is off
  EXPECT_NE(m[Topic("binary_sensor", "input_3")], "");  // the input itself stays
  EXPECT_EQ(m[Topic("sensor", "temperature")], "");
  EXPECT_NE(m[Topic("switch", "output_2")], "");

  // Commands off: outputs are read-only sensors and there are no buttons.
  m = Discovery(p, false);
  // Output 2 is still shown, so its switch goes away only because of the commands option, and the
  // read-only twin takes its place.
  EXPECT_EQ(m[Topic("switch", "output_2")], "");
  ptree j;
  ASSERT_TRUE(ParseJson(m[Topic("binary_sensor", "output_2")], j));
  EXPECT_EQ(j.get("state_topic", ""), "base/output/2");
  // An optional tells a missing key from an empty value, which get with a "" default would not.
  EXPECT_FALSE(j.get_optional<std::string>("command_topic").has_value());
  // Input 1 is shown and its counter is on, so its button is missing for want of commands.
  EXPECT_EQ(m[Topic("button", "counter_1_reset")], "");

  // Nothing before the module is read.
  p.Valid = false;
  // Not even empty configs may come out here: they would remove entities on the word of a picture
  // that is not valid.
  EXPECT_TRUE(Discovery(p, true).empty());
}

TEST(MqttDiscovery, NamesInTheInterfacesLanguage) {
  // The 'c' picks Czech for the names only; the topics used for the lookups stay the same in
  // either language.
  auto m = Discovery(TestPicture(1, 1, 'c'), true);
  ptree j;
  ASSERT_TRUE(ParseJson(m[Topic("binary_sensor", "input_1")], j));
  EXPECT_EQ(j.get("name", ""), "Vstup 1");
  ASSERT_TRUE(ParseJson(m[Topic("button", "counter_1_reset")], j));
  EXPECT_EQ(j.get("name", ""), "Vynulovat čítač 1");
  ASSERT_TRUE(ParseJson(m[Topic("sensor", "temperature")], j));
  EXPECT_EQ(j.get("name", ""), "Teplota");
}

}  // namespace
