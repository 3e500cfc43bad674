#pragma once
// Carries out the web UI's commands on the module: quick commands from the query of
// /set.xml (switch outputs, clear counters) and settings documents posted to
// /save.xml. Every command runs under the device manager's write lock.

#include <map>
#include <string>

#include <pugixml.hpp>

#include "core/uCore_ModuleFeed.h"

namespace tarvo::core {

class TDataManager;
class TTarvoManager;

// Query parameters of /set.xml; the first value of a name counts.
using TXMLCommandParams = std::multimap<std::string, std::string>;

// Thread rules: any thread; commands are serialised by the device manager's write
// lock. Lock order: device manager, then data manager (read for /set.xml, write for
// /save.xml, held across the device traffic).
class TXMLDataControler {
 public:
  // Throws std::invalid_argument("TXMLDataControler.Create") for a null collaborator.
  TXMLDataControler(TDataManager* dataManager, TTarvoManager* tarvoManager);

  // Runs the command named by the parameter "type"; reply is the result document.
  // A failed command's document says how it ended: status="0" outcome="not-confirmed"
  // (its answer was lost), "refused" (the module said no) or "invalid".
  bool ExecuteParams(const TXMLCommandParams& params, std::string& reply, TCommandOutcome* outcome = nullptr);
  // Applies every <set box="..."> child of root in order, stopping at the first that
  // fails. Marks the configuration invalid so that the poll thread reads it again.
  // A null root is a success.
  bool ExecuteXml(const pugi::xml_node& root);

  // Wait time of the Ethernet setup dialogues (1000 ms; tests make it shorter).
  void SetEthernetWaitMs(int ms) { FEthernetWaitMs = ms; }

 private:
  bool RunParams(const std::string& type, const TXMLCommandParams& params, std::string& extra);
  bool SetInput(const pugi::xml_node& set, bool modern);
  bool SetOutput(const pugi::xml_node& set, bool modern);
  bool SetThermometer(const pugi::xml_node& set);
  bool SetGeneral(const pugi::xml_node& set, bool modern);
  bool SetSerialLine(const pugi::xml_node& set);
  bool SetEthernet(const pugi::xml_node& set);

  TDataManager* FDataManager;
  TTarvoManager* FTarvoManager;
  int FEthernetWaitMs = 1000;
};

}  // namespace tarvo::core
