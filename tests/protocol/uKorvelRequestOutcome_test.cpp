// How a waited request ended, as the device engine tells its observer and keeps it for
// the calling thread: one row per kind of misbehaviour of a simulated module over TCP.

#include "protocol/uKorvelRequestOutcome.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "comm/uCI_Registry.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"
#include "sim/uSimModule.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"

namespace {

struct TSeen {
  std::uint8_t Inst;
  TKorvelOutcome Outcome;
  std::uint32_t Micros;
};

class TRecorder : public IKorvelRequestObserver {
 public:
  void RequestDone(std::uint8_t inst, TKorvelOutcome outcome, std::uint32_t micros) override {
    std::lock_guard<std::mutex> g(FLock);
    FSeen.push_back({inst, outcome, micros});
  }
  std::vector<TSeen> Seen() {
    std::lock_guard<std::mutex> g(FLock);
    return FSeen;
  }

 private:
  std::mutex FLock;
  std::vector<TSeen> FSeen;
};

// A Tarvo device on a stack on a fresh TCP link to the simulated module.
struct TDeviceOverTcp {
  TRef<tarvo::comm::ICommunicationInterface> Link;
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  TRef<TTarvo> Tarvo = MakeRef<TTarvo>(0x31);

  explicit TDeviceOverTcp(int port) {
    EXPECT_TRUE(tarvo::comm::CreateCommunicationInterface(
        "provider=TCP_CLIENT;host=127.0.0.1;port=" + std::to_string(port) + ";KeepAlive=0", Link));
    EXPECT_TRUE(Link && Link->Open());
    Tarvo->SetTimeout(300);
    Stack->AddDevice(Tarvo);
    Stack->SetCommunicationInterface(Link);
  }
  ~TDeviceOverTcp() {
    Tarvo->SetRequestObserver(nullptr);
    Stack->SetCommunicationInterface(nullptr);
    Stack->ReleaseTree();
    if (Link) Link->Close(true);
  }
};

TEST(KorvelRequestOutcome, EachFaultOfTheModuleHasItsOutcome) {
  TSimModule module;
  TSimTcpListener listener("tcp", "127.0.0.1", 0, SimSessionFactory(module));
  std::string error;
  ASSERT_TRUE(listener.Start(error)) << error;
  struct Row {
    const char* name;
    std::function<void(TSimFaults&)> fault;
    TKorvelOutcome outcome;
  };
  const Row rows[] = {
      {"none", [](TSimFaults&) {}, TKorvelOutcome::Ok},
      {"garbage before the reply", [](TSimFaults& f) { f.Garbage.Remaining = 1; }, TKorvelOutcome::Ok},
      {"refused", [](TSimFaults& f) { f.Nak.Remaining = 1; }, TKorvelOutcome::Refused},
      {"silent", [](TSimFaults& f) { f.Silent.Remaining = 1; }, TKorvelOutcome::TimeOut},
      {"late", [](TSimFaults& f) { f.Late.Remaining = 1; f.LateMs = 700; }, TKorvelOutcome::TimeOut},
      {"bad checksum", [](TSimFaults& f) { f.BadChecksum.Remaining = 1; }, TKorvelOutcome::BadChecksum},
      {"hang-up", [](TSimFaults& f) { f.Drop.Remaining = 1; }, TKorvelOutcome::HangUp},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TDeviceOverTcp d(listener.Port());
    TRecorder recorder;
    d.Tarvo->SetRequestObserver(&recorder);
    module.SetFaults({});
    module.ModifyFaults(r.fault);
    TTarvoIOArray states;
    EXPECT_EQ(d.Tarvo->ReadInputs(states, true), r.outcome == TKorvelOutcome::Ok);
    EXPECT_EQ(KorvelLastOutcome(), r.outcome) << KorvelOutcomeName(KorvelLastOutcome());
    std::vector<TSeen> seen = recorder.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Inst, TarvoInstReadInputs);
    EXPECT_EQ(seen[0].Outcome, r.outcome);
    EXPECT_EQ(seen[0].Micros > 0, KorvelAnswered(r.outcome));
    EXPECT_LT(seen[0].Micros, 300000u);
  }
  // No link at all: nothing was sent, and the observer hears of nothing.
  TRef<TTarvo> alone = MakeRef<TTarvo>(0x31);
  TRecorder recorder;
  alone->SetRequestObserver(&recorder);
  TTarvoIOArray states;
  EXPECT_FALSE(alone->ReadInputs(states, true));
  EXPECT_EQ(KorvelLastOutcome(), TKorvelOutcome::NotSent);
  EXPECT_TRUE(recorder.Seen().empty());
  alone->SetRequestObserver(nullptr);
}

}  // namespace
