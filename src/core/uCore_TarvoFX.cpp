#include "core/uCore_TarvoFX.h"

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
  // Last, so the thread never runs before the views and the controller exist.
  FWorkThread->Resume();
}

bool TTarvoFX::ExecuteCommand(const TXMLCommandParams& params, std::string& reply, const std::string& source) {
  bool done = TwoTries([&] { return FControler->ExecuteParams(params, reply); });
  FFeed->PublishCommand(source, CommandText(params), done, done ? std::string() : "the module did not confirm the command");
  return done;
}

TTarvoFX::~TTarvoFX() {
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
