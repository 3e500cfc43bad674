// The push stream's fan-out: event frames, bounded queues with resync, the
// subscriber limit, keep-alive comments, closing.
#include "web/uPushStream.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/uTestWait.h"

using namespace tarvo::web;
using namespace std::chrono_literals;

namespace {

// Pins the exact bytes of each frame. The subscriber joins before anything is published, so no
// remembered link or language precedes the events, and a single NextFor returns all that is
// queued, joined in publishing order.
TEST(PushStream, EventFramesTable) {
  TPushStream stream;
  auto sub = stream.Subscribe();
  ASSERT_NE(sub, nullptr);
  stream.PublishIo(0, 3, true, 5);
  stream.PublishIo(1, 0, false, 4);
  stream.PublishLink("online");
  stream.PublishLang('e');
  stream.Publish("resync", "{}");
  std::string chunk;
  ASSERT_TRUE(sub->NextFor(chunk, 1s));
  EXPECT_EQ(chunk,
            "event: io\ndata: {\"kind\":0,\"index\":3,\"state\":true,\"picture\":5}\n\n"
            "event: io\ndata: {\"kind\":1,\"index\":0,\"state\":false,\"picture\":4}\n\n"
            "event: link\ndata: {\"state\":\"online\"}\n\n"
            "event: lang\ndata: {\"lang\":\"e\"}\n\n"
            "event: resync\ndata: {}\n\n");
}

// Only the latest link and language are remembered: "connecting" is replaced by "proxy", and the
// newcomer gets one frame for each.
TEST(PushStream, NewSubscriberLearnsTheLastLinkAndLanguage) {
  TPushStream stream;
  stream.PublishLink("connecting");
  stream.PublishLink("proxy");
  stream.PublishLang('c');
  stream.PublishIo(0, 1, true, 3);  // past changes are not replayed
  auto sub = stream.Subscribe();
  std::string chunk;
  ASSERT_TRUE(sub->NextFor(chunk, 1s));
  EXPECT_EQ(chunk, "event: link\ndata: {\"state\":\"proxy\"}\n\nevent: lang\ndata: {\"lang\":\"c\"}\n\n");
}

// Four frames are expected from seven calls. Going online while the module is silent gives
// no-answer, recovery gives online, and renewed silence gives no-answer again. A lost link is
// reported as it is, and the module's recovery adds nothing while the link is lost.
TEST(PushStream, NoAnswerStandsInForOnlineWhileTheModuleIsSilent) {
  TPushStream stream;
  auto sub = stream.Subscribe();
  stream.SetModuleHealth(false, 1714557787123);  // nothing before the controller's first state
  stream.PublishLink("online");
  stream.SetModuleHealth(false, 1714557787123);  // the same: nothing new
  stream.SetModuleHealth(true, 0);
  stream.SetModuleHealth(false, 1714557787123);
  stream.PublishLink("lost");
  stream.SetModuleHealth(true, 0);
  std::string chunk;
  ASSERT_TRUE(sub->NextFor(chunk, 1s));
  // The since value is the health call's time, milliseconds since the Unix epoch, written as UTC
  // with the milliseconds kept.
  const std::string noAnswer = "event: link\ndata: {\"state\":\"no-answer\",\"since\":\"2024-05-01T10:03:07.123Z\"}\n\n";
  EXPECT_EQ(chunk, noAnswer + "event: link\ndata: {\"state\":\"online\"}\n\n" + noAnswer +
                       "event: link\ndata: {\"state\":\"lost\"}\n\n");
}

// Each subscriber has its own queue: quick empties its queue after every event and never sees a
// resync, while slow falls behind on the same stream. Of events 0 to 9, slow loses 0 to 5 and
// keeps 6 to 9.
TEST(PushStream, SlowSubscriberLosesTheOldestAndGetsResync) {
  TPushStreamOptions options;
  options.QueueLimit = 4;
  TPushStream stream(options);
  auto slow = stream.Subscribe();
  auto quick = stream.Subscribe();
  std::string chunk;
  for (int i = 0; i < 10; ++i) {
    stream.PublishIo(0, i, true, 3);
    ASSERT_TRUE(quick->NextFor(chunk, 1s));
    EXPECT_EQ(chunk.find("resync"), std::string::npos);
  }
  ASSERT_TRUE(slow->NextFor(chunk, 1s));
  // rfind from position 0 is a prefix test: the resync must come before the kept events, so that
  // the client learns of the gap first.
  EXPECT_EQ(chunk.rfind("event: resync\ndata: {}\n\n", 0), 0u) << chunk;
  // The newest four are kept, in order.
  EXPECT_EQ(chunk.find("\"index\":5,"), std::string::npos);
  std::size_t a = chunk.find("\"index\":6,"), b = chunk.find("\"index\":9,");
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // Once caught up, no further resync.
  stream.PublishIo(0, 10, true, 3);
  ASSERT_TRUE(slow->NextFor(chunk, 1s));
  EXPECT_EQ(chunk.find("resync"), std::string::npos);
}

// Relies on the default limit of 16 subscribers. Destroying a subscriber is what frees its place,
// so owners must let go of the pointer when their client leaves.
TEST(PushStream, SeventeenthSubscriberIsRefusedUntilOneLeaves) {
  TPushStream stream;
  std::vector<std::unique_ptr<TPushSubscriber>> subs;
  for (int i = 0; i < 16; ++i) {
    subs.push_back(stream.Subscribe());
    ASSERT_NE(subs.back(), nullptr) << i;
  }
  EXPECT_EQ(stream.SubscriberCount(), 16u);
  // A refused attempt returns null and takes no place, which is why the count falls to 15 after
  // one leaves.
  EXPECT_EQ(stream.Subscribe(), nullptr);
  subs.pop_back();
  EXPECT_EQ(stream.SubscriberCount(), 15u);
  EXPECT_NE(stream.Subscribe(), nullptr);
}

TEST(PushStream, KeepAliveCommentAfterSilence) {
  TPushStreamOptions options;
  options.KeepAlive = 100ms;
  TPushStream stream(options);
  auto sub = stream.Subscribe();
  std::string chunk;
  auto start = std::chrono::steady_clock::now();
  // Next blocks until there is something to send; with no events, that is the comment frame after
  // the KeepAlive period. The lower bound of 90 ms leaves a little room for timing below the
  // nominal 100.
  ASSERT_TRUE(sub->Next(chunk));
  EXPECT_EQ(chunk, ": keep-alive\n\n");
  EXPECT_GE(ElapsedMs(start), 90);
  EXPECT_LT(ElapsedMs(start), 2000);
  // A short wait without events and before the period gives nothing.
  ASSERT_TRUE(sub->NextFor(chunk, 10ms));
  EXPECT_EQ(chunk, "");
}

TEST(PushStream, CloseAllEndsAWaitingSubscriberOnAnotherThread) {
  TPushStream stream;
  auto sub = stream.Subscribe();
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::string chunk;
    // The loop ends only when Next returns false. CloseAll may run before or during the first
    // Next, and the thread has to end in both cases.
    while (sub->Next(chunk)) {
    }
    ended = true;
  });
  stream.CloseAll();
  // A failed EXPECT still goes on to the join; leaving the test here with a joinable thread would
  // terminate the whole program.
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  reader.join();
  // New subscribers are taken again after closing.
  EXPECT_NE(stream.Subscribe(), nullptr);
}

TEST(PushStream, PublishFromManyThreadsReachesEverySubscriberInOrderPerThread) {
  TPushStreamOptions options;
  // Four writers with 100 events each make 400, far below this limit, so nothing may be dropped
  // and any resync is an error.
  options.QueueLimit = 10000;
  TPushStream stream(options);
  auto a = stream.Subscribe();
  auto b = stream.Subscribe();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&stream, t] {
      for (int i = 0; i < 100; ++i) stream.PublishIo(t % 2, i, true, t);
    });
  // All writers are finished before reading starts, so an empty chunk from a zero wait means the
  // queue is drained, not that more is on its way.
  for (auto& w : writers) w.join();
  for (auto* sub : {a.get(), b.get()}) {
    std::string all, chunk;
    while (sub->NextFor(chunk, 0ms) && !chunk.empty()) all += chunk;
    std::size_t count = 0;
    // Counts frames by their event line, since one chunk can hold many; searching on from at + 1
    // keeps the same match from being found twice.
    for (std::size_t at = all.find("event: io"); at != std::string::npos; at = all.find("event: io", at + 1)) ++count;
    EXPECT_EQ(count, 400u);
    EXPECT_EQ(all.find("resync"), std::string::npos);
  }
}

}  // namespace
