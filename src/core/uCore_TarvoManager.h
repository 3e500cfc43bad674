#pragma once
// The device manager: owns the device object, its protocol stack and the link, and
// connects and disconnects. Also the program's own device class TTarvoEx with the
// operations the core adds to the Tarvo device (name records with pictures, text
// identity test, protocol setting, per-input change reporting).

#include <cstdint>
#include <mutex>
#include <string>

#include "comm/uci_ICommunicationInterface.h"
#include "core/uCore_LinkQuality.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"
#include "protocol/uKorvelStack.h"
#include "protocol/ussTarvo.h"

namespace tarvo::core {

// A name record on the module: 18 bytes of text padded with zero bytes, then the
// picture for "on" and the picture for "off".
inline constexpr std::size_t NameRecordTextSize = 18;
inline constexpr std::uint8_t InstWriteProtocol = 0xED;

class ITarvoEx : public virtual ITarvo {
 public:
  // False (isTarvo untouched) unless an open link is attached; else true, and isTarvo
  // tells whether the reply to the text identity query contains "TARVO".
  virtual bool TestTextIdentity(bool& isTarvo) = 0;
  // $E4, then $ED with the value, with no other request in between; the module's
  // acknowledgements decide.
  virtual bool WriteProtocol(std::uint8_t value) = 0;
  // name: the text before the first zero byte (module bytes, not converted);
  // shown: the module does not mark it hidden; the pictures from the record's last two
  // bytes (0 when the read fails).
  virtual bool ReadInputNameEx(std::uint8_t index, std::string& name, bool& shown, std::uint8_t& onPicture,
                               std::uint8_t& offPicture) = 0;
  virtual bool ReadOutputNameEx(std::uint8_t index, std::string& name, bool& shown, std::uint8_t& onPicture,
                                std::uint8_t& offPicture) = 0;
  virtual bool WriteInputNameEx(std::uint8_t index, const std::string& name, bool shown, std::uint8_t onPicture,
                                std::uint8_t offPicture) = 0;
  virtual bool WriteOutputNameEx(std::uint8_t index, const std::string& name, bool shown, std::uint8_t onPicture,
                                 std::uint8_t offPicture) = 0;
  // Changes one input's bit of the change-report mask (read, change, write back).
  // False for an index outside 1..InputCount (nothing is sent) or a failed read.
  virtual bool WriteInputChangeReport(std::uint8_t index, std::uint8_t value) = 0;
};

// Builds the 20-byte record of a name (text cut or padded to 18 bytes, pictures).
std::string BuildNameRecord(const std::string& name, std::uint8_t onPicture, std::uint8_t offPicture);

// Thread rules: like TTarvo (any thread; requests are serialised by the stack).
class TTarvoEx : public TTarvo, public virtual ITarvoEx {
 public:
  explicit TTarvoEx(std::uint8_t address);

  bool TestTextIdentity(bool& isTarvo) override;
  bool WriteProtocol(std::uint8_t value) override;
  bool ReadInputNameEx(std::uint8_t index, std::string& name, bool& shown, std::uint8_t& onPicture,
                       std::uint8_t& offPicture) override;
  bool ReadOutputNameEx(std::uint8_t index, std::string& name, bool& shown, std::uint8_t& onPicture,
                        std::uint8_t& offPicture) override;
  bool WriteInputNameEx(std::uint8_t index, const std::string& name, bool shown, std::uint8_t onPicture,
                        std::uint8_t offPicture) override;
  bool WriteOutputNameEx(std::uint8_t index, const std::string& name, bool shown, std::uint8_t onPicture,
                         std::uint8_t offPicture) override;
  bool WriteInputChangeReport(std::uint8_t index, std::uint8_t value) override;
};

// Thread rules: every operation from any thread. Connect, Disconnect,
// SetConnectionString and every command run under the write lock. IsConnected and
// GetConnectionString answer from published state (the stack's current link, the
// stored string under a small lock of its own) and never wait for a command or a
// request holding the write lock across device traffic. Disconnect first closes the
// attached link, which ends a request waiting on a silent module, then takes the
// write lock; SetConnectionString closes the same way before it waits. Lock order:
// this lock before the data manager's. Tarvo never changes after construction and is
// used without the lock.
class TTarvoManager {
 public:
  TTarvoManager();
  ~TTarvoManager();
  TTarvoManager(const TTarvoManager&) = delete;
  TTarvoManager& operator=(const TTarvoManager&) = delete;

  // Stores the string and disconnects.
  void SetConnectionString(const std::string& connectionString);
  std::string GetConnectionString();
  // Makes a link from the connection string, opens it and attaches it to the stack.
  // Does not talk to the module. False when the provider is unknown or Open fails.
  bool Connect();
  // The same, but false at once when AbortConnect ran since AbortGeneration gave
  // `generation` (a caller reads it before it decides to connect).
  bool Connect(std::uint64_t generation);
  void Disconnect();
  // Any thread, without the write lock: ends a connect under way (its open is broken
  // off, a request waiting on the new link fails at once) and makes every Connect of
  // an earlier generation fail. The link stays made until Disconnect, as after a
  // failed open.
  void AbortConnect();
  std::uint64_t AbortGeneration();
  // An open link is attached to the device's stack.
  bool IsConnected();
  // The link made by the last Connect (may be unopened, or null).
  TRef<tarvo::comm::ICommunicationInterface> GetCommunicationInterface();

  void BeginWrite() { FLock.BeginWrite(); }
  void EndWrite() { FLock.EndWrite(); }
  void BeginRead() { FLock.BeginRead(); }
  void EndRead() { FLock.EndRead(); }

  // What the link's requests did and whether the module answers (any thread).
  TLinkQuality& Quality() { return FQuality; }

  // The device object; lives as long as the manager.
  const TRef<ITarvoEx> Tarvo;

 private:
  // Closes the link attached to the stack without the write lock (ends a waiting request).
  void CloseAttachedLink();

  // Before Tarvo's use; the device reports every waited request to it.
  TLinkQuality FQuality;
  TMultiReadExclusiveWriteSynchronizerExtended FLock{"TTarvoManager"};
  // The two fields below are written under FLock and FPublishLock, read under either.
  std::mutex FPublishLock;
  std::string FConnectionString;
  TRef<tarvo::comm::ICommunicationInterface> FCommunicationInterface;
  std::uint64_t FAbortGeneration = 0;  // under FPublishLock
};

}  // namespace tarvo::core
