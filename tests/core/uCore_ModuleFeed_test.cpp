// The module feed: bounded subscriptions, coalescing pictures, resync after drops; and
// the pictures the poll thread publishes against a simulated module.

#include "core/uCore_ModuleFeed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CoreSimModule.h"
#include "core/uCore_TarvoFX.h"

using namespace tarvo::core;
using namespace std::chrono_literals;

namespace {

// Checks how TModuleFeed passes pictures, changes, link states and commands to its subscribers.
// Publishing puts an event into the queue of each subscription, and Next takes events out one at a
// time, waiting up to the given time. The feed also keeps the newest picture and link state, from
// which a later subscriber starts. Most tests publish by hand on one thread and then empty the
// queue with Drain; the last lets a TTarvoFX publish while it polls a simulated module.
std::shared_ptr<const TModulePicture> PictureNumbered(std::uint64_t sequence) {
  auto p = std::make_shared<TModulePicture>();
  p->Sequence = sequence;
  p->TimeMs = 1000 + static_cast<std::int64_t>(sequence);
  return p;
}

std::vector<TModuleEvent> Drain(TModuleFeedSubscription& sub) {
  std::vector<TModuleEvent> out;
  // With no waiting time, Next returns false as soon as the queue is empty, so this gathers what
  // has been published so far and never blocks.
  TModuleEvent e;
  while (sub.Next(e, 0ms)) out.push_back(e);
  return out;
}

}  // namespace

TEST(ModuleFeed, DeliversEventsInOrderAndCoalescesPictures) {
  TModuleFeed feed;
  auto sub = feed.Subscribe("test");
  feed.PublishPicture(PictureNumbered(1));
  feed.PublishIo(0, 2, true, 5, TIoCause::Reported);
  feed.PublishPicture(PictureNumbered(2));
  feed.PublishLink("online");
  feed.PublishPicture(PictureNumbered(3));

  std::vector<TModuleEvent> got = Drain(*sub);
  // Five events were published, but pictures 1 and 2 gave way to picture 3, which leaves the
  // change, the link state and one picture.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, TModuleEventType::Io);
  EXPECT_EQ(got[0].Index, 2);
  EXPECT_EQ(got[0].Cause, TIoCause::Reported);
  EXPECT_EQ(got[1].Type, TModuleEventType::Link);
  EXPECT_EQ(got[1].Link, "online");
  EXPECT_EQ(got[2].Type, TModuleEventType::Picture);
  EXPECT_EQ(got[2].Picture->Sequence, 3u);  // only the newest picture, after what came before it
  // A picture replaced by a newer one does not count as dropped.
  EXPECT_EQ(sub->Dropped(), 0u);
  EXPECT_EQ(feed.Picture()->Sequence, 3u);
  EXPECT_GT(got[0].TimeMs, 0);
}

TEST(ModuleFeed, OverflowDropsTheOldestAndAsksForAResync) {
  TModuleFeed feed;
  // The limit of 4 holds for the changes; the resync notice and the picture come on top of it.
  auto sub = feed.Subscribe("slow", 4);
  for (int i = 0; i < 10; ++i) feed.PublishIo(1, i, true, 0, TIoCause::Polled);
  feed.PublishPicture(PictureNumbered(7));

  std::vector<TModuleEvent> got = Drain(*sub);
  ASSERT_EQ(got.size(), 6u);  // resync, the last four changes, the picture
  EXPECT_EQ(got[0].Type, TModuleEventType::Resync);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[1 + i].Index, 6 + i);
  EXPECT_EQ(got[5].Type, TModuleEventType::Picture);
  // Ten changes less the four that were kept, those with index 6 to 9.
  EXPECT_EQ(sub->Dropped(), 6u);
}

TEST(ModuleFeed, NewSubscriberStartsWithThePictureAndLinkAndOthersAreUntouched) {
  TModuleFeed feed;
  auto early = feed.Subscribe("early");
  feed.PublishLink("lost", "the link was lost");
  feed.PublishPicture(PictureNumbered(4));
  auto late = feed.Subscribe("late");
  std::vector<TModuleEvent> got = Drain(*late);
  ASSERT_EQ(got.size(), 2u);
  // The picture comes first for a new subscriber, although the link state was published before it.
  EXPECT_EQ(got[0].Picture->Sequence, 4u);
  EXPECT_EQ(got[1].Link, "lost");
  EXPECT_EQ(got[1].Reason, "the link was lost");
  EXPECT_EQ(Drain(*early).size(), 2u);
  EXPECT_EQ(feed.SubscriberCount(), 2u);
  // Freeing the subscription is what removes it from the feed.
  late.reset();
  EXPECT_EQ(feed.SubscriberCount(), 1u);
}

// The controller's link state and the core's verdict on the module make one link state.
TEST(ModuleFeed, NoAnswerStandsInForOnlineWhileTheModuleIsSilent) {
  TModuleFeed feed;
  auto sub = feed.Subscribe("test");
  feed.SetModuleHealth(false, 5000);  // while connecting: no change to publish
  feed.PublishLink("connecting");
  // The silence noted while connecting takes effect here: "online" goes out as "no-answer" since
  // 5000, and the next good verdict turns it into "online".
  feed.PublishLink("online");
  feed.SetModuleHealth(true, 0);
  feed.SetModuleHealth(true, 0);       // no change, nothing published
  feed.SetModuleHealth(false, 7000);
  feed.PublishLink("lost");            // the controller's word holds while not online
  // The verdict turns good while the link is lost. Nothing goes out now, but the next "online" is
  // then passed on unchanged.
  feed.SetModuleHealth(true, 0);
  feed.PublishLink("online");
  std::vector<std::string> states;
  for (const TModuleEvent& e : Drain(*sub))
    if (e.Type == TModuleEventType::Link) states.push_back(e.Link + (e.SinceMs ? "@" + std::to_string(e.SinceMs) : ""));
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "no-answer@5000", "online", "no-answer@7000", "lost",
                                              "online"}));
  EXPECT_EQ(feed.LastLink().Link, "online");
  EXPECT_TRUE(feed.Health().Answering);
}

TEST(ModuleFeed, NextWaitsForAnEventAndCloseEndsIt) {
  TModuleFeed feed;
  auto sub = feed.Subscribe("waiter");
  TModuleEvent e;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sub->Next(e, 30ms));
  // The limit is a little under the 30 ms asked for, to allow for the clock and the timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    feed.PublishCommand("mqtt", "type=s&id=2", TCommandOutcome::Refused);
  });
  ASSERT_TRUE(sub->Next(e, 5s));
  publisher.join();
  EXPECT_EQ(e.Type, TModuleEventType::Command);
  EXPECT_EQ(e.Source, "mqtt");
  // The refused outcome reaches the subscriber as a command that was not done.
  EXPECT_FALSE(e.Done);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    sub->Close();
  });
  start = std::chrono::steady_clock::now();
  // Close must wake a Next that is already waiting; otherwise this call would last its full 10 s.
  EXPECT_FALSE(sub->Next(e, 10s));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(sub->Closed());
  // A closed subscription takes in nothing more, so this event must not come out of it.
  feed.PublishLang('e');
  EXPECT_FALSE(sub->Next(e, 0ms));
}

// The poll thread publishes the module's picture, a new one only when something
// changed, and the command path publishes each command with its result.
TEST(ModuleFeed, PollThreadPublishesPicturesOfTheModule) {
  TSimModelConfig config = SimModel("RS", 4, 3);
  config.UserName = "Hall";
  config.ProductNumber = 12;
  config.SerialNumber = 345;
  TCoreSimModule sim(config, OwnLoopback(41));
  TTarvoFX fx;
  // The subscription is made before the connection, so the first pictures are already queued for
  // it.
  auto sub = fx.Feed().Subscribe("test");
  TTarvoManager& m = *fx.TarvoManager();
  m.Tarvo->SetTimeout(500);
  m.SetConnectionString(sim.ConnectionString());
  m.BeginWrite();
  m.Tarvo->SetAddress(0x31);
  ASSERT_TRUE(m.Connect());
  m.EndWrite();

  // Waits for a published picture that satisfies the condition.
  auto waitFor = [&](const std::function<bool(const TModulePicture&)>& ok) -> std::shared_ptr<const TModulePicture> {
    // Events that do not match are taken off the queue and lost, so the waits below must stand in
    // the order in which their events come.
    auto end = std::chrono::steady_clock::now() + 15s;
    TModuleEvent e;
    while (std::chrono::steady_clock::now() < end)
      if (sub->Next(e, 200ms) && e.Type == TModuleEventType::Picture && ok(*e.Picture)) return e.Picture;
    return nullptr;
  };
  auto first = waitFor([](const TModulePicture& p) { return p.Valid && p.InputsCurrent(); });
  ASSERT_TRUE(first);
  // The id is made of the product number 12 and the serial number 345, each filled up to four
  // digits.
  EXPECT_EQ(first->ModuleId(), "tarvo-0012-0345");
  EXPECT_EQ(first->Configuration->Name, "Hall");
  EXPECT_EQ(first->Inputs.size(), 4u);
  EXPECT_EQ(first->Outputs.size(), 3u);
  EXPECT_EQ(first->Counters.size(), 4u);

  // An idle module: cycles go on, no new picture.
  std::uint64_t cycles = fx.WorkThread()->CycleCount();
  // The count is read before the picture, and four more cycles must then pass, so the comparison
  // covers several full polls of an unchanged module.
  std::shared_ptr<const TModulePicture> settled = fx.Feed().Picture();
  while (fx.WorkThread()->CycleCount() < cycles + 4) std::this_thread::sleep_for(20ms);
  std::shared_ptr<const TModulePicture> later = fx.Feed().Picture();
  EXPECT_EQ(later->Sequence, settled->Sequence) << "a picture without a change";

  // The simulator numbers inputs from 1 and the picture indexes them from 0, so input 3 is
  // Inputs[2].
  sim.Module.SetInput(3, true);
  auto changed = waitFor([](const TModulePicture& p) { return p.Inputs.size() == 4 && p.Inputs[2]; });
  ASSERT_TRUE(changed);
  EXPECT_GT(changed->Sequence, settled->Sequence);
  // This compares two shared pointers, so it holds only if both pictures point to the same
  // configuration object; an equal copy would fail.
  EXPECT_EQ(changed->Configuration, settled->Configuration) << "the configuration is shared, not copied";

  std::string reply;
  EXPECT_TRUE(fx.ExecuteCommand({{"type", "s"}, {"id", "2"}}, reply, "test"));
  TModuleEvent e;
  bool seen = false;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!seen && std::chrono::steady_clock::now() < end)
    seen = sub->Next(e, 200ms) && e.Type == TModuleEventType::Command;
  ASSERT_TRUE(seen);
  EXPECT_EQ(e.Source, "test");
  EXPECT_TRUE(e.Done);
  EXPECT_NE(e.Text.find("type=s"), std::string::npos);
  // The command's result alone does not prove the switching; a later picture must show output 2,
  // at index 1, as on.
  EXPECT_TRUE(waitFor([](const TModulePicture& p) { return p.Outputs.size() == 3 && p.Outputs[1]; }));

  m.Disconnect();
  EXPECT_TRUE(waitFor([](const TModulePicture& p) { return !p.Valid; }));
  sub.reset();
}
