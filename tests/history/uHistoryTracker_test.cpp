// The tracker's rules on made-up events and times: what is kept, with which cause and
// for which module.
#include "history/record/uHistoryTracker.h"

#include <gtest/gtest.h>

#include "tests/history/HistoryTestSupport.h"

using namespace tarvo::history;
using tarvo::core::TIoCause;
using tarvo::core::TModuleEvent;
using tarvo::core::TModuleEventType;
using tarvo::core::TModulePicture;
using tarvo::core::TPictureCause;

namespace {

constexpr std::int64_t T0 = 1719835200000;
using K = TSeriesKind;

TModuleEvent PictureEvent(std::shared_ptr<const TModulePicture> p) {
  TModuleEvent e;
  e.Type = TModuleEventType::Picture;
  e.TimeMs = p->TimeMs;
  e.Picture = std::move(p);
  return e;
}

TModuleEvent Io(int kind, int index, bool state, std::int64_t t, TIoCause cause = TIoCause::Polled) {
  TModuleEvent e;
  e.Type = TModuleEventType::Io;
  e.TimeMs = t;
  e.IoKind = kind;
  e.Index = index;
  e.State = state;
  e.Cause = cause;
  return e;
}

TModuleEvent Link(const std::string& state, std::int64_t t, const std::string& reason = {}) {
  TModuleEvent e;
  e.Type = TModuleEventType::Link;
  e.TimeMs = t;
  e.Link = state;
  e.Reason = reason;
  return e;
}

TModuleEvent Command(const std::string& text, bool done, std::int64_t t) {
  TModuleEvent e;
  e.Type = TModuleEventType::Command;
  e.TimeMs = t;
  e.Source = "web";
  e.Text = text;
  e.Done = done;
  e.Reason = done ? "" : "the module did not confirm the command";
  return e;
}

// The picture p with changes, taken at t.
std::shared_ptr<TModulePicture> Next(const std::shared_ptr<TModulePicture>& p, std::int64_t t,
                                     const std::function<void(TModulePicture&)>& change) {
  auto n = std::make_shared<TModulePicture>(*p);
  n->Sequence = p->Sequence + 1;
  n->TimeMs = t;
  change(*n);
  return n;
}

std::vector<TTrackedRow> Samples(const TTrackedRows& rows, TSeriesKey key) {
  std::vector<TTrackedRow> out;
  for (const TTrackedRow& r : rows)
    if (r.Type == TTrackedRow::TType::Sample && r.Key == key) out.push_back(r);
  return out;
}

std::vector<TEventRecord> Events(const TTrackedRows& rows) {
  std::vector<TEventRecord> out;
  for (const TTrackedRow& r : rows)
    if (r.Type == TTrackedRow::TType::Event) out.push_back(r.Event);
  return out;
}

struct HistoryTracker : ::testing::Test {
  std::map<std::string, TLastValues> File;  // what "the file" holds per module
  std::vector<std::string> Loaded;
  THistoryTracker Tracker{[this](const std::string& ident) {
    Loaded.push_back(ident);
    return File[ident];
  }};
  TTrackedRows Rows;
};

}  // namespace

TEST_F(HistoryTracker, ChangesWithTheirCauses) {
  auto p = MakePicture(12, 345, 4, 3, T0 - 10000);
  Tracker.Handle(Link("online", T0 - 10010), T0 - 10000, Rows);
  Tracker.Handle(PictureEvent(p), T0 - 10000, Rows);
  // A new series starts with its state; the module's names come along.
  EXPECT_EQ(Tracker.Module(), "tarvo-0012-0345");
  ASSERT_EQ(Samples(Rows, {K::Input, 1}).size(), 1u);
  EXPECT_EQ(Samples(Rows, {K::Input, 1})[0].Sample, (TSampleRecord{T0 - 10000, 0, TChangeCause::Polled}));
  EXPECT_EQ(Samples(Rows, {K::Counter, 4})[0].Sample, (TSampleRecord{T0 - 10000, 0, TChangeCause::None}));
  EXPECT_EQ(Samples(Rows, {K::Temperature, 1})[0].Sample.Value, 21.5);
  bool named = false;
  for (const TTrackedRow& r : Rows)
    named = named || (r.Type == TTrackedRow::TType::Series && r.Key == TSeriesKey{K::Output, 2} && r.Label == "Output 2");
  EXPECT_TRUE(named);
  ASSERT_EQ(Events(Rows).size(), 1u) << "the link event waited for the module to be known";
  EXPECT_EQ(Events(Rows)[0].State, "online");
  EXPECT_TRUE(Samples(Rows, {K::Output, 1}).empty()) << "an output's state waits a moment for a command";
  Tracker.Tick(T0 - 5000, Rows);
  EXPECT_EQ(Samples(Rows, {K::Output, 1}).size(), 1u);
  Rows.clear();

  // An I/O event with its cause; the picture showing the same state adds nothing.
  Tracker.Handle(Io(0, 1, true, T0 + 100, TIoCause::Reported), T0 + 100, Rows);
  Tracker.Handle(PictureEvent(Next(p, T0 + 120, [](TModulePicture& n) { n.Inputs[1] = true; })), T0 + 120, Rows);
  auto in2 = Samples(Rows, {K::Input, 2});
  ASSERT_EQ(in2.size(), 1u);
  EXPECT_EQ(in2[0].Sample, (TSampleRecord{T0 + 100, 1, TChangeCause::Reported}));
  // A change only a picture shows takes the picture's cause.
  auto reported = Next(p, T0 + 200, [](TModulePicture& n) {
    n.Inputs[1] = true;
    n.Inputs[2] = true;
    n.Cause = TPictureCause::Reported;
  });
  Tracker.Handle(PictureEvent(reported), T0 + 200, Rows);
  EXPECT_EQ(Samples(Rows, {K::Input, 3})[0].Sample.Cause, TChangeCause::Reported);

  // Output 1 goes on, and the command that asked for it is published a moment later.
  auto out1 = Next(reported, T0 + 300, [](TModulePicture& n) { n.Outputs[0] = true; });
  Tracker.Handle(PictureEvent(out1), T0 + 300, Rows);
  EXPECT_TRUE(Samples(Rows, {K::Output, 1}).empty()) << "a polled output change waits for its command";
  Tracker.Handle(Command("type=s&id=1", true, T0 + 350), T0 + 350, Rows);
  // A command first, then the change it asked for: at once.
  Tracker.Handle(Command("type=A&sts=x1x", true, T0 + 400), T0 + 400, Rows);
  Tracker.Handle(Io(1, 1, true, T0 + 450), T0 + 450, Rows);
  EXPECT_EQ(Samples(Rows, {K::Output, 2}).size(), 1u);
  EXPECT_EQ(Samples(Rows, {K::Output, 2})[0].Sample.Cause, TChangeCause::Command);
  // A refused command explains nothing; a change much later than a command is the module's own.
  Tracker.Handle(Command("type=s&id=3", false, T0 + 500), T0 + 500, Rows);
  Tracker.Handle(Io(1, 2, true, T0 + 600), T0 + 600, Rows);
  Tracker.Handle(Io(1, 0, false, T0 + 20000), T0 + 20000, Rows);
  Tracker.Tick(T0 + 30000, Rows);
  auto o1 = Samples(Rows, {K::Output, 1});
  ASSERT_EQ(o1.size(), 2u);
  EXPECT_EQ(o1[0].Sample, (TSampleRecord{T0 + 300, 1, TChangeCause::Command}));
  EXPECT_EQ(o1[1].Sample, (TSampleRecord{T0 + 20000, 0, TChangeCause::Polled}));
  ASSERT_EQ(Samples(Rows, {K::Output, 3}).size(), 1u);
  EXPECT_EQ(Samples(Rows, {K::Output, 3})[0].Sample.Cause, TChangeCause::Polled);
  auto events = Events(Rows);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Detail, "type=s&id=1");
  EXPECT_EQ(events[0].Number, 1);
  EXPECT_EQ(events[0].State, "done");
  EXPECT_EQ(events[2].State, "refused");
  EXPECT_EQ(events[2].Detail, "type=s&id=3 (the module did not confirm the command)");
  EXPECT_EQ(events[2].Cause, "web");
}

// A change that waits for its command holds the later changes of the same output
// behind it, so that they reach the file in their order.
TEST_F(HistoryTracker, AnOutputsChangesStayInOrder) {
  auto p = MakePicture(12, 345, 0, 1, T0);
  Tracker.Handle(PictureEvent(p), T0, Rows);
  Tracker.Tick(T0 + 5000, Rows);
  Rows.clear();
  Tracker.Handle(Io(1, 0, true, T0 + 6000), T0 + 6000, Rows);                     // waits for a command
  Tracker.Handle(Io(1, 0, false, T0 + 6100, TIoCause::Command), T0 + 6100, Rows);  // its own cause: no wait
  Tracker.Handle(Io(0, 0, true, T0 + 6200), T0 + 6200, Rows);                      // no such input: nothing
  EXPECT_TRUE(Rows.empty());
  Tracker.Tick(T0 + 9000, Rows);
  auto out1 = Samples(Rows, {K::Output, 1});
  ASSERT_EQ(out1.size(), 2u);
  EXPECT_EQ(out1[0].Sample, (TSampleRecord{T0 + 6000, 1, TChangeCause::Polled}));
  EXPECT_EQ(out1[1].Sample, (TSampleRecord{T0 + 6100, 0, TChangeCause::Command}));
}

TEST_F(HistoryTracker, ARestartKeepsOnlyWhatChangedSince) {
  File["tarvo-0012-0345"] = {{{K::Input, 1}, {T0 - 5000, 1, TChangeCause::Polled}},
                             {{K::Input, 2}, {T0 - 5000, 0, TChangeCause::Polled}},
                             {{K::Temperature, 1}, {T0 - 5000, 21.5, TChangeCause::None}}};
  Tracker.SetModule("tarvo-0012-0345");  // the module seen last, before the link is up
  auto p = MakePicture(12, 345, 2, 0, T0);
  p->Inputs[0] = false;  // went off while the program was not running
  Tracker.Handle(PictureEvent(p), T0, Rows);
  EXPECT_EQ(Loaded, (std::vector<std::string>{"tarvo-0012-0345"})) << "loaded once";
  auto in1 = Samples(Rows, {K::Input, 1});
  ASSERT_EQ(in1.size(), 1u);
  EXPECT_EQ(in1[0].Sample, (TSampleRecord{T0, 0, TChangeCause::Polled}));
  EXPECT_TRUE(Samples(Rows, {K::Input, 2}).empty());
  EXPECT_TRUE(Samples(Rows, {K::Temperature, 1}).empty());
}

TEST_F(HistoryTracker, ValuesAtMostOnceASecondAndAtLeastOnceAMinute) {
  auto p = MakePicture(12, 345, 1, 0, T0);
  Tracker.Handle(Link("online", T0), T0, Rows);
  Tracker.Handle(PictureEvent(p), T0, Rows);
  Rows.clear();
  const TSeriesKey counter{K::Counter, 1};
  // The first state (0) was kept at T0; a second later the next change is kept at once.
  std::int64_t t = T0 + 1000;
  for (std::uint32_t value : {5u, 6u, 7u}) {
    t += 200;
    p = Next(p, t, [&](TModulePicture& n) { n.Counters[0] = value; });
    Tracker.Handle(PictureEvent(p), t, Rows);
    Tracker.Tick(t, Rows);
  }
  ASSERT_EQ(Samples(Rows, counter).size(), 1u) << "5 kept, 6 and 7 wait for their turn";
  EXPECT_EQ(Samples(Rows, counter)[0].Sample, (TSampleRecord{T0 + 1200, 5, TChangeCause::None}));
  Tracker.Tick(T0 + 2100, Rows);
  EXPECT_EQ(Samples(Rows, counter).size(), 1u);
  Tracker.Tick(T0 + 2200, Rows);
  ASSERT_EQ(Samples(Rows, counter).size(), 2u);
  EXPECT_EQ(Samples(Rows, counter)[1].Sample, (TSampleRecord{T0 + 1600, 7, TChangeCause::None}))
      << "the newest value, at its own time";
  // A counter that falls (cleared) is kept at once, after the value before it.
  p = Next(p, T0 + 2300, [](TModulePicture& n) { n.Counters[0] = 9; });
  Tracker.Handle(PictureEvent(p), T0 + 2300, Rows);
  p = Next(p, T0 + 2400, [](TModulePicture& n) { n.Counters[0] = 0; });
  Tracker.Handle(PictureEvent(p), T0 + 2400, Rows);
  auto kept = Samples(Rows, counter);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[2].Sample, (TSampleRecord{T0 + 2300, 9, TChangeCause::None}));
  EXPECT_EQ(kept[3].Sample, (TSampleRecord{T0 + 2400, 0, TChangeCause::None}));
  // Nothing changes: a sample of what holds once a minute while online.
  Rows.clear();
  Tracker.Tick(T0 + 2400 + 59000, Rows);
  EXPECT_TRUE(Samples(Rows, counter).empty());
  EXPECT_EQ(Samples(Rows, {K::Temperature, 1}).size(), 1u) << "the temperature was kept last at T0";
  Tracker.Tick(T0 + 2400 + 60000, Rows);
  ASSERT_EQ(Samples(Rows, counter).size(), 1u);
  EXPECT_EQ(Samples(Rows, counter)[0].Sample, (TSampleRecord{T0 + 62400, 0, TChangeCause::None}));
  EXPECT_EQ(Samples(Rows, {K::Temperature, 1}).size(), 1u);
  // Not while the link is lost, nor while a value is not current.
  Rows.clear();
  Tracker.Handle(Link("lost", T0 + 70000, "no answer"), T0 + 70000, Rows);
  Tracker.Tick(T0 + 200000, Rows);
  EXPECT_TRUE(Samples(Rows, counter).empty());
  Tracker.Handle(Link("online", T0 + 210000), T0 + 210000, Rows);
  p = Next(p, T0 + 210000, [](TModulePicture& n) { n.CounterErrors = 5; });
  Tracker.Handle(PictureEvent(p), T0 + 210000, Rows);
  Tracker.Tick(T0 + 400000, Rows);
  EXPECT_TRUE(Samples(Rows, counter).empty());
  EXPECT_EQ(Samples(Rows, {K::Temperature, 1}).size(), 1u) << "the temperature still is current";
}

TEST_F(HistoryTracker, ASecondModuleStartsItsOwnSeries) {
  auto a = MakePicture(12, 345, 1, 1, T0);
  Tracker.Handle(Link("online", T0), T0, Rows);
  Tracker.Handle(PictureEvent(a), T0, Rows);
  Tracker.Handle(Io(1, 0, true, T0 + 10), T0 + 10, Rows);
  // Another module on the same link: the output's change waiting for a command goes to
  // the first module, everything after to the second.
  Tracker.Handle(Link("lost", T0 + 100, "the connection was closed"), T0 + 100, Rows);
  Tracker.Handle(Link("online", T0 + 200), T0 + 200, Rows);
  auto b = MakePicture(12, 999, 1, 1, T0 + 300);
  b->Outputs[0] = true;
  Tracker.Handle(PictureEvent(b), T0 + 300, Rows);
  Tracker.Stop(T0 + 5000, Rows);
  EXPECT_EQ(Loaded, (std::vector<std::string>{"tarvo-0012-0345", "tarvo-0012-0999"}));
  std::map<std::string, int> outputRows;
  for (const TTrackedRow& r : Rows)
    if (r.Type == TTrackedRow::TType::Sample && r.Key == TSeriesKey{K::Output, 1}) ++outputRows[r.Module];
  EXPECT_EQ(outputRows["tarvo-0012-0345"], 2);  // off at start, on
  EXPECT_EQ(outputRows["tarvo-0012-0999"], 1) << "the second module's first state is its own, not a change";
  auto events = Events(Rows);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].State, "lost");
  EXPECT_EQ(events[1].Cause, "the connection was closed");
  EXPECT_EQ(events[3].State, "offline");
  EXPECT_EQ(events[3].Cause, "the program stopped");
  EXPECT_EQ(Rows.back().Module, "tarvo-0012-0999");
}

TEST_F(HistoryTracker, LinkChangesOnlyAndNothingOfAModuleNotYetRead) {
  Tracker.Handle(Link("connecting", T0), T0, Rows);
  Tracker.Handle(Link("connecting", T0 + 1), T0 + 1, Rows);
  Tracker.Handle(Io(0, 0, true, T0 + 2), T0 + 2, Rows);  // no module known: nowhere to put it
  auto invalid = MakePicture(12, 345, 1, 1, T0 + 3);
  invalid->Valid = false;
  Tracker.Handle(PictureEvent(invalid), T0 + 3, Rows);
  EXPECT_TRUE(Rows.empty());
  Tracker.Handle(Link("online", T0 + 4), T0 + 4, Rows);
  Tracker.Handle(PictureEvent(MakePicture(12, 345, 1, 1, T0 + 5)), T0 + 5, Rows);
  auto events = Events(Rows);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].State, "connecting");
  EXPECT_EQ(events[1].State, "online");
  EXPECT_EQ(Samples(Rows, {K::Input, 1})[0].Sample.Value, 0) << "the picture's state, not the early event's";
}
