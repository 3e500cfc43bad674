#include "core/uCore_TarvoFX.h"

namespace tarvo::core {

TTarvoFX::TTarvoFX()
    : FDataManager(std::make_unique<TDataManager>()),
      FTarvoManager(std::make_unique<TTarvoManager>()),
      FWorkThread(std::make_unique<TWorkThread>(FDataManager.get(), FTarvoManager.get())),
      FConvertor(std::make_unique<TXMLDataConvertor>(FDataManager.get())),
      FControler(std::make_unique<TXMLDataControler>(FDataManager.get(), FTarvoManager.get())) {
  // Last, so the thread never runs before the views and the controller exist.
  FWorkThread->Resume();
}

TTarvoFX::~TTarvoFX() {
  FWorkThread->Terminate();
  FConvertor.reset();
  FControler.reset();
  FWorkThread->WaitFor();  // at most one cycle plus its pause
  FTarvoManager->Disconnect();
  FWorkThread.reset();
  FDataManager.reset();
  FTarvoManager.reset();
}

}  // namespace tarvo::core
