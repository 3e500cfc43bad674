/*
 * Gathers statistics on the link to the module and decides whether the module is answering. Each
 * finished request enters through RequestDone, which updates atomic counters and calls
 * SetAnswering when the state has to flip. Opening a link also sets the state to answering. State
 * changes, the listener and the list of reconnections are guarded by FHealthLock, while the
 * counters are read and written without it. Figures gathers everything into one snapshot, whose
 * counters may therefore be a few requests apart.
 */
#include "core/uCore_LinkQuality.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tarvo::core {

namespace {

constexpr std::int64_t DayMs = 24 * 3600 * 1000;

// Local midnight of today, as wall-clock milliseconds: the time of day taken off now
// (mktime would read the time zone anew on every call, on several threads at once).
std::int64_t LocalMidnightMs(std::int64_t nowMs) {
  // At 14:30:05 local time 52205 seconds are taken off, and the milliseconds fall away in the
  // division.
  std::time_t now = static_cast<std::time_t>(nowMs / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  const std::int64_t sinceMidnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return (static_cast<std::int64_t>(now) - sinceMidnight) * 1000;
}

// Needs a non-empty list in ascending order, since size() - 1 would wrap on an empty one. The
// index is p times the size, rounded down and capped at the last element: of 10 samples, 0.5 picks
// index 5 and 0.95 picks index 9. Microseconds in, milliseconds out.
double Percentile(const std::vector<std::uint32_t>& sorted, double p) {
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at] / 1000.0;
}

}  // namespace

const char* LinkFailureName(TLinkFailure kind) {
  switch (kind) {
    case TLinkFailure::TimeOut: return "timeout";
    case TLinkFailure::Checksum: return "checksum";
    case TLinkFailure::Refused: return "refused";
    case TLinkFailure::HangUp: return "hangup";
  }
  return "timeout";
}

// UTC text with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z.
std::string IsoTimeMs(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

TLinkQuality::TLinkQuality() = default;

std::int64_t TLinkQuality::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TLinkQuality::RequestDone(std::uint8_t inst, TKorvelOutcome outcome, std::uint32_t roundTripMicros) {
  if (outcome == TKorvelOutcome::NotSent) return;
  // A hang-up while the link is being closed is expected, so it counts neither as a request nor as
  // a failure.
  if (outcome == TKorvelOutcome::HangUp && FClosing.load(std::memory_order_acquire)) return;
  const std::int64_t now = NowMs();
  FRequests.fetch_add(1, std::memory_order_relaxed);
  if (KorvelAnswered(outcome)) {
    const double ms = roundTripMicros / 1000.0;
    // Upper bounds are inclusive, and a time above the last bound lands in one extra bucket after
    // it.
    std::size_t bucket = 0;
    while (bucket < RoundTripBoundsMs.size() && ms > RoundTripBoundsMs[bucket]) ++bucket;
    FBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
    FRoundTripCount.fetch_add(1, std::memory_order_relaxed);
    FRoundTripMicros.fetch_add(roundTripMicros, std::memory_order_relaxed);
    // fetch_add hands each thread its own slot number; the modulo turns FRecent into a ring that
    // overwrites its oldest entry.
    const std::uint64_t slot = FRecentNext.fetch_add(1, std::memory_order_relaxed);
    FRecent[slot % RecentSize].store(roundTripMicros, std::memory_order_relaxed);
    FLastAnswerMs.store(now, std::memory_order_release);
    // A refusal is still an answer: it adds to the round trips and to the failures, yet leaves the
    // link answering.
    if (outcome == TKorvelOutcome::Refused) CountFailure(TLinkFailure::Refused, inst, now);
    // Testing first spares the mutex on the usual path; SetAnswering tests again under the lock.
    if (!FAnswering.load(std::memory_order_acquire)) SetAnswering(true);
    return;
  }
  CountFailure(outcome == TKorvelOutcome::BadChecksum ? TLinkFailure::Checksum
               : outcome == TKorvelOutcome::HangUp    ? TLinkFailure::HangUp
                                                      : TLinkFailure::TimeOut,
               inst, now);
  if (FAnswering.load(std::memory_order_acquire)) SetAnswering(false);
}

void TLinkQuality::CountFailure(TLinkFailure kind, std::uint8_t inst, std::int64_t nowMs) {
  FFailures[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  // Time, kind and inst share one atomic word so that a reader never mixes two errors: time 1000,
  // kind 1 and inst 5 give 65536261. Zero stands for no error yet.
  FLastError.store((static_cast<std::uint64_t>(nowMs) << 16) | (static_cast<std::uint64_t>(kind) << 8) | inst,
                   std::memory_order_relaxed);
  const std::int64_t second = nowMs / 1000;
  // Sixty slots, one per second of the last minute; seconds 125 and 185 both use slot 5, so the
  // slot also stores which second it counts.
  TSecond& s = FFailureSeconds[static_cast<std::size_t>(second % 60)];
  std::int64_t seen = s.Second.load(std::memory_order_relaxed);
  // The first failure in a new second starts its count over (a rare race may lose one).
  if (seen != second && s.Second.compare_exchange_strong(seen, second, std::memory_order_relaxed))
    s.Count.store(0, std::memory_order_relaxed);
  s.Count.fetch_add(1, std::memory_order_relaxed);
}

// The listener runs with FHealthLock held, which keeps its calls in the order of the changes. It
// must not call back into anything that takes this lock, such as Figures or SetHealthListener, or
// it would deadlock.
void TLinkQuality::SetAnswering(bool answering) {
  std::lock_guard<std::mutex> g(FHealthLock);
  if (FAnswering.load(std::memory_order_relaxed) == answering) return;
  FAnswering.store(answering, std::memory_order_release);
  FHealthMark.fetch_add(1, std::memory_order_acq_rel);
  if (FListener) FListener(answering, answering ? 0 : NotAnsweringSinceMs());
}

void TLinkQuality::LinkOpened() {
  const std::int64_t now = NowMs();
  // The first opening is no reconnection; fetch_add returns the count before this one.
  const bool again = FLinkOpenings.fetch_add(1, std::memory_order_relaxed) > 0;
  FClosing.store(false, std::memory_order_release);
  FOpenedMs.store(now, std::memory_order_release);
  // Entries older than two days are dropped. The entry just added ends that loop, so it needs no
  // test for an empty list.
  if (again) {
    std::lock_guard<std::mutex> g(FHealthLock);
    FReconnections.push_back(now);
    while (FReconnections.front() < now - 2 * DayMs) FReconnections.pop_front();
  }
  // A fresh link is taken as answering until a request fails.
  SetAnswering(true);
}

void TLinkQuality::SetHealthListener(THealthListener listener) {
  std::lock_guard<std::mutex> g(FHealthLock);
  FListener = std::move(listener);
}

// Takes no lock, so SetAnswering can call it while holding FHealthLock. With the link opened at
// 5000, a last answer at 3000 gives 5000 and one at 7000 gives 7000.
std::int64_t TLinkQuality::NotAnsweringSinceMs() const {
  const std::int64_t answer = FLastAnswerMs.load(std::memory_order_acquire);
  const std::int64_t opened = FOpenedMs.load(std::memory_order_acquire);
  // No answer since the link opened: since the opening.
  return answer >= opened || opened == 0 ? answer : opened;
}

std::string TLinkQuality::HealthAttributes() const {
  if (Answering()) return {};
  // The leading space lets the text follow other attributes directly.
  return " link=\"no-answer\" since=\"" + IsoTimeMs(NotAnsweringSinceMs()) + "\"";
}

TLinkQualityFigures TLinkQuality::Figures() const {
  TLinkQualityFigures f;
  const std::int64_t now = NowMs();
  f.Requests = FRequests.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < LinkFailureKinds; ++i) f.Failures[i] = FFailures[i].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < FBuckets.size(); ++i) f.RoundTripBuckets[i] = FBuckets[i].load(std::memory_order_relaxed);
  f.RoundTripCount = 0;
  for (std::uint64_t n : f.RoundTripBuckets) f.RoundTripCount += n;  // consistent with the buckets
  f.RoundTripSumSeconds = FRoundTripMicros.load(std::memory_order_relaxed) / 1e6;
  f.PollCycles = FPollCycles.load(std::memory_order_relaxed);
  f.LinkOpenings = FLinkOpenings.load(std::memory_order_relaxed);
  // The guard keeps zero openings from giving a reconnection count below zero.
  f.Reconnections = f.LinkOpenings > 0 ? f.LinkOpenings - 1 : 0;
  if (const std::uint64_t last = FLastError.load(std::memory_order_relaxed)) {
    f.HasLastError = true;
    f.LastErrorMs = static_cast<std::int64_t>(last >> 16);
    f.LastErrorKind = static_cast<TLinkFailure>((last >> 8) & 0xFF);
    f.LastErrorInst = static_cast<std::uint8_t>(last & 0xFF);
  }
  f.Answering = Answering();
  f.LastAnswerMs = FLastAnswerMs.load(std::memory_order_acquire);
  f.NotAnsweringSinceMs = f.Answering ? 0 : NotAnsweringSinceMs();

  const std::uint64_t next = FRecentNext.load(std::memory_order_relaxed);
  std::vector<std::uint32_t> recent;
  // Starts at the oldest entry still in the ring, or at 0 while it has not yet filled.
  for (std::uint64_t i = next > RecentSize ? next - RecentSize : 0; i < next; ++i)
    recent.push_back(FRecent[i % RecentSize].load(std::memory_order_relaxed));
  if (!recent.empty()) {
    std::sort(recent.begin(), recent.end());
    f.RecentMedianMs = Percentile(recent, 0.5);
    f.RecentP95Ms = Percentile(recent, 0.95);
  }
  // At second 200 the slots for seconds 141 to 200 count; older ones are stale leftovers.
  const std::int64_t second = now / 1000;
  for (const TSecond& s : FFailureSeconds)
    if (s.Second.load(std::memory_order_relaxed) > second - 60) f.FailuresLastMinute += s.Count.load(std::memory_order_relaxed);
  const std::int64_t midnight = LocalMidnightMs(now);
  std::lock_guard<std::mutex> g(FHealthLock);
  for (std::int64_t at : FReconnections)
    if (at >= midnight) ++f.ReconnectionsToday;
  return f;
}

}  // namespace tarvo::core
