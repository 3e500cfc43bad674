#pragma once
// The link's quality and the module's health as the core sees them: requests, failures
// by kind (time-out, checksum, refused, hang-up), round-trip times, poll cycles, link
// openings and the last error with its time; and whether the module answers at all,
// known within one failed request, apart from the link state the main controller keeps
// (an open link to a module that stopped answering is still "online" to it).
//
// The device engine reports every waited request here on the requesting thread (the
// poll thread, the command path, the window's connect). Each report costs a few relaxed
// atomic operations and two clock reads, so the counters stay on; only a change of the
// module's health takes a lock, to tell the listener in order.
//
// Usage:
//   TLinkQualityFigures f = manager.Quality().Figures();   // any thread
//   if (!manager.Quality().Answering()) ...  "not answering since" f.NotAnsweringSinceMs

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/uCore_XMLDocuments.h"
#include "protocol/uKorvelRequestOutcome.h"

namespace tarvo::core {

// The kinds of failed requests, as the metrics name them.
enum class TLinkFailure : std::uint8_t { TimeOut, Checksum, Refused, HangUp };
inline constexpr std::size_t LinkFailureKinds = 4;
const char* LinkFailureName(TLinkFailure kind);  // "timeout", "checksum", "refused", "hangup"

// Wall-clock milliseconds as ISO 8601 in UTC: "2024-05-01T10:03:07.123Z".
std::string IsoTimeMs(std::int64_t ms);

// Upper bounds (ms) of the round-trip histogram's buckets; one more bucket above the last.
inline constexpr std::array<double, 12> RoundTripBoundsMs = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};

// Thread rules: a plain value.
struct TLinkQualityFigures {
  std::uint64_t Requests = 0;  // waited requests that were sent
  std::array<std::uint64_t, LinkFailureKinds> Failures{};
  std::array<std::uint64_t, RoundTripBoundsMs.size() + 1> RoundTripBuckets{};  // answered requests per bucket
  std::uint64_t RoundTripCount = 0;
  double RoundTripSumSeconds = 0;
  std::uint64_t PollCycles = 0;
  std::uint64_t LinkOpenings = 0;
  std::uint64_t Reconnections = 0;  // openings after the first

  bool HasLastError = false;
  TLinkFailure LastErrorKind = TLinkFailure::TimeOut;
  std::uint8_t LastErrorInst = 0;
  std::int64_t LastErrorMs = 0;  // wall clock

  bool Answering = true;
  std::int64_t LastAnswerMs = 0;        // wall clock of the last answer; 0: none yet
  std::int64_t NotAnsweringSinceMs = 0;  // while not answering: the last answer (or the link's opening)

  // For the link view: the recent answers' round trip (ms; -1 without any), failures in
  // the last 60 s, link reconnections since local midnight.
  double RecentMedianMs = -1;
  double RecentP95Ms = -1;
  std::uint64_t FailuresLastMinute = 0;
  std::uint64_t ReconnectionsToday = 0;
};

// Thread rules: every operation from any thread. The health listener is set before the
// first request and called on the requesting thread, one change at a time, with the
// health lock held: it must not call back into this object.
class TLinkQuality : public IKorvelRequestObserver, public IHeartbeatHealth {
 public:
  using THealthListener = std::function<void(bool answering, std::int64_t sinceMs)>;

  TLinkQuality();

  // IKorvelRequestObserver
  void RequestDone(std::uint8_t inst, TKorvelOutcome outcome, std::uint32_t roundTripMicros) override;

  void PollCycle() { FPollCycles.fetch_add(1, std::memory_order_relaxed); }
  // A link was opened: counted, and the module counts as answering until a request fails.
  void LinkOpened();
  // The program closes the link: the requests this ends are not the module's hang-ups.
  void LinkClosing() { FClosing.store(true, std::memory_order_release); }
  void SetHealthListener(THealthListener listener);

  bool Answering() const { return FAnswering.load(std::memory_order_acquire); }
  // The time of the last answer while not answering (or when the link opened without one).
  std::int64_t NotAnsweringSinceMs() const;

  // IHeartbeatHealth: ` link="no-answer" since="<ISO time>"` while the module does not answer.
  std::uint64_t HealthMark() const override { return FHealthMark.load(std::memory_order_acquire); }
  std::string HealthAttributes() const override;

  TLinkQualityFigures Figures() const;

 private:
  static std::int64_t NowMs();
  void SetAnswering(bool answering);
  void CountFailure(TLinkFailure kind, std::uint8_t inst, std::int64_t nowMs);

  std::atomic<std::uint64_t> FRequests{0};
  std::array<std::atomic<std::uint64_t>, LinkFailureKinds> FFailures{};
  std::array<std::atomic<std::uint64_t>, RoundTripBoundsMs.size() + 1> FBuckets{};
  std::atomic<std::uint64_t> FRoundTripCount{0};
  std::atomic<std::uint64_t> FRoundTripMicros{0};
  std::atomic<std::uint64_t> FPollCycles{0};
  std::atomic<std::uint64_t> FLinkOpenings{0};
  // (time ms << 16) | (kind << 8) | instruction; 0: none.
  std::atomic<std::uint64_t> FLastError{0};

  // The last answers' round trips (µs), newest at FRecentNext - 1.
  static constexpr std::size_t RecentSize = 256;
  std::array<std::atomic<std::uint32_t>, RecentSize> FRecent{};
  std::atomic<std::uint64_t> FRecentNext{0};
  // Failures per second over the last minute, by the second they fell in.
  struct TSecond {
    std::atomic<std::int64_t> Second{-1};
    std::atomic<std::uint32_t> Count{0};
  };
  std::array<TSecond, 60> FFailureSeconds{};

  std::atomic<bool> FClosing{false};
  std::atomic<bool> FAnswering{true};
  std::atomic<std::int64_t> FLastAnswerMs{0};
  std::atomic<std::int64_t> FOpenedMs{0};
  std::atomic<std::uint64_t> FHealthMark{0};
  mutable std::mutex FHealthLock;  // a change of health and its announcement
  THealthListener FListener;
  std::deque<std::int64_t> FReconnections;  // wall-clock times of the last two days', under FHealthLock
};

}  // namespace tarvo::core
