#include "tests/support/uTestLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/uTestWait.h"

using namespace std::chrono;
using tarvo::comm::ICommunicationInterface;
using tarvo::comm::TCINotifyEvent;

namespace {

// Collects what a subscriber would see: the thread of each notice and the bytes read.
struct TReader {
  std::mutex M;
  std::string Bytes;
  std::thread::id Thread;
  std::atomic<int> Notices{0};

  void OnData(ICommunicationInterface* sender) {
    std::string chunk;
    sender->Read(chunk);
    std::lock_guard<std::mutex> g(M);
    Bytes += chunk;
    Thread = std::this_thread::get_id();
    ++Notices;
  }
  std::string Get() {
    std::lock_guard<std::mutex> g(M);
    return Bytes;
  }
};


TEST(TestLink, RepliesArriveOnDeliveryThreadAfterWrite) {
  TRef<TTestLink> link = MakeRef<TTestLink>([](const std::string& req) { return "re:" + req; });
  TReader reader;
  link->SetOnDataRcv(TCINotifyEvent::Bind(&reader, &TReader::OnData));
  EXPECT_EQ(link->Write("x"), 0);  // closed: nothing accepted
  ASSERT_TRUE(link->Open());
  EXPECT_EQ(link->Write("ping"), 4);
  ASSERT_TRUE(WaitUntil([&] { return reader.Get() == "re:ping"; }));
  EXPECT_NE(reader.Thread, std::this_thread::get_id());
  EXPECT_EQ(link->Written(), std::vector<std::string>{"ping"});
  link->SetOnDataRcv({});
}

TEST(TestLink, DelayedSilentAndInjectedBytes) {
  TRef<TTestLink> link = MakeRef<TTestLink>([](const std::string& req) { return req == "quiet" ? "" : req; });
  ASSERT_TRUE(link->Open());
  link->SetReplyDelayMs(150);
  const auto start = steady_clock::now();
  link->Write("late");
  ASSERT_TRUE(WaitUntil([&] { return link->BytesWaiting() == 4; }));
  EXPECT_GE(steady_clock::now() - start, milliseconds(140));
  std::string got;
  link->Read(got);
  EXPECT_EQ(got, "late");

  link->SetReplyDelayMs(0);
  link->Write("quiet");
  ASSERT_TRUE(link->WaitIdle(1000));
  EXPECT_EQ(link->BytesWaiting(), 0);

  // Waiting bytes get no notice of their own; injected ones do, and the subscriber
  // then finds both. Nothing reads before the notice, so it cannot be missed.
  const std::size_t notices = link->NoticeCount();
  link->InjectWaiting("wait");
  EXPECT_EQ(link->BytesWaiting(), 4);
  ASSERT_TRUE(link->WaitIdle(1000));
  EXPECT_EQ(link->NoticeCount(), notices);
  link->Inject("more");
  ASSERT_TRUE(WaitUntil([&] { return link->NoticeCount() == notices + 1; }));
  EXPECT_EQ(link->BytesWaiting(), 8);
  link->Read(got);
  EXPECT_EQ(got, "waitmore");
}

TEST(TestLink, ClosedLinkDropsLateReplies) {
  TRef<TTestLink> link = MakeRef<TTestLink>([](const std::string& req) { return req; });
  ASSERT_TRUE(link->Open());
  link->SetReplyDelayMs(100);
  link->Write("gone");
  ASSERT_TRUE(link->Close(false));
  ASSERT_TRUE(link->WaitIdle(1000));
  EXPECT_EQ(link->BytesWaiting(), 0);
  EXPECT_FALSE(link->GetActive());
}

TEST(TestLink, LastReferenceMayBeDroppedInsideNotice) {
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  struct THolder {
    TRef<TTestLink> Link;
    std::atomic<bool>* Released;
    std::atomic<bool>* Done;
    void OnData(ICommunicationInterface* sender) {
      std::string s;
      sender->Read(s);
      // Only once the test has let go is the handler's reference the last one.
      WaitUntil([&] { return Released->load(); });
      Link = nullptr;  // the handler lets go of the link
      *Done = true;
    }
  } holder;
  holder.Released = &released;
  holder.Done = &done;
  TRef<TTestLink> link = MakeRef<TTestLink>([](const std::string& req) { return req; });
  holder.Link = link;
  link->SetOnDataRcv(TCINotifyEvent::Bind(&holder, &THolder::OnData));
  link->Open();
  link->Write("bye");
  link = nullptr;  // never touch the link after this: the handler destroys it
  released = true;
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
}

}  // namespace
