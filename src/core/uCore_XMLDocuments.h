#pragma once
// The XML documents as the web server serves them (/is.xml and /iss.xml, /fresh.xml,
// /settings.xml): rendered by the poll thread once per new picture of the module and
// swapped in whole, so a request only takes the current set. It never waits for the
// data manager, a command or a module that does not answer.
//
// A set stands for the module only while the data manager's epoch is the one its
// picture saw: a settings save gives the configuration up at once. Until the poll
// thread has read it again, the settings are not available (nothing is shown as the
// module's settings that may be old), while the heartbeat and the status come from the
// last complete picture with every value marked not current (sts="1": nothing is being
// read meanwhile). Without an identified module (no link, a new identification) no
// document is available. A language change, or a change of the link's health, shows
// in the heartbeat at once: the first request that finds the set behind renders the
// heartbeat and settings anew and swaps that in.
//
// Usage:
//   std::shared_ptr<const TXMLDocumentSet> set = core.Documents().Current();  // any thread
//   const TXMLDocument& d = set->Get(TXMLDocumentKind::Status);
//   if (d.Ok) reply(d.Text); else reply(400);

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/uCore_ModulePicture.h"

namespace tarvo::core {

class TDataManager;

enum class TXMLDocumentKind { Heartbeat, Status, Settings };
// "/is.xml" and "/iss.xml", "/fresh.xml", "/settings.xml"; false for any other path.
bool XmlDocumentOfPath(std::string_view path, TXMLDocumentKind& kind);

// Thread rules: immutable once made.
struct TXMLDocument {
  bool Ok = false;   // false: not available (the web server answers 400)
  std::string Text;  // the document as served
  std::string Log;   // as the communication log shows it (XmlLogText)
};

// Thread rules: immutable once made; shared by every request that took it.
struct TXMLDocumentSet {
  std::shared_ptr<const TModulePicture> Picture;
  char Language = 'c';             // of the heartbeat and the settings
  std::uint64_t HealthMark = 0;    // the health the heartbeat was rendered with
  TXMLDocument Heartbeat;
  TXMLDocument Status;
  TXMLDocument Settings;
  // The last complete picture while its configuration is read again: every value not
  // current, no settings.
  bool Rereading = false;
  // What stands in while the configuration is read again (null: nothing).
  std::shared_ptr<const TXMLDocumentSet> WhileRereading;

  const TXMLDocument& Get(TXMLDocumentKind kind) const;
};

// What the heartbeat says about the module's health beyond the picture.
// Thread rules: both operations from any thread.
class IHeartbeatHealth {
 public:
  virtual ~IHeartbeatHealth() = default;
  // Changes whenever the attributes do; cheap (every request asks).
  virtual std::uint64_t HealthMark() const = 0;
  // Attributes for the heartbeat, each with its leading space; empty while all is well.
  virtual std::string HealthAttributes() const = 0;
};

// Thread rules: Publish from the poll thread (one publisher); Current from any thread.
// Both hold a plain mutex only to copy or swap the shared pointer, never while
// rendering. The health source is set before the first Publish and called from any
// thread.
class TXMLDocumentStore {
 public:
  explicit TXMLDocumentStore(TDataManager& dataManager);

  // Set before the first Publish; it must outlive the store.
  void SetHealth(const IHeartbeatHealth* health) { FHealth = health; }

  // Renders the documents of a new picture and makes them the current set.
  void Publish(std::shared_ptr<const TModulePicture> picture);
  // The current set, up to date with the language and the health (see above for a
  // configuration that is being read again).
  std::shared_ptr<const TXMLDocumentSet> Current();

 private:
  // Heartbeat and settings of `base`'s picture for the language and health now; the
  // status is taken over.
  std::shared_ptr<const TXMLDocumentSet> Rerender(const TXMLDocumentSet& base, char language,
                                                  std::uint64_t mark) const;
  std::uint64_t HealthMark() const { return FHealth ? FHealth->HealthMark() : 0; }
  std::string HealthAttributes() const { return FHealth ? FHealth->HealthAttributes() : std::string(); }

  TDataManager& FDataManager;
  const IHeartbeatHealth* FHealth = nullptr;
  std::shared_ptr<const TXMLDocumentSet> Load() const;
  void Store(std::shared_ptr<const TXMLDocumentSet> set);
  // Replaces `expected` by `fresh` unless another set came meanwhile.
  void Replace(const std::shared_ptr<const TXMLDocumentSet>& expected, std::shared_ptr<const TXMLDocumentSet> fresh);

  mutable std::mutex FCurrentLock;
  std::shared_ptr<const TXMLDocumentSet> FCurrent;  // under FCurrentLock
  // Poll thread only: the last set published, whose settings a picture with the same
  // configuration and language reuses; and what stands in for the last complete one.
  std::shared_ptr<const TXMLDocumentSet> FLast;
  std::shared_ptr<const TXMLDocumentSet> FLastRereading;
  std::shared_ptr<const TXMLDocumentSet> FUnavailable;
};

}  // namespace tarvo::core
