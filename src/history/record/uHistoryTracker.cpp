/*
 * Turns feed events into rows by comparing each reported value with the last one kept for its
 * series. Pictures and I/O events meet in the same per-series state, so a change reported by both
 * gives one row. Some rows are delayed: polled output changes wait in a queue for a command that
 * explains them, and fast-changing values wait for their turn. Tick releases what is due, so it
 * has to be called regularly, and Stop or a change of module flushes the rest. Times in rows come
 * mostly from the events, while waiting is measured with the caller's nowMs.
 */
#include "history/record/uHistoryTracker.h"

#include <algorithm>

namespace tarvo::history {

namespace {

using tarvo::core::TModuleEvent;
using tarvo::core::TModuleEventType;
using tarvo::core::TModulePicture;

// A counter whose mode is "off" counts nothing: it is not kept.
bool Counts(const tarvo::core::DM_TInputData& input) { return !(input.CounterBit1 && input.CounterBit0); }

const char* UnitLetter(std::uint8_t units) { return units == 1 ? "F" : units == 2 ? "K" : "C"; }

// Any cause other than Reported or Command counts as Polled, which lets an output change wait for
// its command in ObserveState.
TChangeCause CauseOf(tarvo::core::TIoCause cause) {
  switch (cause) {
    case tarvo::core::TIoCause::Reported: return TChangeCause::Reported;
    case tarvo::core::TIoCause::Command: return TChangeCause::Command;
    case tarvo::core::TIoCause::Polled: break;
  }
  return TChangeCause::Polled;
}

constexpr std::size_t MaxUnassigned = 64;
// A time that steps back by less than this is moved just past the series' last one; a larger step
// back is kept as it is.
constexpr std::int64_t MaxBackwardBumpMs = 60000;

}  // namespace

THistoryTracker::THistoryTracker(TLastValuesLoader loader, TTrackerTiming timing)
    : FLoader(std::move(loader)), FTiming(timing) {}

// The recorder calls this before the first event, when nothing waits yet, so the discarded rows
// hold nothing.
void THistoryTracker::SetModule(const std::string& ident) {
  if (ident.empty() || ident == FModule) return;
  TTrackedRows ignored;
  SwitchModule(ident, 0, ignored);
}

void THistoryTracker::Handle(const TModuleEvent& event, std::int64_t nowMs, TTrackedRows& out) {
  switch (event.Type) {
    case TModuleEventType::Picture:
      if (event.Picture) OnPicture(event.Picture, nowMs, out);
      break;
    case TModuleEventType::Io: OnIo(event, nowMs, out); break;
    case TModuleEventType::Link: OnLink(event, out); break;
    case TModuleEventType::Command: OnCommand(event, out); break;
    case TModuleEventType::Lang:
    case TModuleEventType::Resync: break;  // the recorder turns a resync into a picture and a link event
  }
}

void THistoryTracker::SwitchModule(const std::string& ident, std::int64_t nowMs, TTrackedRows& out) {
  // Must come before FModule changes: Keep files the pending values under the current FModule, and
  // the clears below would drop them.
  FlushWaiting(nowMs, out);
  FModule = ident;
  FSeries.clear();
  FHeld.clear();
  FCommands.clear();
  if (FLoader)
    for (const auto& [key, sample] : FLoader(ident)) {
      // KeptAt stays 0 for values from the file, so a differing value is kept at once instead of
      // waiting out MinSampleMs.
      TSeriesState& s = FSeries[key];
      s.Last = sample.Value;
      s.LastMs = sample.TimeMs;
    }
  // FModule is set by now; with an empty one, EmitEvent would append to the very list being
  // walked.
  for (TEventRecord& e : FUnassigned) EmitEvent(e, out);
  FUnassigned.clear();
}

void THistoryTracker::OnPicture(const std::shared_ptr<const TModulePicture>& picture, std::int64_t nowMs,
                                TTrackedRows& out) {
  const TModulePicture& p = *picture;
  if (!p.Valid) {
    // Storing the invalid picture makes OnIo and the keep-alives pause, and makes the next valid
    // picture emit the series descriptions again.
    FPicture = picture;
    return;
  }
  const std::string ident = p.ModuleId();
  if (ident.empty()) return;
  const bool switched = ident != FModule;
  if (switched) SwitchModule(ident, nowMs, out);
  if (switched || !FPicture || !FPicture->Valid || FPicture->Configuration != p.Configuration) EmitSeriesInfo(p, out);
  // Has to be stored before ForEachCurrentValue below, which reads the values from FPicture.
  FPicture = picture;

  const TChangeCause cause = p.Cause == tarvo::core::TPictureCause::Reported ? TChangeCause::Reported
                                                                             : TChangeCause::Polled;
  if (p.InputsCurrent())
    for (std::size_t i = 0; i < p.Inputs.size(); ++i)
      ObserveState({TSeriesKind::Input, static_cast<int>(i) + 1}, p.Inputs[i], p.TimeMs, cause, nowMs, out);
  // Output changes found in a picture are passed as Polled whatever the picture's own cause, so
  // that ObserveState looks for a command behind them.
  if (p.OutputsCurrent())
    for (std::size_t i = 0; i < p.Outputs.size(); ++i)
      ObserveState({TSeriesKind::Output, static_cast<int>(i) + 1}, p.Outputs[i], p.TimeMs, TChangeCause::Polled,
                   nowMs, out);
  ForEachCurrentValue([&](TSeriesKey key, double value) { ObserveValue(key, value, p.TimeMs, nowMs, out); });
}

void THistoryTracker::ForEachCurrentValue(const std::function<void(TSeriesKey, double)>& visit) const {
  if (!FPicture || !FPicture->Valid) return;
  const TModulePicture& p = *FPicture;
  const auto& inputs = p.Configuration->Inputs;
  if (p.CountersCurrent())
    for (std::size_t i = 0; i < p.Counters.size() && i < inputs.size(); ++i)
      if (Counts(inputs[i])) visit({TSeriesKind::Counter, static_cast<int>(i) + 1}, static_cast<double>(p.Counters[i]));
  if (p.HasThermometer() && p.TemperatureCurrent()) visit({TSeriesKind::Temperature, 1}, p.Temperature);
}

// Rows are filed under FModule, so a switch must be finished before this runs.
void THistoryTracker::EmitSeriesInfo(const TModulePicture& p, TTrackedRows& out) {
  const auto& c = *p.Configuration;
  auto add = [&](TSeriesKey key, const std::string& label, const std::string& unit, bool shown) {
    TTrackedRow row;
    row.Type = TTrackedRow::TType::Series;
    row.Module = FModule;
    row.Key = key;
    row.Label = label;
    row.Unit = unit;
    row.Shown = shown;
    out.push_back(std::move(row));
  };
  for (std::size_t i = 0; i < c.Inputs.size(); ++i) {
    add({TSeriesKind::Input, static_cast<int>(i) + 1}, c.Inputs[i].Name, "", c.Inputs[i].Shown);
    // The same test as in ForEachCurrentValue, so a counter that is switched off gets neither a
    // description nor values.
    if (i < p.Counters.size() && Counts(c.Inputs[i]))
      add({TSeriesKind::Counter, static_cast<int>(i) + 1}, c.Inputs[i].Name, "", c.Inputs[i].Shown);
  }
  for (std::size_t i = 0; i < c.Outputs.size(); ++i)
    add({TSeriesKind::Output, static_cast<int>(i) + 1}, c.Outputs[i].Name, "", c.Outputs[i].Shown);
  if (!c.Thermometers.empty())
    add({TSeriesKind::Temperature, 1}, "", UnitLetter(c.TemperatureUnits), c.Thermometers[0].Shown);
}

void THistoryTracker::OnIo(const TModuleEvent& event, std::int64_t nowMs, TTrackedRows& out) {
  // Before the module is read an event cannot be placed; the next picture catches up.
  if (FModule.empty() || !FPicture || !FPicture->Valid || FPicture->ModuleId() != FModule) return;
  const bool input = event.IoKind == 0;
  const std::size_t count = input ? FPicture->Inputs.size() : FPicture->Outputs.size();
  // Event indexes start at 0, series numbers at 1. An index outside the current picture is
  // dropped.
  if (event.Index < 0 || static_cast<std::size_t>(event.Index) >= count) return;
  ObserveState({input ? TSeriesKind::Input : TSeriesKind::Output, event.Index + 1}, event.State, event.TimeMs,
               CauseOf(event.Cause), nowMs, out);
}

bool THistoryTracker::Asks(const TRecentCommand& command, TSeriesKey key, bool state, std::int64_t timeMs) const {
  if (key.Kind != TSeriesKind::Output) return false;
  // The window is open to both sides because change and command may arrive in either order: with
  // SettleMs 1500, a command at 10000 matches changes from 8500 to 11500. A target without a
  // state, a pulse, matches both on and off.
  if (timeMs < command.TimeMs - FTiming.SettleMs || timeMs > command.TimeMs + FTiming.SettleMs) return false;
  for (const TCommandTarget& t : command.Targets)
    if (t.Output == key.Number && (!t.State || *t.State == state)) return true;
  return false;
}

bool THistoryTracker::CommandAsked(TSeriesKey key, bool state, std::int64_t timeMs) const {
  return std::any_of(FCommands.begin(), FCommands.end(),
                     [&](const TRecentCommand& c) { return Asks(c, key, state, timeMs); });
}

void THistoryTracker::ObserveState(TSeriesKey key, bool state, std::int64_t timeMs, TChangeCause cause,
                                   std::int64_t nowMs, TTrackedRows& out) {
  TSeriesState& s = FSeries[key];
  const double value = state ? 1.0 : 0.0;
  // The state is remembered below even when the row is held back, so a repeat report during the
  // wait adds no second row.
  if (s.Last && *s.Last == value) return;
  s.Last = value;
  // Keeps times rising within a series: after 5000, a change stamped 4990 becomes 5001.
  if (timeMs <= s.LastMs && s.LastMs - timeMs < MaxBackwardBumpMs) timeMs = s.LastMs + 1;
  s.LastMs = timeMs;
  s.KeptAt = nowMs;
  TSampleRecord sample{timeMs, value, cause};
  if (key.Kind == TSeriesKind::Output && cause == TChangeCause::Polled) {
    if (CommandAsked(key, state, timeMs)) {
      sample.Cause = TChangeCause::Command;
    } else {
      // The command that caused it may be published a moment after the change.
      FHeld.push_back({FModule, key, sample, nowMs + FTiming.SettleMs});
      return;
    }
  }
  // Behind an earlier change of the same output that waits: after it, in order.
  for (auto held = FHeld.rbegin(); held != FHeld.rend(); ++held)
    if (held->Module == FModule && held->Key == key) {
      // Takes over the last entry's deadline, so deadlines do not run backwards here. Tick looks
      // at the front of the queue and stops at the first entry not yet due.
      FHeld.push_back({FModule, key, sample, FHeld.back().Until});
      return;
    }
  EmitSample(FModule, key, sample, out);
}

void THistoryTracker::ObserveValue(TSeriesKey key, double value, std::int64_t timeMs, std::int64_t nowMs,
                                   TTrackedRows& out) {
  TSeriesState& s = FSeries[key];
  if (s.Last && *s.Last == value) {
    s.Pending.reset();  // back where it was: nothing new to keep
    return;
  }
  // A falling counter skips the wait, and the pending peak goes out first: with 40 kept, 43
  // pending and 0 arriving, both 43 and 0 become rows. Otherwise the counts up to 43 would be
  // lost.
  const bool fell = key.Kind == TSeriesKind::Counter && s.Last && value < *s.Last;
  if (fell && s.Pending) Keep(key, *s.Pending, nowMs, out);
  if (!s.Last || fell || s.KeptAt == 0 || nowMs - s.KeptAt >= FTiming.MinSampleMs) {
    Keep(key, {timeMs, value, TChangeCause::None}, nowMs, out);
  } else {
    // Replaces an older pending value, so the newest wins: after a row at 10000, changes at 10400
    // and 10700 leave the second one for a Tick from 11000 on.
    s.Pending = TSampleRecord{timeMs, value, TChangeCause::None};
  }
}

// The sample is taken by value because callers pass *s.Pending, which is reset in here.
void THistoryTracker::Keep(TSeriesKey key, TSampleRecord sample, std::int64_t nowMs, TTrackedRows& out) {
  TSeriesState& s = FSeries[key];
  if (sample.TimeMs <= s.LastMs && s.LastMs - sample.TimeMs < MaxBackwardBumpMs) sample.TimeMs = s.LastMs + 1;
  s.Last = sample.Value;
  s.LastMs = sample.TimeMs;
  // The caller's clock, not the sample's time: the minimum gap and the keep-alive are both
  // measured from it.
  s.KeptAt = nowMs;
  s.Pending.reset();
  EmitSample(FModule, key, sample, out);
}

void THistoryTracker::EmitSample(const std::string& module, TSeriesKey key, const TSampleRecord& sample,
                                 TTrackedRows& out) {
  TTrackedRow row;
  row.Type = TTrackedRow::TType::Sample;
  row.Module = module;
  row.Key = key;
  row.Sample = sample;
  out.push_back(std::move(row));
}

void THistoryTracker::EmitEvent(const TEventRecord& event, TTrackedRows& out) {
  if (FModule.empty()) {
    // Events wait until SwitchModule names a module; once the list is full, further ones are
    // dropped.
    if (FUnassigned.size() < MaxUnassigned) FUnassigned.push_back(event);
    return;
  }
  TTrackedRow row;
  row.Type = TTrackedRow::TType::Event;
  row.Module = FModule;
  row.Event = event;
  out.push_back(std::move(row));
}

void THistoryTracker::OnLink(const TModuleEvent& event, TTrackedRows& out) {
  // A repeated state gives no row even if its reason differs, so the link event replayed after a
  // resync does no harm.
  if (event.Link == FLink) return;
  FLink = event.Link;
  TEventRecord e;
  e.TimeMs = event.TimeMs;
  e.Kind = TEventKind::Link;
  e.State = event.Link;
  e.Cause = event.Reason;
  EmitEvent(e, out);
}

void THistoryTracker::OnCommand(const TModuleEvent& event, TTrackedRows& out) {
  TEventRecord e;
  e.TimeMs = event.TimeMs;
  e.Kind = TEventKind::Command;
  e.Number = CommandNumber(event.Text);
  e.State = event.Done ? "done" : "refused";
  e.Cause = event.Source;
  e.Detail = event.Text;
  if (!event.Done && !event.Reason.empty()) e.Detail += " (" + event.Reason + ")";
  EmitEvent(e, out);
  // A refused command is recorded as an event but cannot be the cause of a change.
  if (!event.Done) return;
  // Without a valid picture the count is 0, so the command gets no targets and explains no change.
  const int outputs = FPicture && FPicture->Valid ? static_cast<int>(FPicture->Outputs.size()) : 0;
  TRecentCommand command{event.TimeMs, CommandTargets(event.Text, outputs)};
  if (command.Targets.empty()) return;
  // Changes seen before their command get the cause now, but stay queued until their deadline.
  // Later changes find the command in FCommands.
  for (THeld& held : FHeld)
    if (held.Module == FModule && Asks(command, held.Key, held.Sample.Value != 0.0, held.Sample.TimeMs))
      held.Sample.Cause = TChangeCause::Command;
  FCommands.push_back(std::move(command));
  // Only the last few seconds matter; a burst of commands stays bounded too.
  while (FCommands.size() > 64) FCommands.pop_front();
}

void THistoryTracker::Tick(std::int64_t nowMs, TTrackedRows& out) {
  // Held changes go out before the value series are looked at, in the order they were queued.
  while (!FHeld.empty() && FHeld.front().Until <= nowMs) {
    EmitSample(FHeld.front().Module, FHeld.front().Key, FHeld.front().Sample, out);
    FHeld.pop_front();
  }
  while (!FCommands.empty() && FCommands.front().TimeMs + 2 * FTiming.SettleMs < nowMs) FCommands.pop_front();
  // Keep finds the existing entry and inserts none, so the loop over FSeries stays valid.
  for (auto& [key, s] : FSeries)
    if (s.Pending && nowMs - s.KeptAt >= FTiming.MinSampleMs) Keep(key, *s.Pending, nowMs, out);
  if (FLink != "online") return;
  ForEachCurrentValue([&](TSeriesKey key, double value) {
    TSeriesState& s = FSeries[key];
    // A pending value goes out by the loop above, so it needs no keep-alive. KeptAt 0 means no row
    // in this run yet: a value equal to the one in the file is repeated at the first Tick while
    // online. The row carries nowMs, since it says the value still holds now.
    if (!s.Pending && (s.KeptAt == 0 || nowMs - s.KeptAt >= FTiming.KeepAliveMs))
      Keep(key, {nowMs, value, TChangeCause::None}, nowMs, out);
  });
}

// Ignores deadlines and the minimum gap. Held changes go out with whatever cause they have by now.
void THistoryTracker::FlushWaiting(std::int64_t nowMs, TTrackedRows& out) {
  for (const THeld& held : FHeld) EmitSample(held.Module, held.Key, held.Sample, out);
  FHeld.clear();
  for (auto& [key, s] : FSeries)
    if (s.Pending) Keep(key, *s.Pending, nowMs, out);
}

void THistoryTracker::Stop(std::int64_t nowMs, TTrackedRows& out) {
  FlushWaiting(nowMs, out);
  // Without a module the event would just wait in FUnassigned. Going through OnLink sets FLink to
  // offline, so a second Stop adds no further event.
  if (FModule.empty() || FLink.empty() || FLink == "offline") return;
  TModuleEvent offline;
  offline.Type = TModuleEventType::Link;
  offline.TimeMs = nowMs;
  offline.Link = "offline";
  offline.Reason = "the program stopped";
  OnLink(offline, out);
}

}  // namespace tarvo::history
