// What waits for the broker: the latest value per retained topic, all of them again
// after a reconnect, and a short queue for the rest.
#include "mqtt/uMqttOutbox.h"

#include <gtest/gtest.h>

using namespace tarvo::mqtt;

namespace {

std::vector<std::string> Drain(TMqttOutbox& o) {
  std::vector<std::string> out;
  TMqttOutMessage m;
  while (o.Take(m)) out.push_back(m.Topic + "=" + m.Payload + (m.Retain ? "" : " (once)"));
  return out;
}

TEST(MqttOutbox, TheLatestValuePerTopicWinsWhileTheBrokerIsAway) {
  int wakes = 0;
  TMqttOutbox o(4, [&] { ++wakes; });
  for (int i = 0; i < 100000; ++i) o.SetRetained("b/input/1", i % 2 ? "ON" : "OFF");
  o.SetRetained("b/output/1", "ON");
  EXPECT_EQ(o.Pending(), 2u);  // bounded by the topics, not by the changes
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"b/input/1=ON", "b/output/1=ON"}));
  // What the broker has already is not sent again; a change undone before it went out neither.
  o.SetRetained("b/input/1", "ON");
  o.SetRetained("b/output/1", "OFF");
  o.SetRetained("b/output/1", "ON");
  EXPECT_TRUE(Drain(o).empty());
}

TEST(MqttOutbox, EverythingRetainedGoesAgainAfterAReconnect) {
  TMqttOutbox o;
  o.SetRetained("b/a", "1");
  o.SetRetained("b/c", "");  // a removal is kept and repeated too
  Drain(o);
  o.RepublishAll();
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"b/a=1", "b/c="}));
  // A message the library refused waits again, before newer ones.
  o.SetRetained("b/a", "2");
  TMqttOutMessage m;
  ASSERT_TRUE(o.Take(m));
  o.SetRetained("b/b", "x");
  o.Return(m);
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"b/a=2", "b/b=x"}));
  o.Clear();
  o.RepublishAll();
  EXPECT_TRUE(Drain(o).empty());
}

TEST(MqttOutbox, OtherMessagesWaitInAShortQueueThatDropsItsOldest) {
  TMqttOutbox o(3);
  for (int i = 1; i <= 5; ++i) o.Send({"b/error", std::to_string(i), true, {}, false});
  o.SetRetained("b/a", "1");
  EXPECT_EQ(o.Dropped(), 2u);
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"b/a=1", "b/error=3 (once)", "b/error=4 (once)", "b/error=5 (once)"}));
}

}  // namespace
