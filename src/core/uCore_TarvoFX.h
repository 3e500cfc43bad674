#pragma once
// The application core: the one object the main window creates at start and frees at
// exit. It wires the data manager, the device manager, the poll thread, the XML views
// and the XML command controller, and the module feed that carries what the module does
// to every consumer. The web server and the window read device data only from
// DataManager or the feed's pictures; only the poll thread and the controller talk to
// the module.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/uCore_DataManager.h"
#include "core/uCore_ModuleFeed.h"
#include "core/uCore_TarvoManager.h"
#include "core/uCore_WorkThread.h"
#include "core/uCore_XMLDataControler.h"
#include "core/uCore_XMLDataConvertor.h"
#include "core/uCore_XMLDocuments.h"

namespace tarvo::core {

// Thread rules: create and destroy on one thread; the members carry their own rules.
// Destruction stops the poll thread first and disconnects the link only after the
// thread has ended, so a cycle never sees the link vanish.
class TTarvoFX {
 public:
  TTarvoFX();
  ~TTarvoFX();
  TTarvoFX(const TTarvoFX&) = delete;
  TTarvoFX& operator=(const TTarvoFX&) = delete;

  TDataManager* DataManager() const { return FDataManager.get(); }
  TTarvoManager* TarvoManager() const { return FTarvoManager.get(); }
  TWorkThread* WorkThread() const { return FWorkThread.get(); }
  TXMLDataConvertor* Convertor() const { return FConvertor.get(); }
  TXMLDataControler* Controler() const { return FControler.get(); }
  TModuleFeed& Feed() const { return *FFeed; }
  // The documents as last rendered by the poll thread: what the web server serves.
  TXMLDocumentStore& Documents() const { return *FDocuments; }

  // The one command path: /set.xml, the window, the MQTT bridge and the Modbus gateway
  // all switch outputs and clear counters through here. Runs the command with its second
  // try (the device manager's lock serialises it with every other command), publishes
  // it on the feed with its result and `source` ("web", "window", "mqtt", "modbus"), and
  // answers the result document. True when the module confirmed the command; `outcome`
  // (when given) tells a refusal from a lost answer.
  bool ExecuteCommand(const TXMLCommandParams& params, std::string& reply, const std::string& source,
                      TCommandOutcome* outcome = nullptr);

  // Why input (kind 0) or output (kind 1) `index` (0-based) last changed, as the
  // device's change notice showed it: a read of the poll thread (polled), a command's
  // own read after it was confirmed (command), or the module's report (reported).
  TIoCause IoCause(int kind, int index) const;

 private:
  void NoteIoChange(int kind, std::uint16_t index);

  // First, so it outlives every member that publishes on it.
  std::unique_ptr<TModuleFeed> FFeed;
  std::unique_ptr<TDataManager> FDataManager;
  std::unique_ptr<TXMLDocumentStore> FDocuments;
  std::unique_ptr<TTarvoManager> FTarvoManager;
  std::unique_ptr<TWorkThread> FWorkThread;
  std::unique_ptr<TXMLDataConvertor> FConvertor;
  std::unique_ptr<TXMLDataControler> FControler;
  std::array<std::array<std::atomic<std::uint8_t>, 256>, 2> FIoCauses{};
};

}  // namespace tarvo::core
