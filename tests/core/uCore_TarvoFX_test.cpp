// The application core end to end: a simulated module over TCP, the poll thread, the
// documents the web UI reads, and shutdown.

#include "core/uCore_TarvoFX.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "CoreSimModule.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::core;
using namespace std::chrono_literals;

namespace {

TSimModelConfig Config() {
  TSimModelConfig c = SimModel("RS", 4, 3);
  c.UserName = "Hall";
  c.Temperature = 21.5;
  return c;
}

// Connects the core to the module as the main window does.
void Connect(TTarvoFX& fx, const TCoreSimModule& sim) {
  TTarvoManager& m = *fx.TarvoManager();
  m.Tarvo->SetTimeout(500);
  m.SetConnectionString(sim.ConnectionString());
  m.BeginWrite();
  m.Tarvo->SetAddress(0x31);
  bool ok = m.Connect() && m.Tarvo->ReadInfo();
  m.EndWrite();
  ASSERT_TRUE(ok);
}

// The poll thread needs a few cycles against the simulated module.
constexpr int ModuleWaitMs = 15000;

bool Valid(TTarvoFX& fx) {
  TReadGuard<TDataManager> g(*fx.DataManager());
  return fx.DataManager()->Info.Valid && fx.DataManager()->Configuration.Valid;
}

pugi::xml_document Status(TTarvoFX& fx) {
  std::string text;
  EXPECT_TRUE(fx.Convertor()->GetStatus(text));
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) << text;
  return doc;
}

std::string Attr(const pugi::xml_document& doc, const char* element, const char* id, const char* attr) {
  pugi::xml_node root = doc.child("root");
  pugi::xml_node n = id ? root.find_child_by_attribute(element, "id", id) : root.child(element);
  return n.attribute(attr).value();
}

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

bool HasThread(const std::string& prefix) {
  for (const std::string& n : ThreadNames())
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(TarvoFX, PollsTheModuleAndServesItsValues) {
  TCoreSimModule sim(Config(), "127.0.0.141");
  sim.Module.SetInputs({true, false, true, false});
  sim.Module.SetCounter(3, 77);
  sim.Module.Modify([](TSimModel& m) { m.Outputs = {false, true, false}; });
  TTarvoFX fx;
  EXPECT_TRUE(WaitUntil([] { return HasThread("TarvoFX TWorkTh"); }, 2000));
  Connect(fx, sim);
  ASSERT_TRUE(WaitUntil([&] {
    TReadGuard<TDataManager> g(*fx.DataManager());
    return fx.DataManager()->Info.Valid;
  }, ModuleWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return Valid(fx); }, ModuleWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return fx.DataManager()->Fresh->TemperatureErrorCount() == 0; }, ModuleWaitMs));

  pugi::xml_document doc = Status(fx);
  EXPECT_EQ(Attr(doc, "din", "1", "val"), "1");
  EXPECT_EQ(Attr(doc, "din", "2", "val"), "0");
  EXPECT_EQ(Attr(doc, "din", "3", "val"), "1");
  EXPECT_EQ(Attr(doc, "din", "3", "cnt"), "77");
  EXPECT_EQ(Attr(doc, "din", "1", "sts"), "0");
  EXPECT_EQ(Attr(doc, "dout", "2", "val"), "1");
  EXPECT_EQ(Attr(doc, "dout", "1", "val"), "0");
  EXPECT_EQ(Attr(doc, "temp", nullptr, "val"), "21.5");
  EXPECT_EQ(Attr(doc, "status", nullptr, "location"), "Hall");

  // An input changed in the module shows within one poll cycle.
  sim.Module.SetInput(2, true);
  std::uint64_t cycle = fx.WorkThread()->CycleCount();
  ASSERT_TRUE(fx.WorkThread()->WaitForCycle(cycle + 1, 5000));  // the cycle after the one under way
  EXPECT_EQ(Attr(Status(fx), "din", "2", "val"), "1");
}

TEST(TarvoFX, DocumentsPassXmllint) {
  TCoreSimModule sim(Config(), "127.0.0.142");
  sim.Module.Modify([](TSimModel& m) {
    m.InputNames[0] = std::string("0A \"q\" & <b>\x8E") + std::string(6, '\0') + "\x03\x04";
    m.UserName = std::string("\x01K\xF9\xF2 'x'") + std::string(8, '\0');
  });
  TTarvoFX fx;
  Connect(fx, sim);
  ASSERT_TRUE(WaitUntil([&] { return Valid(fx); }, ModuleWaitMs));
  std::string docs[3];
  ASSERT_TRUE(fx.Convertor()->GetHeartbeat(docs[0]));
  ASSERT_TRUE(fx.Convertor()->GetStatus(docs[1]));
  ASSERT_TRUE(fx.Convertor()->GetSettings(docs[2]));
  for (std::string& text : docs) {
    char path[] = "/tmp/tarvo-core-xml-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int rc = pclose(p);
    unlink(path);
    EXPECT_EQ(rc, 0) << out << "\n" << text;
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u);
  }
  pugi::xml_document s;
  s.load_buffer(docs[1].data(), docs[1].size(), pugi::parse_default, pugi::encoding_utf8);
  EXPECT_EQ(Attr(s, "din", "1", "name"), "A \"q\" & <b>\xC5\xBD");
  EXPECT_EQ(Attr(s, "status", nullptr, "location"), "K\xC5\xAF\xC5\x88 'x'");
}

TEST(TarvoFX, DroppedLinkEmptiesTheDataAndReconnectRestoresIt) {
  TCoreSimModule sim(Config(), "127.0.0.143");
  TTarvoFX fx;
  Connect(fx, sim);
  ASSERT_TRUE(WaitUntil([&] { return Valid(fx); }, ModuleWaitMs));
  sim.Module.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return !fx.TarvoManager()->IsConnected(); }, 5000));
  ASSERT_TRUE(WaitUntil([&] { return !Valid(fx); }, 5000));
  std::string text;
  EXPECT_FALSE(fx.Convertor()->GetStatus(text));
  Connect(fx, sim);
  ASSERT_TRUE(WaitUntil([&] { return Valid(fx); }, ModuleWaitMs));
  EXPECT_TRUE(fx.Convertor()->GetHeartbeat(text));
}

TEST(TarvoFX, ShutdownWaitsForTheRequestInFlightThenDisconnects) {
  TCoreSimModule sim(Config(), "127.0.0.144");
  std::atomic<int> cyclesAfterClose{0};
  std::atomic<bool> closed{false};
  std::atomic<int> liveReads{0};
  {
    auto fx = std::make_unique<TTarvoFX>();
    fx->WorkThread()->SetFreshDataObserver([&](std::uint32_t) {
      ++liveReads;
      if (closed) ++cyclesAfterClose;
    });
    Connect(*fx, sim);
    ASSERT_TRUE(WaitUntil([&] { return liveReads > 0; }, ModuleWaitMs));
    TRef<tarvo::comm::ICommunicationInterface> link = fx->TarvoManager()->GetCommunicationInterface();
    ASSERT_TRUE(link);
    link->CloseEventer().Add(tarvo::comm::TCINotifyEvent::Callback(
        &closed, [&](tarvo::comm::ICommunicationInterface*) { closed = true; }));
    // The next replies come late: the poll thread is inside a request when we shut down.
    sim.Module.ModifyFaults([](TSimFaults& f) {
      f.Late.Remaining = SimFaultAlways;
      f.LateMs = 300;
    });
    int before = liveReads;
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    fx.reset();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(cyclesAfterClose, 0);   // the link closed only after the thread had stopped
    EXPECT_GE(liveReads, before);
    link->CloseEventer().Clear();
  }
  EXPECT_FALSE(HasThread("TarvoFX TWorkTh"));
  EXPECT_TRUE(WaitUntil([] { return !HasThread("CI Data Receive"); }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return sim.Module.PeerCount() == 0; }, 5000));
}

// Commands by how the module took them: done, refused, or with the answer lost (the
// module applied it, the program cannot know: "not confirmed", and the state follows
// the next read of the module). Changes carry their cause.
TEST(TarvoFX, CommandOutcomesAndTheCausesOfChanges) {
  TCoreSimModule sim(Config(), "127.0.0.142");
  TTarvoFX fx;
  Connect(fx, sim);
  ASSERT_TRUE(WaitUntil([&] { return fx.Documents().Current()->Status.Ok; }, ModuleWaitMs));
  auto sub = fx.Feed().Subscribe("test", 1024);
  auto lastCommand = [&] {
    TModuleEvent e, last;
    while (sub->Next(e, 0ms))
      if (e.Type == TModuleEventType::Command) last = e;
    return last;
  };
  auto setOutputs = [&](TSimFaults f) {
    sim.Module.SetFaults(f);
    std::string reply;
    fx.ExecuteCommand({{"type", "S"}}, reply, "test");
    sim.Module.SetFaults({});
    return reply;
  };
  struct Row {
    const char* name;
    std::function<void(TSimFaults&)> fault;
    const char* outcome;
    bool applied;
  };
  const Row rows[] = {
      {"refused", [](TSimFaults& f) { f.Nak.Remaining = SimFaultAlways; f.Nak.Inst = 0x20; }, "refused", false},
      {"answer late", [](TSimFaults& f) { f.Late.Remaining = SimFaultAlways; f.Late.Inst = 0x20; f.LateMs = 800; },
       "not-confirmed", true},
      {"answer damaged", [](TSimFaults& f) { f.BadChecksum.Remaining = SimFaultAlways; f.BadChecksum.Inst = 0x20; },
       "not-confirmed", true},
      {"done", [](TSimFaults&) {}, "done", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim.Module.Modify([](TSimModel& m) { m.Outputs.assign(3, false); });
    ASSERT_TRUE(WaitUntil([&] { auto p = fx.Feed().Picture(); return p->Outputs == std::vector<bool>(3, false); }, 5000));
    TSimFaults f;
    r.fault(f);
    const std::string reply = setOutputs(f);
    const TModuleEvent e = lastCommand();
    EXPECT_EQ(CommandOutcomeName(e.Outcome), std::string(r.outcome));
    EXPECT_EQ(e.Done, std::string(r.outcome) == "done");
    if (e.Done) EXPECT_NE(reply.find("status=\"1\""), std::string::npos) << reply;
    else EXPECT_NE(reply.find(std::string("status=\"0\" outcome=\"") + r.outcome + "\""), std::string::npos) << reply;
    EXPECT_EQ(sim.Module.Snapshot().Outputs[0], r.applied);
    // Whatever the command's answer said, the picture shows what the module holds.
    EXPECT_TRUE(WaitUntil([&] { return fx.Feed().Picture()->Outputs == std::vector<bool>(3, r.applied); }, 5000));
  }

  // Switched by a confirmed command, an output's change is the command's (its own read
  // after the confirmation), unless the poll happened to read it first.
  int byCommand = 0;
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    ASSERT_TRUE(fx.ExecuteCommand({{"type", i % 2 ? "r" : "s"}, {"id", "3"}}, reply, "test"));
    const TIoCause cause = fx.IoCause(1, 2);
    EXPECT_NE(cause, TIoCause::Reported);
    byCommand += cause == TIoCause::Command;
  }
  EXPECT_GE(byCommand, 2);
  // Without change reports, the poll finds an input's change.
  sim.Module.SetInput(4, true);
  EXPECT_TRUE(WaitUntil([&] { auto p = fx.Feed().Picture(); return p->Inputs.size() == 4 && p->Inputs[3]; }, 5000));
  EXPECT_EQ(fx.IoCause(0, 3), TIoCause::Polled);
  // An input the module reports on its own while the poll's input read goes unanswered.
  TTarvoManager& m = *fx.TarvoManager();
  m.BeginWrite();
  ASSERT_TRUE(m.Tarvo->WriteInputReportMask(1, TTarvoIOArray(4, true)));
  m.EndWrite();
  sim.Module.ModifyFaults([](TSimFaults& f) {
    f.Silent.Remaining = SimFaultAlways;
    f.Silent.Inst = 0x31;
  });
  sim.Module.SetInput(2, true);
  EXPECT_TRUE(WaitUntil([&] { auto p = fx.Feed().Picture(); return p->Inputs.size() == 4 && p->Inputs[1]; }, 5000));
  EXPECT_EQ(fx.IoCause(0, 1), TIoCause::Reported);
  sim.Module.SetFaults({});
  sub.reset();
}

// A command the module may have carried out although its answer was lost is not sent
// again when it would act twice (a pulse, a counter clear); one that sets a state is.
TEST(TarvoFX, ALostAnswerRepeatsOnlyWhatCanBeRepeated) {
  TCoreSimModule sim(Config(), "127.0.0.143");
  TTarvoFX fx;
  Connect(fx, sim);
  ASSERT_TRUE(WaitUntil([&] { return fx.Documents().Current()->Status.Ok; }, ModuleWaitMs));
  struct Row {
    TXMLCommandParams params;
    std::uint8_t inst;
    std::size_t sent;
  };
  const Row rows[] = {
      {{{"type", "p"}, {"id", "1"}}, 0x25, 1},
      {{{"type", "c"}}, 0x60, 1},
      {{{"type", "c"}, {"id", "2"}}, 0x60, 1},
      {{{"type", "s"}, {"id", "2"}}, 0x20, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params.begin()->second + " " + std::to_string(r.inst));
    sim.Module.ModifyFaults([&](TSimFaults& f) {
      f.Late.Remaining = SimFaultAlways;
      f.Late.Inst = r.inst;
      f.LateMs = 800;
    });
    sim.Module.ClearRequestLog();
    std::string reply;
    TCommandOutcome outcome = TCommandOutcome::Done;
    EXPECT_FALSE(fx.ExecuteCommand(r.params, reply, "test", &outcome));
    EXPECT_EQ(outcome, TCommandOutcome::NotConfirmed);
    sim.Module.SetFaults({});
    // The poll reads counters too ($60), but never with the clear bit of the selector.
    std::size_t sent = 0;
    for (const TSimRequestRecord& q : sim.Module.RequestLog())
      sent += q.Inst == r.inst && (q.Inst != 0x60 || (!q.Data.empty() && (q.Data[0] & 0x80) != 0));
    EXPECT_EQ(sent, r.sent);
    std::this_thread::sleep_for(900ms);  // the late answers pass
  }
}

TEST(TarvoFX, CreateAndDestroyWithoutConnection) {
  for (int i = 0; i < 3; ++i) {
    TTarvoFX fx;
    EXPECT_FALSE(fx.TarvoManager()->IsConnected());
    std::string text;
    EXPECT_FALSE(fx.Convertor()->GetHeartbeat(text));
  }
  // Joined; the kernel drops a joined thread's /proc entry a moment after the join returns.
  EXPECT_TRUE(WaitUntil([] { return !HasThread("TarvoFX TWorkTh"); }, 1000));
}

}  // namespace
