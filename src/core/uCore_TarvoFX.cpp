#include "core/uCore_TarvoFX.h"

#include <thread>

#include "core/uCore_DeviceCalls.h"

namespace tarvo::core {

namespace {

// A command as the feed and the history show it: "type=s&id=7".
std::string CommandText(const TXMLCommandParams& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += name + "=" + value;
  }
  return text;
}

// Set while this thread carries out a command: the changes it sees are the command's.
thread_local bool InCommand = false;

struct TCommandScope {
  TCommandScope() { InCommand = true; }
  ~TCommandScope() { InCommand = false; }
  TCommandScope(const TCommandScope&) = delete;
  TCommandScope& operator=(const TCommandScope&) = delete;
};

// Commands that set a state (outputs on or off) come out the same when given twice.
bool RepeatableCommand(const TXMLCommandParams& params) {
  auto type = params.find("type");
  return type != params.end() && type->second.size() == 1 && std::string("srSRA").find(type->second[0]) != std::string::npos;
}

}  // namespace

TTarvoFX::TTarvoFX()
    : FFeed(std::make_unique<TModuleFeed>()),
      FDataManager(std::make_unique<TDataManager>()),
      FDocuments(std::make_unique<TXMLDocumentStore>(*FDataManager)),
      FTarvoManager(std::make_unique<TTarvoManager>()),
      FWorkThread(std::make_unique<TWorkThread>(FDataManager.get(), FTarvoManager.get())),
      FConvertor(std::make_unique<TXMLDataConvertor>(FDataManager.get())),
      FControler(std::make_unique<TXMLDataControler>(FDataManager.get(), FTarvoManager.get())) {
  FWorkThread->SetFeed(FFeed.get());
  FWorkThread->SetDocuments(FDocuments.get());
  // The module's health shows in the heartbeat and on the feed as soon as a request knows it.
  TLinkQuality& quality = FTarvoManager->Quality();
  FDocuments->SetHealth(&quality);
  quality.SetHealthListener([feed = FFeed.get()](bool answering, std::int64_t sinceMs) {
    feed->SetModuleHealth(answering, sinceMs);
  });
  // Change notices come on the thread that saw the change; before the window's own
  // subscription, so the cause is known when the window publishes the change.
  ITarvoEx& tarvo = *FTarvoManager->Tarvo;
  tarvo.InputChangedEventer().AddCallback(this, [this](ITarvo*, std::uint16_t i, bool, bool) { NoteIoChange(0, i); });
  tarvo.OutputChangedEventer().AddCallback(this, [this](ITarvo*, std::uint16_t i, bool, bool) { NoteIoChange(1, i); });
  // Last, so the thread never runs before the views and the controller exist.
  FWorkThread->Resume();
}

void TTarvoFX::NoteIoChange(int kind, std::uint16_t index) {
  if (index >= FIoCauses[0].size()) return;
  const TIoCause cause = std::this_thread::get_id() == FWorkThread->ThreadId() ? TIoCause::Polled
                         : InCommand                                          ? TIoCause::Command
                                                                              : TIoCause::Reported;
  FIoCauses[static_cast<std::size_t>(kind)][index].store(static_cast<std::uint8_t>(cause), std::memory_order_relaxed);
}

TIoCause TTarvoFX::IoCause(int kind, int index) const {
  if (kind < 0 || kind > 1 || index < 0 || static_cast<std::size_t>(index) >= FIoCauses[0].size()) return TIoCause::Polled;
  return static_cast<TIoCause>(FIoCauses[static_cast<std::size_t>(kind)][static_cast<std::size_t>(index)].load(std::memory_order_relaxed));
}

bool TTarvoFX::ExecuteCommand(const TXMLCommandParams& params, std::string& reply, const std::string& source,
                              TCommandOutcome* result) {
  TCommandOutcome outcome = TCommandOutcome::Done;
  bool done;
  {
    TCommandScope scope;
    auto once = [&] { return TryDeviceCall([&] { return FControler->ExecuteParams(params, reply, &outcome); }); };
    // The second try, unless the module may have carried out the first: a pulse or a
    // counter clear whose answer was lost would happen twice.
    done = once() || (!(outcome == TCommandOutcome::NotConfirmed && !RepeatableCommand(params)) && once());
  }
  FFeed->PublishCommand(source, CommandText(params), outcome);
  if (result != nullptr) *result = outcome;
  return done;
}

TTarvoFX::~TTarvoFX() {
  FTarvoManager->Quality().SetHealthListener(nullptr);
  FTarvoManager->Tarvo->InputChangedEventer().RemoveCallback(this);
  FTarvoManager->Tarvo->OutputChangedEventer().RemoveCallback(this);
  FWorkThread->Terminate();
  FConvertor.reset();
  FControler.reset();
  FWorkThread->WaitFor();  // at most one cycle plus its pause
  FTarvoManager->Disconnect();
  FWorkThread.reset();
  FDocuments.reset();
  FDataManager.reset();
  FTarvoManager.reset();
}

}  // namespace tarvo::core
