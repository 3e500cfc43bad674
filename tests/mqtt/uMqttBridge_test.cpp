// The bridge among real parts: the simulated module, the core with the main controller,
// Debian's mosquitto. Discovery documents, states from what the module confirmed,
// commands through the one command path with their errors and MQTT 5 replies, commands
// off, the link lost, a hidden input's entity removed, Home Assistant's birth, and the
// broker restarted.
#include "mqtt/uMqttBridge.h"

#include <gtest/gtest.h>

#include <chrono>

#include "MqttBridgeRig.h"
#include "sim/uSimRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

// A missing message or a payload that is not JSON fails the test but still returns a tree, an
// empty one. The callers' get calls then yield their defaults, so the remaining checks run and
// report too.
ptree Json(const std::optional<TTestMqttMessage>& m) {
  ptree j;
  EXPECT_TRUE(m.has_value());
  if (m) {
    EXPECT_TRUE(ParseJson(m->Payload, j)) << m->Topic << ": " << m->Payload;
  }
  return j;
}

// The first non-empty config on the topic, as JSON.
ptree ConfigOf(TMqttRig& rig, const std::string& component, const std::string& object) {
  // Empty payloads are skipped because on a discovery topic they mean that the entity is to be
  // removed.
  return Json(rig.Peer->Await(rig.Config(component, object), [](const TTestMqttMessage& m) { return !m.Payload.empty(); }));
}

// The first element of an array in the JSON.
std::string First(const ptree& j, const char* path) {
  // Boost's property tree keeps the elements of a JSON array as children without names, so the
  // value is in the second member of the first child. A missing or empty array gives an empty
  // string.
  const auto array = j.get_child_optional(path);
  return array && !array->empty() ? array->begin()->second.data() : std::string();
}

// An empty payload on a config topic tells Home Assistant that there is no such entity. With from,
// messages received before that index do not count.
bool EmptyConfig(TMqttRig& rig, const std::string& component, const std::string& object, std::size_t from = 0) {
  return rig.Peer->WaitFor(rig.Config(component, object), "", 10000, from);
}

TEST(MqttBridge, PublishesDiscoveryAndTheStatesTheModuleConfirmed) {
  // The number selects the loopback addresses: the broker takes 21 and the simulator 21 + 100 =
  // 121. Each test in the file has its own number, so their addresses stay apart.
  TMqttRig rig(21);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("availability"), "online"));

  const ptree input = ConfigOf(rig, "binary_sensor", "input_1");
  EXPECT_EQ(input.get("name", ""), "Input 1");
  EXPECT_EQ(input.get("unique_id", ""), "tarvo-0012-0345_input_1");
  EXPECT_EQ(input.get("state_topic", ""), rig.Topic("input/1"));
  EXPECT_EQ(input.get("payload_on", ""), "ON");
  EXPECT_EQ(input.get("availability_topic", ""), rig.Topic("availability"));
  EXPECT_EQ(First(input, "device.identifiers"), TMqttRig::ModuleId);
  EXPECT_EQ(input.get("device.name", ""), "Hall");
  // Put together from the rig's model: connection RS, four inputs, three outputs.
  EXPECT_EQ(input.get("device.model", ""), "TARVO RS 4/3");
  EXPECT_EQ(input.get("device.sw_version", ""), "3.30");
  // The program version the rig gives to the bridge, not the module's firmware, which is
  // sw_version under device.
  EXPECT_EQ(input.get("origin.sw_version", ""), "9.8.7");

  const ptree output = ConfigOf(rig, "switch", "output_1");
  EXPECT_EQ(output.get("state_topic", ""), rig.Topic("output/1"));
  EXPECT_EQ(output.get("command_topic", ""), rig.Topic("output/1/set"));
  EXPECT_EQ(First(output, "device.identifiers"), TMqttRig::ModuleId);
  EXPECT_TRUE(EmptyConfig(rig, "binary_sensor", "output_1"));  // a switch, not a read-only sensor
  // The rig has set output 2 to pulse mode, so it gets a button besides its switch.
  const ptree pulse = ConfigOf(rig, "button", "output_2_pulse");
  EXPECT_EQ(pulse.get("command_topic", ""), rig.Topic("output/2/pulse"));
  EXPECT_TRUE(EmptyConfig(rig, "button", "output_1_pulse"));  // a plain output has no pulse button

  const ptree counter = ConfigOf(rig, "sensor", "counter_1");
  // With total_increasing Home Assistant takes a fall in the value as a new start of the count,
  // which suits a counter that can be reset to 0.
  EXPECT_EQ(counter.get("state_class", ""), "total_increasing");
  EXPECT_EQ(counter.get("state_topic", ""), rig.Topic("input/1/counter"));
  EXPECT_EQ(ConfigOf(rig, "button", "counter_1_reset").get("command_topic", ""), rig.Topic("counter/1/reset"));
  const ptree temperature = ConfigOf(rig, "sensor", "temperature");
  EXPECT_EQ(temperature.get("device_class", ""), "temperature");
  EXPECT_EQ(temperature.get("unit_of_measurement", ""), "°C");
  EXPECT_EQ(temperature.get("state_topic", ""), rig.Topic("temperature"));

  // The last input and the last output are checked, so the states are published up to the end of
  // both ranges.
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("input/4"), "OFF"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("output/3"), "OFF"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("input/1/counter"), "0"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("temperature"), "21.5"));
  const ptree state = Json(rig.Peer->Await(rig.Topic("state")));
  EXPECT_EQ(state.get("module", ""), TMqttRig::ModuleId);
  EXPECT_EQ(state.get_child("inputs").size(), 4u);
  EXPECT_EQ(state.get_child("outputs").size(), 3u);
  EXPECT_EQ(state.get("temperature.unit", ""), "°C");
  // Goes through everything received so far, so it also covers the entities not checked one by one
  // above. Empty payloads are removals and are not JSON.
  for (const TTestMqttMessage& m : rig.Peer->Messages()) {
    ptree j;
    if (m.Topic.rfind("homeassistant/", 0) == 0 && !m.Payload.empty()) {
      EXPECT_TRUE(ParseJson(m.Payload, j)) << m.Topic;
    }
  }
  {
    // Whoever subscribes later finds it all retained.
    TTestMqttPeer late(rig.Broker);
    // The subscription is made after everything was published. What arrives now comes from the
    // broker's store, and such messages carry the retain flag.
    ASSERT_TRUE(late.Subscribe("#"));
    for (const std::string& topic : {rig.Topic("availability"), rig.Topic("input/1"), rig.Topic("output/1"),
                                     rig.Topic("input/1/counter"), rig.Topic("temperature"), rig.Topic("state"),
                                     rig.Config("switch", "output_1")}) {
      const auto m = late.Await(topic);
      ASSERT_TRUE(m.has_value()) << topic;
      EXPECT_TRUE(m->Retain) << topic;
    }
  }

  // The broker restarts (nothing persisted): the bridge reconnects and publishes again.
  rig.Peer.reset();
  // The peer was dropped first and a new one is made after the restart. As the broker comes back
  // with nothing stored, whatever the new peer receives has been published again by the bridge.
  rig.Broker.Stop();
  ASSERT_TRUE(rig.Broker.Start()) << rig.Broker.Log();
  TTestMqttPeer peer(rig.Broker);
  ASSERT_TRUE(peer.Subscribe("#"));
  EXPECT_TRUE(peer.WaitFor(rig.Topic("availability"), "online", 15000));
  EXPECT_TRUE(peer.WaitFor(rig.Topic("input/1"), "OFF"));
  EXPECT_TRUE(peer.Await(rig.Config("binary_sensor", "input_1")).has_value());
}

TEST(MqttBridge, AnInputChangeReachesItsTopic) {
  TMqttRig rig(22);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("input/3"), "OFF"));
  const auto start = Clock::now();
  // Changed directly in the simulator. The rig has switched on change reporting, so the module can
  // announce it without being asked.
  rig.Sim.Module().SetInput(3, true);
  const auto on = rig.Peer->Await(rig.Topic("input/3"), [](const TTestMqttMessage& m) { return m.Payload == "ON"; });
  ASSERT_TRUE(on.has_value());
  // The delay is printed for information and not checked against a limit.
  std::printf("input change to its topic: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(on->At - start).count()));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("input/3/counter"), "1"));  // the rising edge counted
  rig.Sim.Module().SetInput(3, false);
  // The search starts one message before the end, because the OFF may already have arrived between
  // the change and the call to Count. With 40 messages received it begins at index 39.
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("input/3"), "OFF", 10000, rig.Peer->Count() - 1));
}

TEST(MqttBridge, SetSwitchesTheOutputAndTheStateFollowsWhatTheModuleConfirmed) {
  TMqttRig rig(23);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("output/2"), "OFF"));
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/2/set"), "ON"));
  // Asks the simulated module, not the broker, whether the output has really switched.
  EXPECT_TRUE(WaitUntil([&] { return rig.SimOutput(2); }, 10000));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("output/2"), "ON"));

  // The module answers late: until it has, the state stays as it was.
  rig.Sim.Module().ModifyFaults([](TSimFaults& f) {
    // Only the next outputs-set instruction is answered late, by 600 ms; the commands after it are
    // answered normally.
    f.Late.Remaining = 1;
    f.Late.Inst = SimInstOutputsSet;
    f.LateMs = 600;
  });
  // Taken before the command is sent. Without it the OFF from the start of the test would match at
  // once and the delay would come out wrong.
  std::size_t from = rig.Peer->Count();
  const auto sent = Clock::now();
  // In lower case this time: the payload's case does not matter.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/2/set"), "off"));
  const auto off = rig.Peer->Await(rig.Topic("output/2"), [](const TTestMqttMessage& m) { return m.Payload == "OFF"; },
                                     10000, from);
  ASSERT_TRUE(off.has_value());
  // The state may not change before the module has answered. The limit is 50 ms below the delay of
  // 600 ms, as room for inexact timing.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(off->At - sent).count(), 550);
  EXPECT_FALSE(rig.SimOutput(2));

  // TOGGLE goes from the confirmed state.
  from = rig.Peer->Count();
  // The confirmed state is OFF after the late answer, so toggling must give ON.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/2/set"), "TOGGLE"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("output/2"), "ON", 10000, from));
  EXPECT_TRUE(rig.SimOutput(2));

  // All outputs at once.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("outputs/set"), "ON"));
  // Output 2 is already on from the toggle, so the two others show the effect.
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("output/1"), "ON"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("output/3"), "ON"));
  // With a timeout of 0 only messages already received are looked at, and the empty condition
  // accepts any of them: none of the commands so far may have caused an error.
  EXPECT_FALSE(rig.Peer->Await(rig.Topic("error"), {}, 0).has_value());
}

TEST(MqttBridge, RefusedOrFailedCommandsAreAnsweredOnTheErrorTopicAndTheResponseTopic) {
  TMqttRig rig(24);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("output/1"), "OFF"));

  // The module refuses: an error, the MQTT 5 reply with its correlation data, no ON state.
  rig.Sim.Module().ModifyFaults([](TSimFaults& f) {
    // Every outputs-set instruction is refused until the count is set back to 0 below.
    f.Nak.Remaining = SimFaultAlways;
    f.Nak.Inst = SimInstOutputsSet;
  });
  // Not retained, with reply/1 as the response topic and c-1 as the correlation data. The rig's
  // peer is subscribed to reply/#, so it receives the answer.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/1/set"), "ON", false, "reply/1", std::string("c-1")));
  const ptree error = Json(rig.Peer->Await(rig.Topic("error")));
  EXPECT_EQ(error.get("command", ""), "output/1/set");
  EXPECT_EQ(error.get("payload", ""), "ON");
  EXPECT_NE(error.get("reason", "").find("did not confirm"), std::string::npos) << error.get("reason", "");
  const auto reply = rig.Peer->Await("reply/1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->HasCorrelation);
  EXPECT_EQ(reply->CorrelationData, "c-1");
  // The property tree stores JSON values as text, so the boolean is compared as a string.
  EXPECT_EQ(Json(reply).get("done", ""), "false");
  EXPECT_FALSE(rig.SimOutput(1));
  // The last state seen is still OFF: the bridge has not published the requested state ahead of
  // the module's confirmation.
  EXPECT_EQ(rig.Peer->Last(rig.Topic("output/1")).value_or(""), "OFF");

  // The same command again with the fault cleared. Its own response topic and correlation data
  // keep this reply apart from the first.
  rig.Sim.Module().ModifyFaults([](TSimFaults& f) { f.Nak.Remaining = 0; });
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/1/set"), "ON", false, "reply/2", std::string("c-2")));
  const auto done = rig.Peer->Await("reply/2");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->CorrelationData, "c-2");
  EXPECT_EQ(Json(done).get("done", ""), "true");
  EXPECT_TRUE(rig.SimOutput(1));

  // Commands refused before they reach the module, each with its reason.
  struct TCase {
    const char* Topic;
    const char* Payload;
    const char* Reason;
  } cases[] = {
      {"output/1/set", "MAYBE", "ON, OFF or TOGGLE"},
      {"output/9/set", "ON", "no output 9"},
      {"output/1/pulse", "300", "from 1 to 255"},
      {"counter/7/reset", "PRESS", "no counter 7"},
      {"outputs/set", "TOGGLE", "ON or OFF"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Topic);
    // All the cases answer on the same error topic. Without this mark, each round would find the
    // error of an earlier one.
    const std::size_t from = rig.Peer->Count();
    ASSERT_TRUE(rig.Peer->Publish(rig.Topic(c.Topic), c.Payload));
    const ptree e = Json(rig.Peer->Await(rig.Topic("error"), {}, 10000, from));
    EXPECT_EQ(e.get("command", ""), c.Topic);
    EXPECT_NE(e.get("reason", "").find(c.Reason), std::string::npos) << e.get("reason", "");
  }

}

TEST(MqttBridge, ACommandKeptByTheBrokerIsNotCarriedOutWhenTheBridgeConnects) {
  TMqttRig rig(30);
  // Started without the bridge, so that the command is already stored in the broker when the
  // bridge subscribes.
  ASSERT_TRUE(rig.Start(false)) << rig.Broker.Log();
  // Left retained by someone: it would switch the output again at every reconnect.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/1/set"), "ON", true));
  ASSERT_TRUE(rig.StartBridge());
  // The command is not dropped silently: the error topic names it and gives the reason.
  const ptree e = Json(rig.Peer->Await(rig.Topic("error")));
  EXPECT_EQ(e.get("command", ""), "output/1/set");
  EXPECT_NE(e.get("reason", "").find("retained"), std::string::npos) << e.get("reason", "");
  // The state published by the bridge and the output in the simulator are both checked, the first
  // wait also giving the bridge time to read the module.
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("output/1"), "OFF"));
  EXPECT_FALSE(rig.SimOutput(1));
  // Sent as commands are, it switches.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/1/set"), "ON"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("output/1"), "ON"));
}

TEST(MqttBridge, PulseAndCounterResetGoThroughTheCommandPath) {
  TMqttRig rig(25);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  // Set to a value other than 0 and awaited on its topic first, so that the 0 after the reset is a
  // real change.
  rig.Sim.Module().SetCounter(2, 77);
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("input/2/counter"), "77", 15000));
  // Zeros received before the reset, such as the counter's initial state, must not satisfy the
  // wait.
  const std::size_t from = rig.Peer->Count();
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("counter/2/reset"), "PRESS"));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("input/2/counter"), "0", 10000, from));
  // The array is indexed from 0, so element 1 is counter 2.
  EXPECT_EQ(rig.Sim.Module().Snapshot().Counters[1], 0u);

  // Emptied so that the searches below find only requests sent from here on.
  rig.Sim.Module().ClearRequestLog();
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/2/pulse"), "PRESS"));  // the output's own length
  // Looks for a logged request with this instruction. Empty data matches any request with it,
  // otherwise the bytes must be equal.
  auto sent = [&](std::uint8_t inst, std::string data) {
    for (const TSimRequestRecord& r : rig.Sim.Module().RequestLog())
      if (r.Inst == inst && (data.empty() || r.Data == data)) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return sent(SimInstOutputsPulse, ""); }, 10000));
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/3/pulse"), "5"));  // 5 units, on
  // The first byte is the length, 5; the second is output 3 with the top bit set for on, 0x80 + 3
  // = 0x83. The string is given its length of 2 explicitly.
  EXPECT_TRUE(WaitUntil([&] { return sent(SimInstOutputTimed, std::string("\x05\x83", 2)); }, 10000));
  EXPECT_FALSE(rig.Peer->Await(rig.Topic("error"), {}, 0).has_value());
}

TEST(MqttBridge, WithCommandsOffTheSetTopicIsIgnoredAndOutputsAreReadOnly) {
  TMqttRigOptions o;
  // Has to be set before the rig is built, since the rig copies the options and hands them to the
  // bridge.
  o.Commands = false;
  TMqttRig rig(26, o);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  // The reverse of the first test: with commands off the output is a read-only sensor, and the
  // switch gets the empty config.
  EXPECT_EQ(ConfigOf(rig, "binary_sensor", "output_1").get("state_topic", ""), rig.Topic("output/1"));
  EXPECT_TRUE(EmptyConfig(rig, "switch", "output_1"));
  EXPECT_TRUE(EmptyConfig(rig, "button", "counter_1_reset"));
  EXPECT_TRUE(EmptyConfig(rig, "button", "output_2_pulse"));
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("output/1"), "OFF"));
  // The wait that follows is expected to time out. It takes its full 1500 ms if nothing happens
  // and ends at once if the output switches.
  ASSERT_TRUE(rig.Peer->Publish(rig.Topic("output/1/set"), "ON"));
  // Several poll cycles: nothing switches, nothing answers.
  EXPECT_FALSE(WaitUntil([&] { return rig.SimOutput(1); }, 1500));
  EXPECT_FALSE(rig.Peer->Await(rig.Topic("error"), {}, 0).has_value());
  EXPECT_EQ(rig.Peer->Last(rig.Topic("output/1")).value_or(""), "OFF");
}

TEST(MqttBridge, TheModuleLinkLostMakesItOffline) {
  TMqttRig rig(27);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  ASSERT_TRUE(rig.Peer->WaitFor(rig.Topic("availability"), "online"));
  // Taken after the first online, so the offline has to be a new message.
  const std::size_t from = rig.Peer->Count();
  // Only the module goes away. The broker and the bridge keep running, so offline is published by
  // the bridge and is not its last will.
  rig.Sim.Stop();
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("availability"), "offline", 15000, from));
  // The states keep what the module last confirmed.
  EXPECT_EQ(rig.Peer->Last(rig.Topic("input/1")).value_or(""), "OFF");
}

TEST(MqttBridge, AHiddenInputsEntityIsRemovedAndARenamedOneFollows) {
  TMqttRig rig(28);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  ASSERT_EQ(ConfigOf(rig, "binary_sensor", "input_2").get("name", ""), "Input 2");
  const std::size_t from = rig.Peer->Count();
  // One document with two changes: num1 selects the input, num5 of 1 hides input 2, and str1 gives
  // input 1 its new name.
  ASSERT_TRUE(rig.Save("<root><set box=\"10\" num1=\"2\" num5=\"1\"/><set box=\"10\" num1=\"1\" str1=\"Door\"/></root>"));
  // One input has three entities, its sensor, its counter and the counter's reset button, and all
  // three must go.
  EXPECT_TRUE(EmptyConfig(rig, "binary_sensor", "input_2", from));
  EXPECT_TRUE(EmptyConfig(rig, "sensor", "counter_2", from));
  EXPECT_TRUE(EmptyConfig(rig, "button", "counter_2_reset", from));
  EXPECT_TRUE(rig.Peer->Await(rig.Config("binary_sensor", "input_1"),
                                [](const TTestMqttMessage& m) { return m.Payload.find("\"name\":\"Door\"") != std::string::npos; },
                                15000, from).has_value());
  // The counter's entity takes its name from the input, so renaming the input publishes this
  // config again too.
  EXPECT_TRUE(rig.Peer->Await(rig.Config("sensor", "counter_1"),
                                [](const TTestMqttMessage& m) { return m.Payload.find("Door counter") != std::string::npos; },
                                10000, from).has_value());
  // Home Assistant, subscribing now, finds no entity for the hidden input.
  TTestMqttPeer late(rig.Broker);
  ASSERT_TRUE(late.Subscribe("homeassistant/#"));
  EXPECT_TRUE(late.Await(rig.Config("binary_sensor", "input_1")).has_value());
  EXPECT_TRUE(late.Await(rig.Config("binary_sensor", "input_3")).has_value());
  // An empty retained message deletes the stored one, so a new subscriber receives nothing at all
  // on this topic. The two configs awaited before it show that the stored messages are arriving,
  // and a further 300 ms are allowed for this one.
  EXPECT_FALSE(late.Await(rig.Config("binary_sensor", "input_2"), {}, 300).has_value());
}

TEST(MqttBridge, HomeAssistantsBirthBringsDiscoveryAndStatesAgain) {
  TMqttRig rig(29);
  ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
  // The first round of discovery and states must have arrived before the messages are counted, or
  // it could be taken for the answer to the birth message.
  ASSERT_TRUE(rig.Peer->Await(rig.Config("sensor", "temperature")).has_value());
  ASSERT_TRUE(rig.Peer->Await(rig.Topic("temperature")).has_value());
  const std::size_t from = rig.Peer->Count();
  // The topic on which Home Assistant announces its start by default.
  ASSERT_TRUE(rig.Peer->Publish("homeassistant/status", "online"));
  EXPECT_TRUE(rig.Peer->Await(rig.Config("sensor", "temperature"), {}, 10000, from).has_value());
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("temperature"), "21.5", 10000, from));
  EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("availability"), "online", 10000, from));
  // Its last will ("offline") asks for nothing.
  const std::size_t after = rig.Peer->Count();
  ASSERT_TRUE(rig.Peer->Publish("homeassistant/status", "offline"));
  // Half a second without a new config after the offline message; an online there would have
  // brought one, as shown above.
  EXPECT_FALSE(rig.Peer->Await(rig.Config("sensor", "temperature"), {}, 500, after).has_value());
}

}  // namespace
