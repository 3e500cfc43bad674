// The link's counters and the module's health, fed request outcomes by hand.

#include "core/uCore_LinkQuality.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace tarvo::core;

namespace {

// Drives TLinkQuality through a link's life and checks its two results, the counters in Figures
// and the verdict whether the module answers. LinkOpened starts a link, RequestDone reports each
// outcome with its round trip in microseconds, and LinkClosing changes how later hang-ups count
// until the next LinkOpened. A change of the verdict reaches the listener, the health mark and the
// attribute text. The times come from the system clock, so the tests compare them with NowMs
// within a tolerance.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t Failures(const TLinkQualityFigures& f, TLinkFailure kind) {
  return f.Failures[static_cast<std::size_t>(kind)];
}

TEST(LinkQuality, CountsEachOutcomeWhereItBelongs) {
  TLinkQuality q;
  q.LinkOpened();
  q.RequestDone(0x31, TKorvelOutcome::Ok, 800);     // 0.8 ms: first bucket
  q.RequestDone(0x32, TKorvelOutcome::Ok, 1500);    // second
  q.RequestDone(0x20, TKorvelOutcome::Refused, 3000);
  q.RequestDone(0x31, TKorvelOutcome::TimeOut, 0);
  q.RequestDone(0x31, TKorvelOutcome::BadChecksum, 0);
  q.RequestDone(0x33, TKorvelOutcome::HangUp, 0);
  q.RequestDone(0x33, TKorvelOutcome::NotSent, 0);  // never left: not a request of the link
  q.RequestDone(0x34, TKorvelOutcome::Ok, 7000000);  // above the last bound
  q.PollCycle();
  q.PollCycle();
  const TLinkQualityFigures f = q.Figures();
  // Eight outcomes were reported and the unsent one is left out, which gives 7.
  EXPECT_EQ(f.Requests, 7u);
  EXPECT_EQ(Failures(f, TLinkFailure::TimeOut), 1u);
  EXPECT_EQ(Failures(f, TLinkFailure::Checksum), 1u);
  EXPECT_EQ(Failures(f, TLinkFailure::Refused), 1u);
  EXPECT_EQ(Failures(f, TLinkFailure::HangUp), 1u);
  EXPECT_EQ(f.RoundTripCount, 4u);  // the answered ones, refusal included
  EXPECT_EQ(f.RoundTripBuckets[0], 1u);
  EXPECT_EQ(f.RoundTripBuckets[1], 1u);
  EXPECT_EQ(f.RoundTripBuckets[2], 1u);
  EXPECT_EQ(f.RoundTripBuckets.back(), 1u);
  // 800 + 1500 + 3000 + 7000000 microseconds make 7.0053 s.
  EXPECT_DOUBLE_EQ(f.RoundTripSumSeconds, 7.0053);
  EXPECT_EQ(f.PollCycles, 2u);
  EXPECT_EQ(f.FailuresLastMinute, 4u);
  ASSERT_TRUE(f.HasLastError);
  // The unsent request and the good answer that came after the hang-up do not replace the last
  // error.
  EXPECT_EQ(f.LastErrorKind, TLinkFailure::HangUp);
  EXPECT_EQ(f.LastErrorInst, 0x33);
  EXPECT_NEAR(static_cast<double>(f.LastErrorMs), static_cast<double>(NowMs()), 5000);
  // Of the sorted times 0.8, 1.5, 3 and 7000 ms the median is the upper middle one, not the mean
  // of the middle two.
  EXPECT_DOUBLE_EQ(f.RecentMedianMs, 3.0);
  EXPECT_DOUBLE_EQ(f.RecentP95Ms, 7000.0);
}

TEST(LinkQuality, HealthTurnsOnOneFailureAndBackOnTheFirstAnswer) {
  TLinkQuality q;
  std::vector<std::pair<bool, std::int64_t>> heard;
  q.SetHealthListener([&](bool answering, std::int64_t since) { heard.emplace_back(answering, since); });
  q.LinkOpened();
  q.RequestDone(0x31, TKorvelOutcome::Ok, 500);
  const std::int64_t answered = NowMs();
  EXPECT_TRUE(q.Answering());
  EXPECT_EQ(q.HealthAttributes(), "");
  const std::uint64_t mark = q.HealthMark();
  // A refusal is an answer; a time-out is not.
  q.RequestDone(0x31, TKorvelOutcome::Refused, 500);
  EXPECT_TRUE(q.Answering());
  q.RequestDone(0x31, TKorvelOutcome::TimeOut, 0);
  q.RequestDone(0x32, TKorvelOutcome::TimeOut, 0);  // once is enough: no second announcement
  EXPECT_FALSE(q.Answering());
  EXPECT_NE(q.HealthMark(), mark);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].first);
  // The silence is dated from the last answer, not from the request that failed.
  EXPECT_NEAR(static_cast<double>(heard[0].second), static_cast<double>(answered), 1000);
  EXPECT_EQ(q.HealthAttributes(), " link=\"no-answer\" since=\"" + IsoTimeMs(q.NotAnsweringSinceMs()) + "\"");
  q.RequestDone(0x31, TKorvelOutcome::Ok, 500);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[1].first);
  EXPECT_EQ(q.HealthAttributes(), "");
  // A new link starts answering; a link that never answered is silent since it opened.
  q.RequestDone(0x31, TKorvelOutcome::HangUp, 0);
  // Times are whole milliseconds; without the pause the opening could carry the same time as the
  // last answer, and the comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  q.LinkOpened();
  EXPECT_TRUE(q.Answering());
  q.RequestDone(0x31, TKorvelOutcome::TimeOut, 0);
  EXPECT_GT(q.NotAnsweringSinceMs(), q.Figures().LastAnswerMs);
  // The first opening is no reconnection, so two openings count as one.
  EXPECT_EQ(q.Figures().Reconnections, 1u);
  EXPECT_EQ(q.Figures().ReconnectionsToday, 1u);
  // The vector is destroyed before q, so the listener that refers to it is taken off first.
  q.SetHealthListener(nullptr);
}

TEST(LinkQuality, RequestsTheProgramEndsByClosingAreNoHangUps) {
  TLinkQuality q;
  q.LinkOpened();
  q.LinkClosing();
  q.RequestDone(0x31, TKorvelOutcome::HangUp, 0);
  EXPECT_TRUE(q.Answering());
  EXPECT_EQ(q.Figures().Requests, 0u);
  // Opening a link ends the effect of LinkClosing: the same hang-up now counts and turns the
  // verdict.
  q.LinkOpened();
  q.RequestDone(0x31, TKorvelOutcome::HangUp, 0);
  EXPECT_FALSE(q.Answering());
  EXPECT_EQ(Failures(q.Figures(), TLinkFailure::HangUp), 1u);
}

TEST(LinkQuality, IsoTimes) {
  EXPECT_EQ(IsoTimeMs(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTimeMs(1714557787123), "2024-05-01T10:03:07.123Z");
}

}  // namespace
