#pragma once
// What the history keeps, decided from the module feed's events; no I/O and no threads,
// so every rule can be tested with made-up events and times:
// - every input and output change with its time and cause, from the I/O events and from
//   the pictures (a change the events missed, the first state of a new series). A
//   polled output change waits a moment for a confirmed command that asked for it and
//   then counts as caused by that command;
// - counters and the temperature when they change, at most once a second per series
//   (the newest value waits for its turn; a counter that falls is kept at once), and at
//   least once a minute while the module is online and the value is current;
// - link state changes with their reason, and commands with their result.
// Rows name the module identity they belong to; values the file already holds for a
// module (after a restart) are not kept again.
//
// Usage:
//   THistoryTracker tracker([&](const std::string& ident) { return lastValuesInFile(ident); });
//   TTrackedRows rows;
//   tracker.Handle(event, nowMs, rows);   // for each feed event
//   tracker.Tick(nowMs, rows);            // now and then (values due, keep-alive)
//
// Thread rules: one thread (the recorder's).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uCore_ModuleFeed.h"
#include "history/record/uCommandTargets.h"
#include "history/store/uHistoryStore.h"

namespace tarvo::history {

struct TTrackedRow {
  enum class TType { Sample, Event, Series };
  TType Type = TType::Sample;
  std::string Module;      // the module identity ("tarvo-0012-0345")
  TSeriesKey Key;          // Sample, Series
  TSampleRecord Sample;    // Sample
  TEventRecord Event;      // Event
  std::string Label;       // Series: the module's name for it
  std::string Unit;        // Series: the temperature's unit letter
  bool Shown = true;       // Series
};
using TTrackedRows = std::vector<TTrackedRow>;

struct TTrackerTiming {
  std::int64_t MinSampleMs = 1000;   // a value series keeps at most one value per this time
  std::int64_t KeepAliveMs = 60000;  // and at least one per this time while current
  std::int64_t SettleMs = 1500;      // how far apart a command and the change it caused may be
};

// The newest sample of each series of a module, as the file holds them.
using TLastValues = std::map<TSeriesKey, TSampleRecord>;
using TLastValuesLoader = std::function<TLastValues(const std::string& ident)>;

class THistoryTracker {
 public:
  explicit THistoryTracker(TLastValuesLoader loader, TTrackerTiming timing = {});

  // The module the rows belong to until a picture names one: the one seen last.
  void SetModule(const std::string& ident);
  const std::string& Module() const { return FModule; }

  void Handle(const tarvo::core::TModuleEvent& event, std::int64_t nowMs, TTrackedRows& out);
  void Tick(std::int64_t nowMs, TTrackedRows& out);
  // Everything that waits, now; then the link goes offline because the program stops.
  void Stop(std::int64_t nowMs, TTrackedRows& out);

 private:
  struct TSeriesState {
    std::optional<double> Last;   // the value kept last (this run or the file)
    std::int64_t LastMs = 0;      // its time
    std::int64_t KeptAt = 0;      // the clock when it was kept (0: not this run)
    std::optional<TSampleRecord> Pending;  // a newer value waiting for its turn
  };
  struct THeld {
    std::string Module;
    TSeriesKey Key;
    TSampleRecord Sample;
    std::int64_t Until = 0;
  };
  struct TRecentCommand {
    std::int64_t TimeMs = 0;
    std::vector<TCommandTarget> Targets;
  };

  void OnPicture(const std::shared_ptr<const tarvo::core::TModulePicture>& picture, std::int64_t nowMs,
                 TTrackedRows& out);
  void OnIo(const tarvo::core::TModuleEvent& event, std::int64_t nowMs, TTrackedRows& out);
  void OnLink(const tarvo::core::TModuleEvent& event, TTrackedRows& out);
  void OnCommand(const tarvo::core::TModuleEvent& event, TTrackedRows& out);
  void SwitchModule(const std::string& ident, std::int64_t nowMs, TTrackedRows& out);
  void EmitSeriesInfo(const tarvo::core::TModulePicture& picture, TTrackedRows& out);
  void ObserveState(TSeriesKey key, bool state, std::int64_t timeMs, TChangeCause cause, std::int64_t nowMs,
                    TTrackedRows& out);
  void ObserveValue(TSeriesKey key, double value, std::int64_t timeMs, std::int64_t nowMs, TTrackedRows& out);
  void Keep(TSeriesKey key, TSampleRecord sample, std::int64_t nowMs, TTrackedRows& out);
  void EmitSample(const std::string& module, TSeriesKey key, const TSampleRecord& sample, TTrackedRows& out);
  void EmitEvent(const TEventRecord& event, TTrackedRows& out);
  bool Asks(const TRecentCommand& command, TSeriesKey key, bool state, std::int64_t timeMs) const;
  bool CommandAsked(TSeriesKey key, bool state, std::int64_t timeMs) const;
  void FlushWaiting(std::int64_t nowMs, TTrackedRows& out);
  // Values and keep-alives of the newest picture, as the timing allows.
  void ForEachCurrentValue(const std::function<void(TSeriesKey, double)>& visit) const;

  TLastValuesLoader FLoader;
  const TTrackerTiming FTiming;
  std::string FModule;
  std::shared_ptr<const tarvo::core::TModulePicture> FPicture;
  std::string FLink;
  std::map<TSeriesKey, TSeriesState> FSeries;
  std::deque<THeld> FHeld;
  std::deque<TRecentCommand> FCommands;
  std::vector<TEventRecord> FUnassigned;  // link events before any module was known
};

}  // namespace tarvo::history
